/*
 * Gives tests ODBC access to throwaway SQLite or PostgreSQL databases. One OdbcConfig for the
 * whole process, built on first use, writes odbcinst.ini and odbc.ini into a temporary folder and
 * points ODBCSYSINI and ODBCINI at them. TestDatabase takes the next DSN slot from it, empties or
 * creates the database behind that slot, and removes it again when destroyed. OdbcSession wraps
 * one environment and connection handle pair, runs statements and queries on it, and turns ODBC
 * diagnostics into exception text. DbTest is a parameterized fixture that builds a TestDatabase
 * for each test and opens its session lazily, closing the session before the database goes.
 */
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

// Returns the first existing path among the fixed driver folders, checked in order; when there is
// none, the bare name goes into odbcinst.ini.
std::string FindDriver(const char* file) {
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc", "/usr/lib/odbc",
                            "/usr/lib64", "/usr/local/lib"}) {
        std::filesystem::path p = std::filesystem::path(dir) / file;
        if (std::filesystem::exists(p)) return p.string();
    }
    return file;  // let the driver manager search
}

// Collects every diagnostic record of the handle, numbered from 1, until SQLGetDiagRec stops
// succeeding, as "STATE: message; " pieces; a message longer than the buffer is cut to fit.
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

// Keeps the installer library loaded (see the same line in the database layer).
[[maybe_unused]] BOOL (*const g_keepOdbcinstLoaded)(UWORD*) = &SQLGetConfigMode;

void WriteIni(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// Turns each row into one line, with cells joined by '|' and SQL NULL shown as <null>, so the row
// {"1", NULL, "a"} becomes "1|<null>|a".
std::vector<std::string> JoinRows(const std::vector<DbRow>& rows) {
    std::vector<std::string> out;
    for (const DbRow& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i].value_or("<null>");
        out.push_back(line);
    }
    return out;
}

const char* BackendName(DbBackend backend) { return backend == DbBackend::SQLite ? "SQLite" : "PostgreSQL"; }

std::string DbBackendParamName(const testing::TestParamInfo<DbBackend>& info) { return BackendName(info.param); }

// Handles are freed by hand on each failure, because the destructor does not run when the
// constructor throws.
OdbcSession::OdbcSession(const std::string& dsn, const std::string& user, const std::string& password) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        throw std::runtime_error("SQLAllocHandle(ENV) failed");
    m_env = env;
    // Declares ODBC 3 behaviour; the driver manager needs this attribute on the environment before
    // a connection handle can be allocated from it.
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

// Returns an empty string on success and the diagnostic text otherwise, so a caller can ignore an
// expected error such as a DROP that fails.
std::string OdbcSession::TryExec(const std::string& sql) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, static_cast<SQLHDBC>(m_dbc), &stmt)))
        return Diag(SQL_HANDLE_DBC, m_dbc);
    SQLRETURN rc = SQLExecDirect(stmt, Text(sql), SQL_NTS);
    std::string error;
    // SQL_NO_DATA, which a searched UPDATE or DELETE that touches no row returns, counts as
    // success.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) error = Diag(SQL_HANDLE_STMT, stmt);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return error;
}

void OdbcSession::Exec(const std::string& sql) {
    std::string error = TryExec(sql);
    if (!error.empty()) throw std::runtime_error(sql + ": " + error);
}

// Splits the script at semicolons outside quotes and runs each non-blank piece through Exec, so
// the first failing statement throws and the rest are not run.
void OdbcSession::ExecScript(const std::string& script) {
    std::string statement;
    char quote = 0;
    for (size_t i = 0; i < script.size(); ++i) {
        char c = script[i];
        // Inside a quote only the matching closing character matters, so a semicolon or -- there
        // stays in the statement; a doubled quote, as in 'it''s', just closes the quote and opens
        // it again.
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '-' && i + 1 < script.size() && script[i + 1] == '-') {
            while (i < script.size() && script[i] != '\n') ++i;
            // The -- comment is dropped up to its newline, and a newline is kept in its place so
            // the words on either side stay apart.
            statement += '\n';
            continue;
        } else if (c == ';') {
            if (statement.find_first_not_of(" \t\r\n") != std::string::npos) Exec(statement);
            statement.clear();
            continue;
        }
        statement += c;
    }
    if (statement.find_first_not_of(" \t\r\n") != std::string::npos) Exec(statement);
}

// Executes once and returns every row as text read through SQL_C_CHAR, with NULL cells as nullopt;
// rows are fetched until SQLFetch stops succeeding.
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
            // A long value arrives in pieces: SQL_SUCCESS_WITH_INFO means the buffer was filled
            // (4095 characters plus the terminator) and more remains, so a 5000-character value
            // takes two calls, the second giving the last 905 characters with SQL_SUCCESS.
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

namespace {

// A test holds one database, at times two. The slots stay few because every connect to a
// PostgreSQL DSN reads odbc.ini once for each of the driver's options: with 400 sections that
// cost a new process (ordvik, talvex) seconds of CPU per connect, and minutes on a loaded machine.
constexpr int kSlots = 8;

// The ODBC configuration of this process. The driver manager reads ODBCSYSINI once per
// process and caches ini files, so the files are written once, with a fixed set of DSN
// slots that test databases take in turn: velktest<N> is a SQLite file, velkpg<N> a
// PostgreSQL database of this process.
class OdbcConfig {
public:
    // Both ini files are written before ODBCSYSINI and ODBCINI are set, since the driver manager
    // reads them once per process.
    OdbcConfig() {
        const std::filesystem::path& dir = m_dir.path();
        WriteIni(dir / "odbcinst.ini",
                 "[SQLite3]\nDescription=SQLite3 ODBC driver\nDriver=" + FindDriver("libsqlite3odbc.so") +
                     "\nDontDLClose=1\n\n[PostgreSQL]\nDescription=PostgreSQL ODBC driver (ANSI)\nDriver=" +
                     FindDriver("psqlodbca.so") + "\nCommLog=0\nDebug=0\nDontDLClose=1\n");
        std::string host = Env("VELK_PG_HOST");
        std::string port = Env("VELK_PG_PORT").empty() ? "5432" : Env("VELK_PG_PORT");
        m_pgUser = Env("VELK_PG_USER").empty() ? "postgres" : Env("VELK_PG_USER");
        std::string admin = Env("VELK_PG_DB").empty() ? "postgres" : Env("VELK_PG_DB");
        auto pg = [&](const std::string& name, const std::string& db) {
            // The driver's options of the documented setup (docs/database.md): values are put
            // into the statement by the driver, one round trip a statement.
            return "[" + name + "]\nDriver=PostgreSQL\nServername=" + host + "\nPort=" + port + "\nDatabase=" + db +
                   "\nUsername=" + m_pgUser + "\nCommLog=0\nDebug=0\nUseServerSidePrepare=0\n\n";
        };
        std::string ini;
        // Every slot gets a SQLite DSN; the PostgreSQL DSNs, and velkadmin on the maintenance
        // database, exist only when VELK_PG_HOST is set.
        for (int n = 0; n < kSlots; ++n) {
            ini += "[velktest" + std::to_string(n) + "]\nDriver=SQLite3\nDatabase=" + SqlitePath(n).string() +
                   "\nTimeout=2000\nJournalMode=WAL\n\n";
            if (!host.empty()) ini += pg("velkpg" + std::to_string(n), PgDatabase(n));
        }
        if (!host.empty()) ini += pg("velkadmin", admin);
        WriteIni(dir / "odbc.ini", ini);
        setenv("ODBCSYSINI", dir.c_str(), 1);
        setenv("ODBCINI", (dir / "odbc.ini").c_str(), 1);
    }

    const std::filesystem::path& Dir() const { return m_dir.path(); }
    const std::string& PgUser() const { return m_pgUser; }
    // Hands out slots in turn, so the ninth database of a process takes slot 0 again; the atomic
    // counter gives concurrent callers distinct values.
    int NextSlot() { return m_next++ % kSlots; }
    std::filesystem::path SqlitePath(int n) const { return m_dir.path() / ("sqlite" + std::to_string(n) + ".db"); }
    // The process id keeps test processes that share one cluster apart: process 4242 uses
    // velkt_4242_3 for slot 3.
    static std::string PgDatabase(int n) {
        return "velkt_" + std::to_string(getpid()) + "_" + std::to_string(n);
    }

private:
    TempDir m_dir;
    std::string m_pgUser;
    std::atomic<int> m_next{0};
};

// Built on the first call, after which every DSN and both ODBC variables are in place; a
// function-local static is initialized once, even with concurrent callers.
OdbcConfig& Config() {
    static OdbcConfig config;
    return config;
}

// Removes the database file along with the -wal, -shm and -journal files that SQLite keeps beside
// it; missing files are ignored.
void RemoveSqlite(const std::filesystem::path& path) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path.string() + suffix, ec);
}

}  // namespace

TestDatabase::TestDatabase(DbBackend backend) : m_backend(backend) {
    if (backend == DbBackend::PostgreSQL && Env("VELK_PG_HOST").empty()) return;
    OdbcConfig& config = Config();
    m_slot = config.NextSlot();
    if (backend == DbBackend::SQLite) {
        m_dsn = "velktest" + std::to_string(m_slot);
        RemoveSqlite(config.SqlitePath(m_slot));
        OdbcSession session(m_dsn, m_user, m_password);
        session.Query("PRAGMA journal_mode=WAL");
    } else {
        m_dsn = "velkpg" + std::to_string(m_slot);
        m_user = config.PgUser();
        m_pgDatabase = OdbcConfig::PgDatabase(m_slot);
        OdbcSession admin("velkadmin", m_user, m_password);
        // A leftover database of the same name is dropped first, with FORCE ending its
        // connections; a failure here is ignored, while the CREATE must succeed.
        admin.TryExec("DROP DATABASE IF EXISTS " + m_pgDatabase + " WITH (FORCE)");
        admin.Exec("CREATE DATABASE " + m_pgDatabase);
    }
    m_available = true;
}

TestDatabase::~TestDatabase() {
    if (!m_available) return;
    if (m_backend == DbBackend::SQLite) {
        RemoveSqlite(Config().SqlitePath(m_slot));
        return;
    }
    try {
        OdbcSession admin("velkadmin", m_user, m_password);
        admin.TryExec("DROP DATABASE IF EXISTS " + m_pgDatabase + " WITH (FORCE)");
    } catch (const std::exception&) {
        // The cluster goes away with the test run anyway.
    }
}

const std::filesystem::path& TestDatabase::OdbcDir() const { return Config().Dir(); }

// Appends to odbc.ini a copy of this DSN's section under a name made from the DSN padded with 'x',
// or cut, to `length` characters: velktest3 with length 12 becomes velktest3xxx. Only the
// non-blank lines of the section are copied.
std::string TestDatabase::AddAlias(std::size_t length) const {
    std::string name = m_dsn;
    name.resize(length, 'x');
    std::ifstream in(OdbcDir() / "odbc.ini");
    std::string line, section;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') inSection = line == "[" + m_dsn + "]";
        else if (inSection && !line.empty()) section += line + "\n";
    }
    std::ofstream out(OdbcDir() / "odbc.ini", std::ios::app);
    out << "\n[" << name << "]\n" << section;
    if (!out) throw std::runtime_error("cannot write odbc.ini");
    return name;
}

std::unique_ptr<OdbcSession> TestDatabase::Session() const {
    return std::make_unique<OdbcSession>(m_dsn, m_user, m_password);
}

void DbTest::SetUp() {
    if (GetParam() == DbBackend::PostgreSQL && Env("VELK_PG_HOST").empty())
        GTEST_SKIP() << "VELK_PG_HOST not set: no PostgreSQL cluster";
    m_db = std::make_unique<TestDatabase>(GetParam());
}

// The session closes before the database goes, so its connection is no longer open when the file
// is removed or the database is dropped.
void DbTest::TearDown() {
    m_session.reset();
    m_db.reset();
}

// The fixture connection opens on first use and is kept for the rest of the test.
OdbcSession& DbTest::Fixture() {
    if (!m_session) m_session = m_db->Session();
    return *m_session;
}

}  // namespace velktest
