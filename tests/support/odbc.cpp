#include "velktest/odbc.h"

#include <sql.h>
#include <sqlext.h>
#include <odbcinst.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace velktest {

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string FindDriver(const char* file) {
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc", "/usr/lib/odbc",
                            "/usr/lib64", "/usr/local/lib"}) {
        std::filesystem::path p = std::filesystem::path(dir) / file;
        if (std::filesystem::exists(p)) return p.string();
    }
    return file;  // let the driver manager search
}

std::string Diag(SQLSMALLINT type, SQLHANDLE handle) {
    std::string text;
    for (SQLSMALLINT rec = 1;; ++rec) {
        SQLCHAR state[6] = {}, msg[1024] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, rec, state, &native, msg, sizeof msg, &len))) break;
        text += std::string(reinterpret_cast<char*>(state)) + ": " + reinterpret_cast<char*>(msg) + "; ";
    }
    return text.empty() ? "unknown ODBC error" : text;
}

SQLCHAR* Text(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

std::atomic<int> g_counter{0};

// Keeps the installer library loaded (see the same line in the database layer).
[[maybe_unused]] BOOL (*const g_keepOdbcinstLoaded)(UWORD*) = &SQLGetConfigMode;

void WriteIni(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

const char* BackendName(DbBackend backend) { return backend == DbBackend::SQLite ? "SQLite" : "PostgreSQL"; }

std::string DbBackendParamName(const testing::TestParamInfo<DbBackend>& info) { return BackendName(info.param); }

OdbcSession::OdbcSession(const std::string& dsn, const std::string& user, const std::string& password) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        throw std::runtime_error("SQLAllocHandle(ENV) failed");
    m_env = env;
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        throw std::runtime_error("SQLAllocHandle(DBC) failed");
    }
    m_dbc = dbc;
    if (!SQL_SUCCEEDED(SQLConnect(dbc, Text(dsn), SQL_NTS, Text(user), SQL_NTS, Text(password), SQL_NTS))) {
        std::string why = Diag(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        throw std::runtime_error("connect to " + dsn + " failed: " + why);
    }
}

OdbcSession::~OdbcSession() {
    SQLDisconnect(static_cast<SQLHDBC>(m_dbc));
    SQLFreeHandle(SQL_HANDLE_DBC, static_cast<SQLHDBC>(m_dbc));
    SQLFreeHandle(SQL_HANDLE_ENV, static_cast<SQLHENV>(m_env));
}

std::string OdbcSession::TryExec(const std::string& sql) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, static_cast<SQLHDBC>(m_dbc), &stmt)))
        return Diag(SQL_HANDLE_DBC, m_dbc);
    SQLRETURN rc = SQLExecDirect(stmt, Text(sql), SQL_NTS);
    std::string error;
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) error = Diag(SQL_HANDLE_STMT, stmt);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return error;
}

void OdbcSession::Exec(const std::string& sql) {
    std::string error = TryExec(sql);
    if (!error.empty()) throw std::runtime_error(sql + ": " + error);
}

std::vector<DbRow> OdbcSession::Query(const std::string& sql) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, static_cast<SQLHDBC>(m_dbc), &stmt)))
        throw std::runtime_error("SQLAllocHandle(STMT) failed");
    if (!SQL_SUCCEEDED(SQLExecDirect(stmt, Text(sql), SQL_NTS))) {
        std::string why = Diag(SQL_HANDLE_STMT, stmt);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        throw std::runtime_error(sql + ": " + why);
    }
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);
    std::vector<DbRow> rows;
    while (SQL_SUCCEEDED(SQLFetch(stmt))) {
        DbRow row;
        for (SQLUSMALLINT c = 1; c <= columns; ++c) {
            std::string value;
            char buf[4096];
            SQLLEN ind = 0;
            bool isNull = false;
            for (;;) {
                SQLRETURN rc = SQLGetData(stmt, c, SQL_C_CHAR, buf, sizeof buf, &ind);
                if (rc == SQL_NO_DATA) break;
                if (!SQL_SUCCEEDED(rc)) break;
                if (ind == SQL_NULL_DATA) {
                    isNull = true;
                    break;
                }
                value += buf;
                if (rc == SQL_SUCCESS) break;
            }
            row.push_back(isNull ? std::nullopt : std::optional<std::string>(value));
        }
        rows.push_back(row);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return rows;
}

TestDatabase::TestDatabase(DbBackend backend) : m_backend(backend) {
    // A DSN name of its own: the driver manager caches ini files within a process.
    m_dsn = "velktest" + std::to_string(g_counter++);
    std::filesystem::path dir = m_dir.path();
    WriteIni(dir / "odbcinst.ini", "[SQLite3]\nDescription=SQLite3 ODBC driver\nDriver=" +
                                       FindDriver("libsqlite3odbc.so") +
                                       "\nDontDLClose=1\n\n[PostgreSQL]\nDescription=PostgreSQL ODBC driver (ANSI)\nDriver=" +
                                       FindDriver("psqlodbca.so") + "\nCommLog=0\nDebug=0\nDontDLClose=1\n");
    std::string ini;
    if (backend == DbBackend::SQLite) {
        ini = "[" + m_dsn + "]\nDriver=SQLite3\nDatabase=" + (dir / "test.db").string() + "\nTimeout=2000\nJournalMode=WAL\n";
    } else {
        std::string host = Env("VELK_PG_HOST");
        if (host.empty()) return;
        std::string port = Env("VELK_PG_PORT").empty() ? "5432" : Env("VELK_PG_PORT");
        m_user = Env("VELK_PG_USER").empty() ? "postgres" : Env("VELK_PG_USER");
        std::string admin = Env("VELK_PG_DB").empty() ? "postgres" : Env("VELK_PG_DB");
        m_pgDatabase = "velkt_" + std::to_string(getpid()) + "_" + std::to_string(g_counter++);
        auto dsn = [&](const std::string& name, const std::string& db) {
            return "[" + name + "]\nDriver=PostgreSQL\nServername=" + host + "\nPort=" + port + "\nDatabase=" + db +
                   "\nUsername=" + m_user + "\nCommLog=0\nDebug=0\n\n";
        };
        ini = dsn(m_dsn, m_pgDatabase) + dsn("velkadmin", admin);
    }
    WriteIni(dir / "odbc.ini", ini);
    setenv("ODBCSYSINI", dir.c_str(), 1);
    setenv("ODBCINI", (dir / "odbc.ini").c_str(), 1);
    if (backend == DbBackend::PostgreSQL) {
        OdbcSession admin("velkadmin", m_user, m_password);
        admin.Exec("CREATE DATABASE " + m_pgDatabase);
    } else {
        OdbcSession session(m_dsn, m_user, m_password);
        session.Query("PRAGMA journal_mode=WAL");
    }
    m_available = true;
}

TestDatabase::~TestDatabase() {
    if (m_available && m_backend == DbBackend::PostgreSQL) {
        try {
            OdbcSession admin("velkadmin", m_user, m_password);
            admin.TryExec("DROP DATABASE IF EXISTS " + m_pgDatabase + " WITH (FORCE)");
        } catch (const std::exception&) {
            // The cluster goes away with the test run anyway.
        }
    }
}

std::unique_ptr<OdbcSession> TestDatabase::Session() const {
    return std::make_unique<OdbcSession>(m_dsn, m_user, m_password);
}

void DbTest::SetUp() {
    if (GetParam() == DbBackend::PostgreSQL && Env("VELK_PG_HOST").empty())
        GTEST_SKIP() << "VELK_PG_HOST not set: no PostgreSQL cluster";
    m_db = std::make_unique<TestDatabase>(GetParam());
}

void DbTest::TearDown() {
    m_session.reset();
    m_db.reset();
}

OdbcSession& DbTest::Fixture() {
    if (!m_session) m_session = m_db->Session();
    return *m_session;
}

}  // namespace velktest
