#include "dbconnection.h"

#include <odbcinst.h>

#include "outage_record.h"
#include "protocol.h"
#include "repeated_lines.h"
#include "settings.h"
#include "velk/clock.h"
#include "velk/console.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

CDbConnection* g_pDbConnection = nullptr;

namespace {

// The driver manager and the drivers load the installer library on demand and unload it
// again, leaving its caches behind as leaks of an unknown module. Linking it keeps it
// loaded for the life of the process.
[[maybe_unused]] BOOL (*const g_keepOdbcinstLoaded)(UWORD*) = &SQLGetConfigMode;

std::atomic<DbFailureMode> g_failureMode{DbFailureMode::Throw};

// The connection on which a statement last failed with SQLSTATE class 08 (connection
// exception); statement objects borrow the handle, so the mark lives outside them.
std::atomic<SQLHDBC> g_lostDbc{SQL_NULL_HDBC};

// Failures that come again and again while their cause lasts (a database that cannot be
// connected, a statement of an IDoc that SAP sends again): written once, then counted.
CRepeatedLines g_dbLines;

// A statement as a subject: its hash, so that long SQL texts are not held.
std::string StatementSubject(const char* sql) {
    return "statement " + std::to_string(std::hash<std::string_view>{}(sql ? sql : ""));
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += (out.empty() ? "" : " | ") + l;
    return out;
}

// The record of an end on a database outage of this service, once its worker named its key;
// whether its file was there at the start (a damaged one goes at the answer too), and the
// outage it holds, until it is answered.
struct OutageRecordState {
    std::optional<CDatabaseOutageRecord> record;
    bool present = false;
    std::optional<DatabaseOutage> outage;
};
OutageRecordState g_outageRecord;

// The widest level at which the failures of a connection that was found lost were written, by
// data source. The driver's records come at A, written at every DEBUGLEVEL: an end on the outage
// keeps their level in its record, so that the start that connects answers them wherever they went.
std::mutex g_lostMutex;
std::unordered_map<std::string, char> g_lostLevels;

void NoteLostConnectionLines(const std::string& dsn, char level) {
    std::lock_guard lock(g_lostMutex);
    char& widest = g_lostLevels[dsn];
    widest = WiderLevel(widest, level);
}

char LostConnectionLevel(const std::string& dsn) {
    std::lock_guard lock(g_lostMutex);
    const auto it = g_lostLevels.find(dsn);
    return it == g_lostLevels.end() ? '\0' : it->second;
}

// The level of the lost connection's lines, which a connect that went through answers.
char TakeLostConnectionLevel(const std::string& dsn) {
    std::lock_guard lock(g_lostMutex);
    const auto it = g_lostLevels.find(dsn);
    if (it == g_lostLevels.end()) return '\0';
    const char level = it->second;
    g_lostLevels.erase(it);
    return level;
}

// "Database <dsn> is connected again" where the failures it answers were written: the failed
// connects of this process (`failedHere`, their level or '\0') and the recorded outage.
void AnswerOutage(const std::string& dsn, char failedHere) {
    OutageRecordState& s = g_outageRecord;
    const std::string shown = ShownDataSource(dsn);
    char level = failedHere;
    if (s.outage && s.outage->dsn == shown) level = WiderLevel(level, s.outage->level);
    if (level != '\0') {
        const char answered[2] = {level, '\0'};
        WriteProtocolAnswer(("Database " + shown + " is connected again").c_str(), "W", answered);
    }
    if (!s.record || !s.present) return;
    // Only once the answer is written: a process that ends before leaves it to the next.
    if (const std::string why = s.record->Remove(); !why.empty()) {
        const std::string line =
            "The record of a database outage " + s.record->Path().string() + " cannot be removed: " + why;
        WriteProtocol(line.c_str(), "W");
    }
    s.present = false;
    s.outage.reset();
}

std::mutex g_diagnosticMutex;
std::string g_lastDiagnostic;

void SetLastDiagnostic(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    std::lock_guard lock(g_diagnosticMutex);
    g_lastDiagnostic = std::move(text);
}

bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// A connect that fails so fails for its configuration, which waiting does not mend: the driver
// manager finds no such data source or driver (class IM), or the database refuses the login
// (class 28; 3D000, no such database). PostgreSQL's driver reports every failed connect as
// 08001 and passes on the server's text: a server that answered that the password, the role
// (or its right to log in) or the database is wrong was reached. Anything else (08001 of a
// server that is down or starting, above all) may be an outage that ends.
bool IsConfigurationFailure(const std::string& state, const std::string& message) {
    if (state.compare(0, 2, "IM") == 0 || state.compare(0, 2, "28") == 0 || state == "3D000") return true;
    if (state != "08001" || message.find("FATAL:") == std::string::npos) return false;
    auto has = [&](const char* text) { return message.find(text) != std::string::npos; };
    return has("password authentication failed") || has("no pg_hba.conf entry") ||
           has("is not permitted to log in") ||
           (has("does not exist") && (has("FATAL:  role \"") || has("FATAL:  database \"")));
}

// A statement that changes no row answers SQL_NO_DATA under ODBC 3: that is no failure.
bool Executed(SQLRETURN rc) { return Succeeded(rc) || rc == SQL_NO_DATA; }

void Print(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// A statement that only reads: its text begins with SELECT.
bool IsReading(const char* sql) {
    while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r') ++sql;
    return strncasecmp(sql, "SELECT", 6) == 0 && (sql[6] == ' ' || sql[6] == '\t' || sql[6] == '\n' || sql[6] == '\r');
}

SQLCHAR* Text(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }
SQLCHAR* Text(const char* s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)); }

bool IsPostgreSql(SQLHDBC hDbc) {
    char dbms[64] = {};
    SQLSMALLINT length = 0;
    return Succeeded(SQLGetInfo(hDbc, SQL_DBMS_NAME, dbms, sizeof dbms, &length)) && std::strcmp(dbms, "PostgreSQL") == 0;
}

// A failure's own line with the driver's reason of the records just reported, so that it
// reads alone ("Commit Error! (SQLSTATE=..., msg='...')").
void WriteFailure(const char* text, const char* level, bool reasonFound) {
    const std::string line =
        std::string(text) + (reasonFound ? " (" + LastDatabaseDiagnostic() + ")" : " (the driver gives no reason)");
    WriteProtocol(line.c_str(), level);
}

}  // namespace

// Prepared statements that are not in use, by their SQL text: one handle per text, the least
// recently used one freed when there are more than kLimit. A handle in use belongs to the
// statement object that took it until it gives it back. Once the connection is disconnected
// the cache is invalid: its handles died with the connection and are never touched again.
struct CDbConnection::StatementCache {
    static constexpr std::size_t kLimit = 200;

    struct Idle {
        SQLHSTMT hStmt;
        std::uint64_t nLastUse;
    };

    StatementCache(SQLHDBC hDbc, bool bManualCommit, int nRollbackLevel)
        : m_hDbc(hDbc), m_bManualCommit(bManualCommit), m_nRollbackLevel(nRollbackLevel) {}

    // Whether a statement that failed without running can run again in its place: nothing
    // written in the transaction can have been lost with it.
    bool MayRetry() const { return !m_bManualCommit || m_bAutocommit || !m_bWritten || m_nRollbackLevel == 2; }

    SQLHSTMT Take(const std::string& sql) {
        auto it = m_idle.find(sql);
        if (it == m_idle.end()) return SQL_NULL_HSTMT;
        SQLHSTMT hStmt = it->second.hStmt;
        m_idle.erase(it);
        return hStmt;
    }

    void Give(const std::string& sql, SQLHSTMT hStmt) {
        // The cursor is closed; the statement stays prepared.
        if (!Succeeded(SQLFreeStmt(hStmt, SQL_CLOSE)) || m_idle.count(sql) != 0) {
            SQLFreeHandle(SQL_HANDLE_STMT, hStmt);
            return;
        }
        m_idle.emplace(sql, Idle{hStmt, ++m_nUses});
        if (m_idle.size() <= kLimit) return;
        auto oldest = m_idle.begin();
        for (auto it = m_idle.begin(); it != m_idle.end(); ++it)
            if (it->second.nLastUse < oldest->second.nLastUse) oldest = it;
        SQLFreeHandle(SQL_HANDLE_STMT, oldest->second.hStmt);
        m_idle.erase(oldest);
    }

    void Clear() {
        for (auto& entry : m_idle) SQLFreeHandle(SQL_HANDLE_STMT, entry.second.hStmt);
        m_idle.clear();
    }

    SQLHDBC m_hDbc;
    bool m_bManualCommit;
    // What the driver rolls back when a statement fails: 2 the statement (SQLite; PostgreSQL's
    // driver by default), 1 the whole transaction, 0 nothing (the transaction is aborted).
    int m_nRollbackLevel;
    // A statement other than a SELECT ran since the transaction began.
    bool m_bWritten = false;
    // Between BeginAutocommit and EndAutocommit.
    bool m_bAutocommit = false;
    bool m_bValid = true;
    std::uint64_t m_nUses = 0;
    std::unordered_map<std::string, Idle> m_idle;
};

std::string ShownDataSource(const std::string& dsn) {
    std::string out;
    std::size_t i = 0;
    while (i < dsn.size()) {
        const std::size_t eq = dsn.find('=', i);
        const std::size_t semi = dsn.find(';', i);
        if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
            const std::size_t end = semi == std::string::npos ? dsn.size() : semi + 1;
            out.append(dsn, i, end - i);
            i = end;
            continue;
        }
        // A value in braces may hold ';' ("}}" is a brace of the value).
        std::size_t end = eq + 1;
        if (end < dsn.size() && dsn[end] == '{') {
            for (++end; end < dsn.size(); ++end) {
                if (dsn[end] != '}') continue;
                if (end + 1 < dsn.size() && dsn[end + 1] == '}') ++end;
                else break;
            }
        }
        end = std::min(dsn.find(';', end), dsn.size());
        std::string key = dsn.substr(i, eq - i);
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const bool secret = key.find("PWD") != std::string::npos || key.find("PASSW") != std::string::npos;
        out.append(dsn, i, eq + 1 - i);
        out += secret ? std::string("********") : dsn.substr(eq + 1, end - eq - 1);
        if (end < dsn.size()) out += ';';
        i = end + 1;
    }
    return out;
}

std::string UnusableDataSourceName(const std::string& dsn) {
    if (dsn.size() <= kMaxDataSourceNameBytes) return {};
    const bool connectString = dsn.find('=') != std::string::npos;
    return "the DSN " + ShownDataSource(dsn) + " has " + std::to_string(dsn.size()) + " bytes, more than the " +
           std::to_string(kMaxDataSourceNameBytes) + " of a data source name that ODBC's driver manager takes" +
           (connectString ? " (a connect string is no DSN: name a data source of odbc.ini)"
                          : " (give the data source a shorter name in odbc.ini)");
}

std::string LastDatabaseDiagnostic() {
    std::lock_guard lock(g_diagnosticMutex);
    return g_lastDiagnostic;
}

void ForgetRepeatedDatabaseFailures() {
    g_dbLines.Clear();
    std::lock_guard lock(g_lostMutex);
    g_lostLevels.clear();
}

void WatchDatabaseOutageRecord(const std::string& key) {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::current_path(error);
    if (error) folder = ".";
    OutageRecordState& s = g_outageRecord;
    s.record.emplace(folder, key);
    s.present = s.record->Exists();
    s.outage = s.present ? s.record->Read() : std::nullopt;
}

void RecordDatabaseOutageEnd() {
    OutageRecordState& s = g_outageRecord;
    if (!s.record) return;
    const std::string dsn = g_Settings.m_szDsn;
    // The driver's records of a connect that failed in this process, and those of the statement
    // that found the connection lost, were written at A.
    const char level =
        WiderLevel(WiderLevel('E', g_dbLines.WidestLevel("database " + dsn)), LostConnectionLevel(dsn));
    if (const std::string why = s.record->Add(ShownDataSource(dsn), level); !why.empty()) {
        const std::string line = "The record of the database outage " + s.record->Path().string() +
                                 " cannot be written: " + why +
                                 "; the next start will not say when the database is connected again";
        WriteProtocol(line.c_str(), "W");
    }
}

void AnswerDatabaseOutageRecord() { AnswerOutage(g_Settings.m_szDsn, '\0'); }

std::string DescribeDatabaseError(const char* text) {
    std::string out = text ? text : "";
    if (out == "ODBC Error!") {
        const std::string diagnostic = LastDatabaseDiagnostic();
        if (!diagnostic.empty()) out += " " + diagnostic;
    }
    return out;
}

void CDbConnection::SetFailureMode(DbFailureMode mode) { g_failureMode = mode; }
DbFailureMode CDbConnection::FailureMode() { return g_failureMode; }

CDbConnection::CDbConnection()
    : m_szDataSource(g_Settings.m_szDsn), m_szUser(g_Settings.m_szDbUser), m_szPassword(g_Settings.m_szDbPassword) {}

CDbConnection::~CDbConnection() {
    ReleaseStatement();
    if (m_bOwnsHandles) Disconnect();
}

bool CDbConnection::Connect() { return ConnectOwn(false); }

bool CDbConnection::ConnectOwn(bool statementObject) {
    if (m_hStmt || m_hDbc || m_hEnv) Disconnect();
    m_nErrors = 0;
    const bool quiet = g_Settings.m_bOwnConnection;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_hEnv);
    if (!Succeeded(rc)) m_hEnv = SQL_NULL_HENV;
    if (m_hEnv) {
        SQLSetEnvAttr(m_hEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        rc = SQLAllocHandle(SQL_HANDLE_DBC, m_hEnv, &m_hDbc);
        if (!Succeeded(rc)) m_hDbc = SQL_NULL_HDBC;
    }
    m_bOwnsHandles = true;
    if (!quiet) std::printf("Database %s connect", ShownDataSource(m_szDataSource).c_str());
    std::fflush(stdout);
    // The driver manager would refuse it as a wrong length, which reads like an outage.
    const std::string nameProblem = UnusableDataSourceName(m_szDataSource);
    m_nRetCode = m_hDbc && nameProblem.empty() ? SQLConnect(m_hDbc, Text(m_szDataSource), SQL_NTS, Text(m_szUser),
                                                            SQL_NTS, Text(m_szPassword), SQL_NTS)
                                               : SQL_ERROR;
    if (!Succeeded(m_nRetCode)) {
        // The driver's reasons go on lines of their own, without the pause between
        // statement errors: a caller that retries a lost database pauses one second only.
        if (!quiet) Print("\n");
        m_bDiagnosticTaken = false;
        const bool tried = m_hDbc && nameProblem.empty();
        m_bConfigurationError = !nameProblem.empty() || (tried && IsConfigurationFailureOfConnect());
        const std::string fileProblem = tried ? SqliteFileProblem() : std::string();
        if (!fileProblem.empty()) m_bConfigurationError = true;
        // A database that stays away is said once with its reason, then counted.
        std::vector<std::string> records;
        m_pRecordSink = &records;
        if (tried) ReportRecords(SQL_HANDLE_DBC, m_hDbc, false);
        m_pRecordSink = nullptr;
        if (!fileProblem.empty()) {
            records.push_back("Error: " + fileProblem);
            SetLastDiagnostic(LastDatabaseDiagnostic() + "; " + fileProblem);
        }
        if (!nameProblem.empty()) {
            records.push_back("Error: " + nameProblem);
            SetLastDiagnostic(nameProblem);
        }
        if (records.empty())
            records.push_back("Error: the data source " + ShownDataSource(m_szDataSource) + " cannot be connected");
        if (g_dbLines.Repeat("database " + m_szDataSource, "connect", Joined(records), "A"))
            for (const std::string& line : records) WriteProtocol(line.c_str(), "A");
        m_nErrors += 1;
        velk::SleepMs(1000);
        Print("DSN Error\n");
        // The records of a failed connect (08001) mark the handle lost; a later handle may get
        // its address and must not inherit the mark.
        SQLHDBC lost = m_hDbc;
        g_lostDbc.compare_exchange_strong(lost, SQL_NULL_HDBC);
        if (m_hDbc) SQLFreeHandle(SQL_HANDLE_DBC, m_hDbc);
        if (m_hEnv) SQLFreeHandle(SQL_HANDLE_ENV, m_hEnv);
        m_hDbc = SQL_NULL_HDBC;
        m_hEnv = SQL_NULL_HENV;
        m_bOwnsHandles = false;
        return false;
    }
    m_bConnected = true;
    m_bConfigurationError = false;
    // A connection of this process found lost (a worker that goes on after it, NOEXITONERROR)
    // is answered as failed connects are, however soon the connect goes through.
    const char lost = TakeLostConnectionLevel(m_szDataSource);
    if (g_dbLines.Known("database " + m_szDataSource, "connect")) {
        g_dbLines.Forget("database " + m_szDataSource);
        // Wherever the driver's records of the failure went, at every DEBUGLEVEL; an outage
        // that ended an earlier process is answered with it.
        AnswerOutage(m_szDataSource, WiderLevel('A', lost));
    } else if (lost != '\0') {
        AnswerOutage(m_szDataSource, lost);
    }
    if (!quiet) std::printf("ed. \nUser %s", m_szUser.c_str());
    if (!AllocateStatement()) std::printf("Problem hstmt");
    if (!quiet) std::printf(" OK\n");
    std::fflush(stdout);
    m_bDiagnosticTaken = false;
    if (!SetStandardStrings()) {
        WriteFailure("The session cannot be set to standard_conforming_strings = on", "A", m_bDiagnosticTaken);
        m_nErrors += 1;
        Disconnect();
        return false;
    }
    // Statement objects with a connection of their own run in autocommit: nothing would
    // ever commit their work.
    if (g_Settings.m_bManualCommit && !statementObject)
        SQLSetConnectAttr(m_hDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    // A statement object's own connection lives for one statement: nothing to keep.
    if (!statementObject)
        m_pCache = std::make_shared<StatementCache>(m_hDbc, g_Settings.m_bManualCommit, RollbackLevel());
    return true;
}

bool CDbConnection::SetStandardStrings() {
    if (!IsPostgreSql(m_hDbc)) return true;
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, m_hDbc, &statement))) return false;
    // Still in autocommit: the setting holds for the session, not for one transaction.
    bool on = Succeeded(SQLExecDirect(statement, Text("SET standard_conforming_strings = on"), SQL_NTS));
    SQLFreeStmt(statement, SQL_CLOSE);
    if (on) {
        char value[16] = {};
        SQLLEN indicator = 0;
        on = Succeeded(SQLExecDirect(statement, Text("SHOW standard_conforming_strings"), SQL_NTS)) &&
             Succeeded(SQLFetch(statement)) &&
             Succeeded(SQLGetData(statement, 1, SQL_C_CHAR, value, sizeof value, &indicator)) &&
             std::strcmp(value, "on") == 0;
    }
    if (!on) {
        m_bDiagnosticTaken = false;
        ReportRecords(SQL_HANDLE_STMT, statement, false);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return on;
}

int CDbConnection::RollbackLevel() {
    if (!IsPostgreSql(m_hDbc)) return 2;
    const char* dsn = m_szDataSource.c_str();
    char protocol[64] = {};
    SQLGetPrivateProfileString(dsn, "Protocol", "", protocol, sizeof protocol, "odbc.ini");
    if (protocol[0] == '\0') {
        char driver[512] = {};
        SQLGetPrivateProfileString(dsn, "Driver", "", driver, sizeof driver, "odbc.ini");
        if (driver[0] != '\0') SQLGetPrivateProfileString(driver, "Protocol", "", protocol, sizeof protocol, "odbcinst.ini");
    }
    const char* dash = std::strrchr(protocol, '-');
    if (dash != nullptr && (dash[1] == '0' || dash[1] == '1')) return dash[1] - '0';
    return 2;
}

bool CDbConnection::IsConnectionLost() const {
    if (!m_hDbc) return false;
    if (g_lostDbc.load() == m_hDbc) return true;
    SQLUINTEGER dead = SQL_CD_FALSE;
    return Succeeded(SQLGetConnectAttr(m_hDbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE;
}

bool CDbConnection::AllocateStatement() {
    if (!m_hDbc) return false;
    m_nRetCode = SQLAllocHandle(SQL_HANDLE_STMT, m_hDbc, &m_hStmt);
    if (!Succeeded(m_nRetCode)) {
        m_hStmt = SQL_NULL_HSTMT;
        return false;
    }
    return true;
}

void CDbConnection::DropStatement() {
    // A handle of a cache whose connection is gone went with the connection.
    const bool bGone = m_bFromCache && !(m_pCache && m_pCache->m_bValid);
    if (m_hStmt && !bGone) SQLFreeHandle(SQL_HANDLE_STMT, m_hStmt);
    m_hStmt = SQL_NULL_HSTMT;
    m_bFromCache = false;
}

void CDbConnection::ReleaseStatement() {
    if (!m_bFromCache || !m_hStmt || !m_pCache || !m_pCache->m_bValid) {
        DropStatement();
        return;
    }
    m_pCache->Give(m_strCachedSql, m_hStmt);
    m_hStmt = SQL_NULL_HSTMT;
    m_bFromCache = false;
}

CDbConnection::StatementCache* CDbConnection::UsableCache() {
    if (!m_pCache || !m_pCache->m_bValid || m_pCache->m_hDbc != m_hDbc || !m_hDbc) return nullptr;
    // The statements of a lost connection cannot run again.
    if (g_lostDbc.load() == m_hDbc) {
        m_pCache->Clear();
        return nullptr;
    }
    return m_pCache.get();
}

std::size_t CDbConnection::CachedStatementCount() const {
    return m_pCache && m_pCache->m_bValid ? m_pCache->m_idle.size() : 0;
}

void CDbConnection::Disconnect() {
    ReleaseStatement();
    if (!m_bOwnsHandles) {
        m_pCache.reset();
        m_hDbc = SQL_NULL_HDBC;
        m_hEnv = SQL_NULL_HENV;
        m_bConnected = false;
        return;
    }
    if (m_pCache) {
        m_pCache->Clear();
        m_pCache->m_bValid = false;
        m_pCache.reset();
    }
    if (m_hDbc && m_bConnected) {
        // An open transaction would make the disconnect fail and keep its locks.
        SQLUINTEGER autocommit = SQL_AUTOCOMMIT_ON;
        SQLGetConnectAttr(m_hDbc, SQL_ATTR_AUTOCOMMIT, &autocommit, 0, nullptr);
        if (autocommit == SQL_AUTOCOMMIT_OFF) {
            SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, m_hDbc, SQL_ROLLBACK);
            if (!Succeeded(rc)) {
                m_bDiagnosticTaken = false;
                ReportRecords(SQL_HANDLE_DBC, m_hDbc);
                WriteFailure("Rollback Error!", "A", m_bDiagnosticTaken);
            }
        }
        SQLRETURN rc = SQLDisconnect(m_hDbc);
        if (!Succeeded(rc)) {
            m_bDiagnosticTaken = false;
            ReportRecords(SQL_HANDLE_DBC, m_hDbc);
            WriteFailure("Disconnect Error!", "A", m_bDiagnosticTaken);
        }
    }
    SQLHDBC lost = m_hDbc;
    g_lostDbc.compare_exchange_strong(lost, SQL_NULL_HDBC);
    // A handle that cannot be freed keeps no diagnostic record: its return code is the reason.
    auto freeHandle = [](SQLSMALLINT type, SQLHANDLE handle, const char* text) {
        const SQLRETURN rc = SQLFreeHandle(type, handle);
        if (Succeeded(rc)) return;
        const std::string line = std::string(text) + " (SQLFreeHandle returned " + std::to_string(rc) + ")";
        WriteProtocol(line.c_str(), "A");
    };
    if (m_hDbc) freeHandle(SQL_HANDLE_DBC, m_hDbc, "Free connection Error!");
    if (m_hEnv) freeHandle(SQL_HANDLE_ENV, m_hEnv, "Free environment Error!");
    m_hDbc = SQL_NULL_HDBC;
    m_hEnv = SQL_NULL_HENV;
    m_bConnected = false;
    m_bOwnsHandles = false;
}

bool CDbConnection::OpenStatement() {
    if (g_Settings.m_bOwnConnection) return ConnectOwn(true);
    if (!g_pDbConnection || !g_pDbConnection->m_hDbc) {
        Print("Error: KEIN ODBC-Handle\n");
        return false;
    }
    if (m_bOwnsHandles) Disconnect();
    ReleaseStatement();
    m_hEnv = g_pDbConnection->m_hEnv;
    m_hDbc = g_pDbConnection->m_hDbc;
    m_pCache = g_pDbConnection->m_pCache;
    return true;
}

void CDbConnection::CloseStatement() {
    if (m_bOwnsHandles) {
        Disconnect();
        return;
    }
    ReleaseStatement();
}

bool CDbConnection::IsConfigurationFailureOfConnect() const {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[513] = {};
    SQLSMALLINT length = 0;
    if (!m_hDbc || !Succeeded(SQLGetDiagRec(SQL_HANDLE_DBC, m_hDbc, 1, state, &native, message, sizeof message, &length)))
        return false;
    return IsConfigurationFailure(reinterpret_cast<char*>(state), reinterpret_cast<char*>(message));
}

std::string CDbConnection::SqliteFileProblem() const {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[513] = {};
    SQLSMALLINT length = 0;
    if (!m_hDbc || !Succeeded(SQLGetDiagRec(SQL_HANDLE_DBC, m_hDbc, 1, state, &native, message, sizeof message, &length)))
        return {};
    // SQLite's driver says only "connect failed" with SQLITE_CANTOPEN (14).
    if (native != 14 || std::strstr(reinterpret_cast<char*>(message), "[SQLite]") == nullptr) return {};
    char file[4096] = {};
    SQLGetPrivateProfileString(m_szDataSource.c_str(), "Database", "", file, sizeof file, "odbc.ini");
    if (file[0] == '\0') return {};
    std::string folder = file;
    const auto slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::string("the SQLite database file ") + file + " cannot be opened: " + folder + " is no folder";
    }
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) return {};
    return std::string("the SQLite database file ") + file + " cannot be opened: its folder " + folder + ": " +
           std::strerror(error);
}

bool CDbConnection::StatementFailed(const char* sql) {
    // The records' pauses come after the rollback: a failed statement's transaction must not
    // hold its locks through them. The same statement failing for the same reason (an IDoc
    // that SAP sends again) is said once, then counted.
    m_nOwedPauses = 0;
    m_bDeferPauses = true;
    std::vector<std::string> records;
    m_pRecordSink = &records;
    ReportErrors();
    m_pRecordSink = nullptr;
    m_bDeferPauses = false;
    if (g_dbLines.Repeat(StatementSubject(sql), "failed", Joined(records), "A")) {
        for (const std::string& line : records) WriteProtocol(line.c_str(), "A");
        WriteProtocol(sql, "E");
    }
    // Written now or at the failure it repeats.
    if (IsConnectionLost()) NoteLostConnectionLines(m_szDataSource, records.empty() ? 'E' : 'A');
    DropStatement();
    // The kept statements of a connection that is gone cannot run again.
    if (m_pCache && m_pCache->m_bValid && m_pCache->m_hDbc == m_hDbc && IsConnectionLost()) m_pCache->Clear();
    if (m_hDbc) {
        // Whoever runs the statement ends its work with a rollback after a failure; it is
        // done here already, before the pause. Autocommit has nothing open.
        SQLUINTEGER autocommit = SQL_AUTOCOMMIT_ON;
        SQLGetConnectAttr(m_hDbc, SQL_ATTR_AUTOCOMMIT, &autocommit, 0, nullptr);
        if (autocommit == SQL_AUTOCOMMIT_OFF) {
            SQLEndTran(SQL_HANDLE_DBC, m_hDbc, SQL_ROLLBACK);
            if (m_pCache) m_pCache->m_bWritten = false;
        }
    }
    for (; m_nOwedPauses > 0; --m_nOwedPauses) velk::SleepMs(5000);
    if (g_failureMode == DbFailureMode::Throw) throw "ODBC Error!";
    return false;
}

bool CDbConnection::Finish(const char* sql) {
    int level = DebugLevelValue();
    if (level > 5) {
        Print(">>>>>>>>>>>>>> Debug-Stop: Press Enter ( DEBUGLEVEL > 5)\n");
        velk::WaitForKeyPress();
    }
    if (level > 3) WriteProtocol("OK Previous SQL statement done", "N");
    // A statement that failed before and runs now: its next failure is news again.
    if (g_dbLines.Size() != 0 && sql) g_dbLines.Forget(StatementSubject(sql));
    return true;
}

bool CDbConnection::BeginStatement(const char* sql) {
    if (DebugLevelValue() > 2) WriteProtocol(sql, "N");
    m_nRowCount = -1;
    // A prepared statement of the cache goes back to it; a statement dropped after an earlier
    // failure is replaced.
    if (m_bFromCache) ReleaseStatement();
    if (!m_hStmt && !AllocateStatement()) {
        m_nRetCode = SQL_INVALID_HANDLE;
        return false;
    }
    return true;
}

bool CDbConnection::Execute(const char* sql) {
    if (m_nErrors >= kMaxErrors) return false;
    if (!sql) sql = "";
    // Whatever the text does, it may have written.
    if (m_pCache) m_pCache->m_bWritten = true;
    if (!BeginStatement(sql)) return StatementFailed(sql);
    m_nRetCode = SQLExecDirect(m_hStmt, Text(sql), SQL_NTS);
    if (!Executed(m_nRetCode)) return StatementFailed(sql);
    SQLRowCount(m_hStmt, &m_nRowCount);
    return Finish(sql);
}

bool CDbConnection::BindAndExecute(const std::vector<DbParam>& params, std::vector<SQLLEN>& indicators) {
    indicators.assign(params.size(), 0);
    for (size_t i = 0; i < params.size(); ++i) {
        const DbParam& p = params[i];
        // Drivers refuse zero lengths and null buffers, also for an empty text or NULL.
        static char empty[1] = {'\0'};
        SQLULEN size = p && !p->empty() ? p->size() : 1;
        indicators[i] = p ? static_cast<SQLLEN>(p->size()) : SQL_NULL_DATA;
        SQLPOINTER data = p ? const_cast<char*>(p->c_str()) : empty;
        SQLLEN bufferLength = p ? static_cast<SQLLEN>(p->size() + 1) : 1;
        m_nRetCode = SQLBindParameter(m_hStmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                                      SQL_VARCHAR, size, 0, data, bufferLength, &indicators[i]);
        if (!Succeeded(m_nRetCode)) return false;
    }
    m_nRetCode = SQLExecute(m_hStmt);
    return Executed(m_nRetCode);
}

bool CDbConnection::PrepareCached(const char* sql) {
    if (!AllocateStatement()) {
        m_nRetCode = SQL_INVALID_HANDLE;
        return false;
    }
    // From here on a failure drops the handle; it never reaches the cache.
    m_bFromCache = true;
    m_nRetCode = SQLPrepare(m_hStmt, Text(sql), SQL_NTS);
    return Succeeded(m_nRetCode);
}

bool CDbConnection::IsStalePlan() const {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[8] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetDiagRec(SQL_HANDLE_STMT, m_hStmt, 1, state, &native, message, sizeof message, &length);
    // 42804: the kept statement's parameters were typed by the columns as they were then, and
    // a column has changed its type since ("column ... is of type integer but expression is of
    // type character varying"); prepared again, they take the new types.
    return (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) &&
           (std::strcmp(reinterpret_cast<char*>(state), "0A000") == 0 ||
            std::strcmp(reinterpret_cast<char*>(state), "42804") == 0);
}

bool CDbConnection::ExecuteParams(const char* sql, const std::vector<DbParam>& params) {
    if (m_nErrors >= kMaxErrors) return false;
    if (!sql) sql = "";
    std::vector<SQLLEN> indicators;
    StatementCache* pCache = UsableCache();
    if (pCache == nullptr) {
        if (!BeginStatement(sql)) return StatementFailed(sql);
        m_nRetCode = SQLPrepare(m_hStmt, Text(sql), SQL_NTS);
        if (!Succeeded(m_nRetCode) || !BindAndExecute(params, indicators)) return StatementFailed(sql);
    } else {
        if (DebugLevelValue() > 2) WriteProtocol(sql, "N");
        m_nRowCount = -1;
        ReleaseStatement();
        if (!IsReading(sql)) pCache->m_bWritten = true;
        m_strCachedSql = sql;
        m_hStmt = pCache->Take(m_strCachedSql);
        const bool bReused = m_hStmt != SQL_NULL_HSTMT;
        m_bFromCache = bReused;
        if (!bReused && !PrepareCached(sql)) return StatementFailed(sql);
        if (!BindAndExecute(params, indicators)) {
            // A kept statement whose table changed its columns since it was prepared
            // (PostgreSQL: "cached plan must not change result type") is prepared again once,
            // where the failure cannot have cost the transaction anything.
            if (!bReused || !IsStalePlan() || !pCache->MayRetry()) return StatementFailed(sql);
            DropStatement();
            pCache->Clear();
            if (pCache->m_bManualCommit && pCache->m_nRollbackLevel != 2)
                SQLEndTran(SQL_HANDLE_DBC, m_hDbc, SQL_ROLLBACK);
            if (!PrepareCached(sql) || !BindAndExecute(params, indicators)) return StatementFailed(sql);
        }
    }
    SQLRowCount(m_hStmt, &m_nRowCount);
    // The bound buffers belong to the caller: forget them before they go.
    SQLFreeStmt(m_hStmt, SQL_RESET_PARAMS);
    return Finish(sql);
}

void CDbConnection::ReadColumn(int column) {
    std::strcpy(m_szBuffer, " ");
    if (!m_hStmt) return;
    SQLRETURN rc = SQLGetData(m_hStmt, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, m_szBuffer, kBufferSize,
                              &m_nIndicator);
    // NULL is told by the indicator: the driver may have written into the buffer.
    if (!Succeeded(rc) || m_nIndicator == SQL_NULL_DATA) std::strcpy(m_szBuffer, " ");
    m_szBuffer[kBufferSize - 1] = '\0';
}

bool CDbConnection::FetchColumn(int column, char* out, bool trim) {
    std::strcpy(m_szBuffer, " ");
    if (!m_hStmt) return false;
    m_nRetCode = SQLFetch(m_hStmt);
    if (m_nRetCode != SQL_SUCCESS) return false;
    ReadColumn(column);
    std::strcpy(out, m_szBuffer);
    if (trim) TrimBlanks(out);
    return true;
}

bool CDbConnection::FetchRow() {
    if (!m_hStmt) return false;
    m_nRetCode = SQLFetch(m_hStmt);
    return m_nRetCode == SQL_SUCCESS;
}

void CDbConnection::GetColumnText(int column, std::string& out, std::size_t size) {
    out.clear();
    m_nIndicator = SQL_NULL_DATA;
    if (!m_hStmt || size < 2) return;
    std::vector<char> buffer(size, '\0');
    SQLRETURN rc = SQLGetData(m_hStmt, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, buffer.data(),
                              static_cast<SQLLEN>(size), &m_nIndicator);
    if (!Succeeded(rc)) m_nIndicator = SQL_NULL_DATA;
    if (m_nIndicator == SQL_NULL_DATA) return;
    buffer[size - 1] = '\0';
    out = buffer.data();
}

bool CDbConnection::GetColumn(int column, char* out, bool trim) {
    ReadColumn(column);
    std::strcpy(out, m_szBuffer);
    if (trim) TrimBlanks(out);
    return out[0] != '\0';
}

bool CDbConnection::EndTransaction(bool commit, bool quiet, const std::string& reason) {
    if (m_nErrors >= kMaxErrors) return false;
    if (!g_Settings.m_bManualCommit) return true;
    if (commit) {
        WriteProtocol("SQL Commit", "N");
    } else if (!quiet) {
        // Without a cache nothing tells whether work is undone: it is taken to be.
        const bool undoes = !m_pCache || m_pCache->m_bWritten;
        const std::string line = undoes && !reason.empty() ? "Rollback: " + reason : std::string("Rollback");
        WriteProtocol(line.c_str(), undoes ? "W" : "N");
    }
    // The environment holds exactly this one connection, so ending the transaction on the
    // connection covers the same work and, unlike the environment, keeps the driver's reason.
    SQLSMALLINT how = commit ? SQL_COMMIT : SQL_ROLLBACK;
    if (m_pCache) m_pCache->m_bWritten = false;
    if (m_hDbc)
        m_nRetCode = SQLEndTran(SQL_HANDLE_DBC, m_hDbc, how);
    else
        m_nRetCode = m_hEnv ? SQLEndTran(SQL_HANDLE_ENV, m_hEnv, how) : SQL_INVALID_HANDLE;
    if (!Succeeded(m_nRetCode)) {
        ReportErrors();
        WriteFailure(commit ? "Commit Error!" : "Rollback Error!", commit ? "E" : "A", m_bDiagnosticTaken);
        if (IsConnectionLost()) NoteLostConnectionLines(m_szDataSource, m_bDiagnosticTaken || !commit ? 'A' : 'E');
        m_nErrors += 1;
        return false;
    }
    return true;
}

bool CDbConnection::BeginAutocommit() {
    if (m_nErrors >= kMaxErrors || !g_Settings.m_bManualCommit || !m_pCache || !m_pCache->m_bValid ||
        m_pCache->m_hDbc != m_hDbc || m_pCache->m_bWritten || m_pCache->m_bAutocommit)
        return false;
    if (!Succeeded(SQLSetConnectAttr(m_hDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0)))
        return false;
    m_pCache->m_bAutocommit = true;
    return true;
}

void CDbConnection::EndAutocommit(bool committed) {
    if (!m_pCache || !m_pCache->m_bAutocommit) return;
    m_pCache->m_bAutocommit = false;
    m_pCache->m_bWritten = false;
    if (committed) WriteProtocol("SQL Commit", "N");
    SQLSetConnectAttr(m_hDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
}

void CDbConnection::ReportRecords(SQLSMALLINT type, SQLHANDLE handle, bool pause) {
    if (!handle) return;
    for (SQLSMALLINT record = 1;; ++record) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLCHAR message[513] = {};
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRec(type, handle, record, state, &native, message, sizeof message, &length);
        if (!Succeeded(rc)) return;
        if (state[0] == '0' && state[1] == '8' && m_hDbc) g_lostDbc = m_hDbc;
        if (!m_bDiagnosticTaken) {
            m_bDiagnosticTaken = true;
            SetLastDiagnostic(std::string("SQLSTATE=") + reinterpret_cast<char*>(state) + ", msg='" +
                              reinterpret_cast<char*>(message) + "'");
        }
        if (m_nErrors < kMaxErrors) {
            // One line, so that the level letter stands before the reason: a long message is
            // cut to the buffer, the driver's line ends become blanks.
            if (std::snprintf(m_szBuffer, sizeof m_szBuffer, "Error: SQLSTATE=%s,Native error=%ld,msg='%s'",
                              reinterpret_cast<char*>(state), static_cast<long>(native),
                              reinterpret_cast<char*>(message)) < 0)
                m_szBuffer[0] = '\0';
            for (char* c = m_szBuffer; *c; ++c)
                if (*c == '\n' || *c == '\r' || *c == '\t') *c = ' ';
            if (m_pRecordSink)
                m_pRecordSink->push_back(m_szBuffer);
            else
                WriteProtocol(m_szBuffer, "A");
            if (pause && m_bDeferPauses)
                ++m_nOwedPauses;
            else if (pause)
                velk::SleepMs(5000);
            m_nErrors += 1;
        } else {
            std::printf("Mehr als %d DSN-Fehler!\n", kMaxErrors);
            std::fflush(stdout);
        }
    }
}

void CDbConnection::ReportErrors() {
    m_bDiagnosticTaken = false;
    // The statement's records, then the connection's and the environment's: a failed
    // commit or rollback leaves its reason there.
    ReportRecords(SQL_HANDLE_STMT, m_hStmt);
    ReportRecords(SQL_HANDLE_DBC, m_hDbc);
    ReportRecords(SQL_HANDLE_ENV, m_hEnv);
}

bool CDbConnection::ExecuteOrDisconnect(const char* sql) {
    if (m_nErrors >= kMaxErrors) return false;
    if (m_bFromCache) ReleaseStatement();
    if (!m_hStmt && m_hDbc) AllocateStatement();
    if (!m_hStmt) {
        Print("*E1\n");
        return false;
    }
    m_nRetCode = SQLExecDirect(m_hStmt, Text(sql ? sql : ""), SQL_NTS);
    if (!Executed(m_nRetCode)) {
        std::printf("ERROR   ODBC command: %s\n", sql ? sql : "");
        std::fflush(stdout);
        DropStatement();
        if (m_bOwnsHandles) Disconnect();
        throw "ODBC Error!";
    }
    return true;
}

void CDbConnection::SkipRows() {
    if (!m_hStmt) return;
    while (SQLFetch(m_hStmt) == SQL_SUCCESS) ReadColumn(1);
}

int ExecuteSql(const char* sql) {
    if (!sql || !*sql) return -1;
    CDbConnection statement;
    statement.OpenStatement();
    if (statement.Execute(sql)) {
        statement.CloseStatement();
        return 0;
    }
    return 2;
}
