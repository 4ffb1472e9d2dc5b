#pragma once
// What the benchmarks that run a program against a SQLite database share: the failure exit,
// reading a file, the work folder with its DSN, a plain ODBC session for setting tables up and counting what arrived,
// and the spread of the figures of several runs.
#include <errno.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velkbench {

[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh folder under /tmp named after the benchmark, with a SQLite DSN "bench" on
// <folder>/bench.db that this process and the programs it starts use.
inline std::filesystem::path BenchWorkFolder(const std::string& name) {
    std::string pattern = "/tmp/" + name + ".XXXXXX";
    if (!mkdtemp(pattern.data())) Fail("cannot make a folder under /tmp");
    const std::filesystem::path work = pattern;
    std::filesystem::create_directories(work / "odbc");
    std::ofstream(work / "odbc" / "odbcinst.ini") << "[SQLite3]\nDriver=libsqlite3odbc.so\n";
    std::ofstream(work / "odbc" / "odbc.ini")
        << "[bench]\nDriver=SQLite3\nDatabase=" << (work / "bench.db").string() << "\nTimeout=2000\n";
    setenv("ODBCSYSINI", (work / "odbc").c_str(), 1);
    setenv("ODBCINI", (work / "odbc" / "odbc.ini").c_str(), 1);
    return work;
}

// A plain ODBC session, in autocommit unless the caller changes it.
class Odbc {
public:
    explicit Odbc(const std::string& dsn) {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env);
        SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, m_env, &m_dbc);
        std::string cs = "DSN=" + dsn;
        if (!SQL_SUCCEEDED(SQLDriverConnect(m_dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr, 0,
                                            nullptr, SQL_DRIVER_NOPROMPT)))
            Fail("cannot connect to " + dsn);
    }
    ~Odbc() {
        SQLDisconnect(m_dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, m_env);
    }
    SQLHDBC Handle() const { return m_dbc; }
    void Exec(const std::string& sql) {
        SQLHSTMT st;
        SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &st);
        const SQLRETURN rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) Fail("statement failed: " + sql.substr(0, 200));
    }
    void Script(const std::string& text) {
        std::string statement;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("--", 0) == 0) continue;
            statement += line + "\n";
            if (line.find(';') != std::string::npos) {
                Exec(statement.substr(0, statement.rfind(';')));
                statement.clear();
            }
        }
    }
    std::string One(const std::string& sql) {
        SQLHSTMT st;
        SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &st);
        char value[64] = {};
        SQLLEN ind = 0;
        if (SQL_SUCCEEDED(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS)) &&
            SQL_SUCCEEDED(SQLFetch(st)))
            SQLGetData(st, 1, SQL_C_CHAR, value, sizeof value, &ind);
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        return value;
    }

private:
    SQLHENV m_env = SQL_NULL_HENV;
    SQLHDBC m_dbc = SQL_NULL_HDBC;
};

struct Spread {
    double min, median, max;
};

inline Spread SpreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {v.front(), median, v.back()};
}

}  // namespace velkbench
