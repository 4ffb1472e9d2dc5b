#include "unittid.h"

#include <cstdlib>

#include "dbconnection.h"
#include "protocol.h"

namespace {

std::string g_strInstance;

// The unit's key as bound parameters; snummer is numeric in the table, so it is cast there.
std::vector<DbParam> Key(const CWorkUnit& unit) { return {unit.snummer, unit.sdatetime, unit.sstation}; }
constexpr const char* kKey = "snummer = CAST(? AS NUMERIC) AND sdatetime = ? AND sstation = ?";

std::string Now() {
    char text[15];
    FormatTimestamp(text);
    return text;
}

std::vector<DbParam> Join(std::vector<DbParam> a, const std::vector<DbParam>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One statement on the process-wide connection (its own statement handle), so that the
// steps of a claim share its transaction also where statement objects connect on their own.
bool Exec(const std::string& sql, const std::vector<DbParam>& params, SQLLEN* pRows = nullptr) {
    CDbConnection& db = *g_pDbConnection;
    if (!db.ExecuteParams(sql.c_str(), params)) return false;
    if (pRows) *pRows = db.RowCount();
    return true;
}

bool End(bool commit) { return g_pDbConnection->EndTransaction(commit); }

template <class Result>
Result RolledBack(Result result) {
    End(false);
    return result;
}

}  // namespace

void SetSenderInstance(const std::string& strName) { g_strInstance = strName; }
const std::string& SenderInstance() { return g_strInstance; }

ClaimResult ClaimUnit(CWorkUnit& unit) {
    if (g_pDbConnection == nullptr) return ClaimResult::Failed;
    SQLLEN rows = -1;
    if (!Exec(std::string("UPDATE talvbuffer SET sstatus = '02' WHERE ") + kKey + " AND (sstatus = '01' OR sstatus = '07')",
              Key(unit), &rows))
        return RolledBack(ClaimResult::Failed);
    if (rows == 0) return RolledBack(ClaimResult::Taken);
    if (rows != 1) {
        WriteProtocol("The work unit's key is not unique in talvbuffer: it is not sent", "E");
        return RolledBack(ClaimResult::Taken);
    }
    // The unit's row: a former attempt's TID stays, the claim becomes this sender's.
    if (!Exec(std::string("UPDATE talvex_unit_tid SET instance = ?, recorded = ? WHERE ") + kKey,
              Join({g_strInstance, Now()}, Key(unit)), &rows))
        return RolledBack(ClaimResult::Failed);
    if (rows == 0 &&
        !Exec("INSERT INTO talvex_unit_tid (snummer, sdatetime, sstation, tid, instance, recorded) "
              "VALUES (CAST(? AS NUMERIC), ?, ?, NULL, ?, ?)",
              Join(Key(unit), {g_strInstance, Now()})))
        return RolledBack(ClaimResult::Failed);
    CDbConnection statement;
    if (!statement.OpenStatement() ||
        !statement.ExecuteParams((std::string("SELECT tid FROM talvex_unit_tid WHERE ") + kKey).c_str(), Key(unit)))
        return RolledBack(ClaimResult::Failed);
    char tid[CDbConnection::kBufferSize];
    unit.tid.clear();
    if (statement.FetchColumn(1, tid, true) && statement.m_nIndicator != SQL_NULL_DATA) unit.tid = tid;
    statement.CloseStatement();
    return End(true) ? ClaimResult::Claimed : RolledBack(ClaimResult::Failed);
}

bool RecordUnitTid(const CWorkUnit& unit, const std::string& strTid) {
    SQLLEN rows = -1;
    if (!Exec(std::string("UPDATE talvex_unit_tid SET tid = ?, recorded = ? WHERE ") + kKey +
                  " AND instance = ? AND tid IS NULL",
              Join(Join({strTid, Now()}, Key(unit)), {g_strInstance}), &rows) ||
        rows != 1)
        return RolledBack(false);
    return End(true) || RolledBack(false);
}

namespace {

// 02 -> status, which must change exactly the unit's row; the transaction stays open.
bool LeaveWork(const CWorkUnit& unit, const char* status) {
    SQLLEN rows = -1;
    return Exec(std::string("UPDATE talvbuffer SET sstatus = '") + status + "' WHERE " + kKey + " AND sstatus = '02'",
                Key(unit), &rows) &&
           rows == 1;
}

}  // namespace

bool FinishUnitSent(const CWorkUnit& unit) {
    // The row goes first: in autocommit a crash in between leaves the unit at 02 without a
    // row, never a sent unit whose TID a later unit of the same key would take over.
    if (!Exec(std::string("DELETE FROM talvex_unit_tid WHERE ") + kKey, Key(unit)) || !LeaveWork(unit, "03"))
        return RolledBack(false);
    return End(true) || RolledBack(false);
}

bool FinishUnitFailed(const CWorkUnit& unit) {
    if (!LeaveWork(unit, "07")) return RolledBack(false);
    return End(true) || RolledBack(false);
}

bool FinishUnitNew(const CWorkUnit& unit) {
    if (!LeaveWork(unit, "01") ||
        !Exec(std::string("DELETE FROM talvex_unit_tid WHERE ") + kKey + " AND tid IS NULL", Key(unit)))
        return RolledBack(false);
    return End(true) || RolledBack(false);
}

bool ReadClaimedUnits(std::vector<CClaimedUnit>& units, int& unclaimed) {
    units.clear();
    unclaimed = 0;
    CDbConnection statement;
    if (!statement.OpenStatement() ||
        !statement.ExecuteParams(
            "SELECT b.stype, b.snummer, b.sdatetime, b.sstring, b.sstation, t.tid FROM talvbuffer b, talvex_unit_tid t "
            "WHERE b.sstatus = '02' AND t.snummer = b.snummer AND t.sdatetime = b.sdatetime AND "
            "t.sstation = b.sstation AND t.instance = ? ORDER BY b.sdatetime, b.snummer",
            {g_strInstance}))
        return false;
    char value[CDbConnection::kBufferSize];
    while (statement.FetchColumn(1, value, true)) {
        CClaimedUnit u;
        u.stype = value;
        auto next = [&](int column) {
            statement.GetColumn(column, value, false);
            return statement.m_nIndicator == SQL_NULL_DATA ? std::string() : std::string(value);
        };
        u.unit.snummer = next(2);
        u.unit.sdatetime = next(3);
        u.sstring = next(4);
        u.unit.sstation = next(5);
        u.unit.tid = next(6);
        units.push_back(std::move(u));
    }
    statement.CloseStatement();
    if (!statement.OpenStatement() ||
        !statement.Execute("SELECT count(*) FROM talvbuffer b WHERE b.sstatus = '02' AND NOT EXISTS (SELECT 1 FROM "
                           "talvex_unit_tid t WHERE t.snummer = b.snummer AND t.sdatetime = b.sdatetime AND "
                           "t.sstation = b.sstation)"))
        return false;
    if (statement.FetchColumn(1, value, true)) unclaimed = std::atoi(value);
    statement.CloseStatement();
    return End(true);
}
