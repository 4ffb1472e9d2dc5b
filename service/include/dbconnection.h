#pragma once
// The database layer of both services: a thin owner of ODBC handles. One object is the
// process-wide connection (g_pDbConnection); every statement runs on a short-lived
// object that borrows its environment and connection and owns one statement handle.
#include <sql.h>
#include <sqlext.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// How a failed statement is reported: the converter throws the text "ODBC Error!", the
// sender gets false. Chosen once by each program.
enum class DbFailureMode { Throw, ReturnFalse };

// A bound parameter: text, or SQL NULL.
using DbParam = std::optional<std::string>;

class CDbConnection {
public:
    static constexpr int kMaxErrors = 100;
    static constexpr int kBufferSize = 260;

    static void SetFailureMode(DbFailureMode mode);
    static DbFailureMode FailureMode();

    // Copies DSN, user and password from g_Settings; allocates nothing.
    CDbConnection();
    // Releases whatever handles this object still owns.
    ~CDbConnection();
    CDbConnection(const CDbConnection&) = delete;
    CDbConnection& operator=(const CDbConnection&) = delete;

    bool Connect();
    // Rolls back an open manual-commit transaction, drops the prepared statements, disconnects
    // and frees the handles this object owns; borrowed handles are only forgotten.
    void Disconnect();
    // Borrows the process-wide connection (and its prepared statements); the statement handle
    // is allocated by the first statement.
    bool OpenStatement();
    void CloseStatement();
    bool Execute(const char* sql);
    // Runs a statement whose values travel as bound parameters (one '?' each); the
    // number of rows changed is then in RowCount(). On the process-wide connection, and on
    // statement objects that borrow it, the statement stays prepared for the next execution of
    // the same text until the connection is disconnected or lost; a statement that fails is
    // dropped, never kept.
    bool ExecuteParams(const char* sql, const std::vector<DbParam>& params);
    // How many prepared statements the connection keeps for reuse now (those in use by a
    // statement object not counted); 0 for a connection without a cache.
    std::size_t CachedStatementCount() const;
    SQLLEN RowCount() const { return m_nRowCount; }
    // `out` holds 260 characters.
    bool FetchColumn(int column, char* out, bool trim = true);
    bool GetColumn(int column, char* out, bool trim = true);
    // The next row, no column read; false at the end or on a failure.
    bool FetchRow();
    // A column of the current row as stored (NULL as empty), through a buffer of `size` bytes:
    // m_nIndicator then tells NULL, and a value longer than the buffer (SQL_NO_TOTAL or at
    // least `size`), which `out` holds cut.
    void GetColumnText(int column, std::string& out, std::size_t size);
    // `quiet` leaves out the "Rollback" line, for a rollback whose failure repeats one that
    // was said already (repeated_lines.h). A rollback that undoes written work is a warning
    // with `reason` ("Rollback: <reason>"); one with nothing to undo (a pass end, a stop, a
    // failed statement that rolled back already) is a detail line (N).
    bool EndTransaction(bool commit, bool quiet = false, const std::string& reason = {});
    // Runs the statements that follow in autocommit, each a transaction of its own, so that a
    // single statement needs no COMMIT of its own. Only on a connected process-wide object in
    // manual-commit mode whose transaction has written nothing (switching autocommit on
    // commits what is open, which is then at most what was read); false, and nothing
    // changed, otherwise.
    bool BeginAutocommit();
    // Back to manual commit after BeginAutocommit; with `committed`, writes the "SQL Commit"
    // line of the commits that autocommit made (a failed statement rolled itself back).
    void EndAutocommit(bool committed = true);
    // True when the database connection this object has or borrows is gone: a statement or
    // an end of a transaction failed with SQLSTATE class 08, or the driver says the
    // connection is dead. Only a new Connect mends it.
    bool IsConnectionLost() const;
    // After a failed Connect: true when the failure lies in the configuration (a data source
    // or driver that does not exist, a login the database refuses), which waiting does not
    // mend; false when the database could not be reached (it may come back).
    bool ConnectFailedForConfiguration() const { return m_bConfigurationError; }
    void ReportErrors();
    bool ExecuteOrDisconnect(const char* sql);
    void SkipRows();

    SQLRETURN m_nRetCode = SQL_SUCCESS;
    SQLHENV m_hEnv = SQL_NULL_HENV;
    SQLHDBC m_hDbc = SQL_NULL_HDBC;
    SQLHSTMT m_hStmt = SQL_NULL_HSTMT;
    char m_szBuffer[kBufferSize] = {};
    SQLLEN m_nIndicator = 0;
    std::string m_szDataSource;
    std::string m_szUser;
    std::string m_szPassword;
    int m_nErrors = 0;

private:
    bool ConnectOwn(bool statementObject);
    // On PostgreSQL: the session reads '...' by the SQL standard, so a backslash in a quoted
    // value is data whatever the server's or role's setting. False when it cannot be set.
    bool SetStandardStrings();
    struct StatementCache;
    // PostgreSQL: what its driver rolls back after a failed statement, by the DSN's or the
    // driver's Protocol option (7.4-2 unless it says -1 or -0); 2 for other databases.
    int RollbackLevel();
    bool AllocateStatement();
    bool PrepareCached(const char* sql);
    bool BindAndExecute(const std::vector<DbParam>& params, std::vector<SQLLEN>& indicators);
    // The statement failed because its prepared plan is stale (SQLSTATE 0A000), or because a
    // column changed its type since the statement was prepared (42804).
    bool IsStalePlan() const;
    // Frees the statement handle; one taken from the cache is not given back.
    void DropStatement();
    // Done with the statement: one taken from the cache goes back to it, an own one is freed.
    void ReleaseStatement();
    // The cache of the connection this object has or borrows, when it may be used now.
    StatementCache* UsableCache();
    // Logs the statement and makes sure a statement handle exists; false when none can be had.
    bool BeginStatement(const char* sql);
    bool StatementFailed(const char* sql);
    // After a failed connect: whether the first record of the connection handle names a
    // configuration error (see ConnectFailedForConfiguration).
    bool IsConfigurationFailureOfConnect() const;
    // Why SQLite could not open the data source's file, where its folder is missing (no
    // restart makes it); empty for any other failure.
    std::string SqliteFileProblem() const;
    bool Finish(const char* sql);
    void ReadColumn(int column);
    // Writes the handle's diagnostic records, each followed by a five-second pause unless
    // `pause` is false.
    void ReportRecords(SQLSMALLINT type, SQLHANDLE handle, bool pause = true);
    // Set while a failure's records are gathered to be written once (ReportRecords).
    std::vector<std::string>* m_pRecordSink = nullptr;

    bool m_bOwnsHandles = false;  // env and dbc allocated by this object
    bool m_bConnected = false;
    bool m_bDiagnosticTaken = false;  // the failure being reported has set the last diagnostic
    bool m_bConfigurationError = false;  // the last Connect failed for the configuration
    // The diagnostic records ReportRecords wrote since this was last reset: each is paid for
    // with a pause once the failed work is rolled back.
    int m_nOwedPauses = 0;
    bool m_bDeferPauses = false;
    SQLLEN m_nRowCount = -1;
    // The prepared statements of the connection, by SQL text: made by Connect of the
    // process-wide object and shared with the statement objects that borrow its connection.
    std::shared_ptr<StatementCache> m_pCache;
    // Set while m_hStmt was taken from m_pCache (for the SQL text m_strCachedSql).
    bool m_bFromCache = false;
    std::string m_strCachedSql;
};

extern CDbConnection* g_pDbConnection;

// The first diagnostic record of the last failure the database layer reported, as
// "SQLSTATE=..., msg='...'" on one line; empty before any.
std::string LastDatabaseDiagnostic();
// Forgets the connect and statement failures held to be counted instead of written again, and
// the lines written of lost connections: for a worker's start, or a test that starts afresh in
// the same process.
void ForgetRepeatedDatabaseFailures();
// `text` with the last diagnostic appended when it is the database layer's "ODBC Error!".
std::string DescribeDatabaseError(const char* text);

// An end on a database outage, answered by the next start (outage_record.h). The worker of
// the service that reads registry key `key` names it at its start: its record in the working
// directory is then read, and what it holds waits for the answer.
void WatchDatabaseOutageRecord(const std::string& key);
// The worker ends on an outage of its database (g_Settings' DSN) after its E line: the record
// keeps it, at the widest level the outage was written at (the end line's E, the driver's A
// lines of a connect that failed or of a statement or transaction end that found the connection
// lost), widened by what the record held.
void RecordDatabaseOutageEnd();
// The worker is connected and has read its settings (DEBUGLEVEL and PROTFILE): "Database <dsn>
// is connected again" wherever the recorded outage was written, once, and the record goes.
// A record of another DSN goes without a line. A connect that follows failed connects of this
// process answers both at once (Connect).
void AnswerDatabaseOutageRecord();

// The bytes of a data source name that the ODBC driver manager takes: SQLConnect refuses a
// longer one (HY090, "Invalid string or buffer length"), whatever odbc.ini defines.
constexpr std::size_t kMaxDataSourceNameBytes = SQL_MAX_DSN_LENGTH;
// Why `dsn` can never be connected, naming it (ShownDataSource) and the limit; empty when it
// may be. Connect refuses such a name as a configuration error without trying it.
std::string UnusableDataSourceName(const std::string& dsn);
// `dsn` as it may be shown: a connect string given as DSN shows ******** for the value of
// each item whose key holds PWD or PASSW.
std::string ShownDataSource(const std::string& dsn);

// Runs one statement on a temporary statement object: -1 for an empty text, 0 executed,
// 2 refused.
int ExecuteSql(const char* sql);

// Reads the value of `key` from the key/value table `table` into `dest`, which holds
// (destSize - 1) / 4 characters of UTF-8 (SettingBytes). False when there is no row, the
// statement failed or the value is longer than `dest` holds (refused as StoreSetting does,
// never cut); `dest` is then unchanged.
bool ReadSetting(const char* key, char* dest, size_t destSize, const char* table);
template <size_t N>
bool ReadSetting(const char* key, char (&dest)[N], const char* table) {
    return ReadSetting(key, dest, N, table);
}
// Whether the last ReadSetting on this thread failed to read (its statement failed, the
// connection lost, say) rather than finding no row: the setting is then not missing, and no
// default takes its place.
bool SettingReadFailed();
