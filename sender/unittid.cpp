#include "unittid.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "dbconnection.h"
#include "protocol.h"
#include "repeated_lines.h"
#include "unitbackoff.h"
#include "velk/clock.h"

namespace {

std::string g_strInstance;

// A plain integer that a 64-bit number holds exactly, written without leading zeros.
bool PlainInteger(const std::string& text) {
    std::size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
    const std::size_t digits = text.size() - i;
    if (digits == 0 || digits > 18 || (text[i] == '0' && digits > 1)) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// The condition on talvbuffer's key, its values appended to `params`. snummer is numeric
// there: a plain integer is compared as a number, which the poll's index serves; any other
// value (30 digits, which SQLite keeps as a float and shows rounded, a fraction, a text) is
// compared as the text the database shows for it, the text it was read as, so that a unit
// always matches itself. A part without value matches NULL.
std::string BufferKey(const DbParam& snummer, const DbParam& sdatetime, const DbParam& sstation,
                      std::vector<DbParam>& params) {
    std::string sql;
    if (!snummer)
        sql = "snummer IS NULL";
    else if (PlainInteger(*snummer))
        sql = "snummer = CAST(? AS NUMERIC)";
    else
        sql = "CAST(snummer AS TEXT) = ?";
    if (snummer) params.push_back(snummer);
    sql += sdatetime ? " AND sdatetime = ?" : " AND sdatetime IS NULL";
    if (sdatetime) params.push_back(sdatetime);
    sql += sstation ? " AND sstation = ?" : " AND sstation IS NULL";
    if (sstation) params.push_back(sstation);
    return sql;
}

std::string BufferKey(const CWorkUnit& unit, std::vector<DbParam>& params) {
    return BufferKey(unit.snummer, unit.sdatetime, unit.sstation, params);
}

// talvex_unit_tid holds the key as read, every part a text.
std::vector<DbParam> Key(const CWorkUnit& unit) { return {unit.snummer, unit.sdatetime, unit.sstation}; }
constexpr const char* kKey = "snummer = ? AND sdatetime = ? AND sstation = ?";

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

// The number a one-column query gives; -1 when it fails.
long Count(const std::string& sql, const std::vector<DbParam>& params) {
    CDbConnection statement;
    if (!statement.OpenStatement() || !statement.ExecuteParams(sql.c_str(), params)) return -1;
    char value[CDbConnection::kBufferSize];
    const long n = statement.FetchColumn(1, value, true) ? std::atol(value) : -1;
    statement.CloseStatement();
    return n;
}

}  // namespace

void SetSenderInstance(const std::string& strName) { g_strInstance = strName; }
const std::string& SenderInstance() { return g_strInstance; }

namespace {

// The condition that the unit's pause is not over, with its values appended to `params`: its
// row holds a pause that ends after `now`. A pause that ends further off than the longest one
// (and the clocks' difference) was set by a clock since turned back, and is over.
std::string PauseNotOver(const CWorkUnit& unit, long long now, std::vector<DbParam>& params) {
    for (DbParam& p : Key(unit)) params.push_back(std::move(p));
    params.push_back(std::to_string(now));
    params.push_back(std::to_string(CUnitBackoff::TurnedBackAfter(now)));
    return std::string("EXISTS (SELECT 1 FROM talvex_unit_tid t WHERE t.") + kKey +
           " AND t.due > CAST(? AS NUMERIC) AND t.due <= CAST(? AS NUMERIC))";
}

// A unit's row of talvex_unit_tid as it stands.
struct UnitRow {
    bool exists = false;
    std::string tid;  // empty: none
    int failures = 0;
    long long due = 0;
    std::string lines;  // empty: none, or more than a row holds
    std::string digest;  // empty: not known (a row written before digests were kept)
};

bool ReadRow(const CWorkUnit& unit, UnitRow& row) {
    row = UnitRow{};
    CDbConnection statement;
    if (!statement.OpenStatement() ||
        !statement.ExecuteParams(
            (std::string("SELECT tid, failures, due, lines, digest FROM talvex_unit_tid WHERE ") + kKey).c_str(),
            Key(unit)))
        return false;
    if (statement.FetchRow()) {
        row.exists = true;
        std::string text;
        auto null = [&] { return statement.m_nIndicator == SQL_NULL_DATA; };
        statement.GetColumnText(1, text, CDbConnection::kBufferSize);
        if (!null()) row.tid = text;
        statement.GetColumnText(2, text, CDbConnection::kBufferSize);
        row.failures = UnitMemoryFailures(text, null());
        statement.GetColumnText(3, text, CDbConnection::kBufferSize);
        row.due = UnitMemoryNumber(text, null());
        statement.GetColumnText(4, text, kValueReadBytes);
        const bool bNoLines = null() || statement.m_nIndicator == SQL_NO_TOTAL ||
                              statement.m_nIndicator >= static_cast<SQLLEN>(kValueReadBytes);
        if (!bNoLines) row.lines = text;
        statement.GetColumnText(5, text, CDbConnection::kBufferSize);
        if (!null()) row.digest = text;
    }
    statement.CloseStatement();
    return true;
}

DbParam DigestParam(const CWorkUnit& unit) { return unit.digest.empty() ? DbParam() : DbParam(unit.digest); }

// Whether the row was made for a unit of other type or data than `unit`.
bool MadeForAnother(const CWorkUnit& unit, const UnitRow& row) {
    return row.exists && !unit.digest.empty() && !row.digest.empty() && row.digest != unit.digest;
}

// The row becomes the unit's own: this sender's, no TID (what SAP has under the old one is
// the other unit), no count or pause, and of the lines what a success answers. The
// transaction stays open.
bool RenewRow(CWorkUnit& unit, const UnitRow& row, CUnitMemory& memory) {
    memory = CUnitMemory{};
    memory.renewed = true;
    memory.lines = FormerUnitLines(row.lines);
    unit.tid.clear();
    SQLLEN rows = -1;
    return Exec(std::string("UPDATE talvex_unit_tid SET instance = ?, recorded = ?, tid = NULL, failures = NULL, "
                            "due = NULL, lines = ?, digest = ? WHERE ") +
                    kKey,
                Join({g_strInstance, Now(), memory.lines.empty() ? DbParam() : DbParam(memory.lines), DigestParam(unit)},
                     Key(unit)),
                &rows) &&
           rows == 1;
}

}  // namespace

std::string UnitDigest(const std::string& stype, const std::string& sstring) {
    const std::size_t a = stype.find_first_not_of(' ');
    const std::string type = a == std::string::npos ? std::string() : stype.substr(a, stype.find_last_not_of(' ') - a + 1);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(TextDigest(type + '\0' + sstring)));
    return text;
}

std::string FormerUnitLines(const std::string& exported, char level) {
    CRepeatedLines lines;
    lines.Import("former", exported);
    const char widest = WiderLevel(lines.WidestLevel("former"), level);
    if (!IsProtocolLevel(widest)) return {};
    char text[15];
    FormatTimestamp(text);
    // A topic of its own kind, which no line of the unit repeats.
    return std::string("former ") + widest + " 0000000000000000 0 1 " +
           std::to_string(static_cast<long long>(velk::GetClock().WallNow())) + " " + text;
}

ClaimResult ClaimUnit(CWorkUnit& unit, CUnitMemory* memory, std::string* status) {
    if (g_pDbConnection == nullptr) return ClaimResult::Failed;
    if (memory) *memory = CUnitMemory{};
    // The claim takes the unit only while no other unit that is new, in work or failed has its
    // key: such units could never be told apart (the count is what the update itself sees).
    // A failed unit it takes only once its pause is over, as the row says at this moment: a
    // unit read before another sender failed it waits out the pause that sender set.
    const long long now = velk::GetClock().WallNow();
    std::vector<DbParam> params;
    const std::string key = BufferKey(unit, params);
    // The status the unit was read with first; the other one only where that changed nothing
    // (another sender has tried the unit since), so that the status it is claimed from is known.
    const bool bFailedFirst = status != nullptr && *status == "07";
    SQLLEN rows = 0;
    bool bFromFailed = false;
    for (int step = 0; step < 2 && rows == 0; ++step) {
        bFromFailed = (step == 0) == bFailedFirst;
        std::vector<DbParam> claim = params;
        const std::string condition = bFromFailed ? "sstatus = '07' AND NOT " + PauseNotOver(unit, now, claim)
                                                  : std::string("sstatus = '01'");
        claim.insert(claim.end(), params.begin(), params.end());
        if (!Exec("UPDATE talvbuffer SET sstatus = '02' WHERE " + key + " AND " + condition +
                      " AND (SELECT count(*) FROM talvbuffer WHERE " + key + " AND sstatus IN ('01', '02', '07')) = 1",
                  claim, &rows))
            return RolledBack(ClaimResult::Failed);
    }
    if (rows == 0) {
        const long others = Count("SELECT count(*) FROM talvbuffer WHERE " + key + " AND sstatus IN ('01', '02', '07')",
                                  params);
        if (others < 0) return RolledBack(ClaimResult::Failed);
        long waiting = 0;
        if (others == 1) {
            std::vector<DbParam> failed = params;
            const std::string stillPausing = PauseNotOver(unit, now, failed);
            waiting = Count("SELECT count(*) FROM talvbuffer WHERE " + key + " AND sstatus = '07' AND " + stillPausing,
                            failed);
            if (waiting < 0) return RolledBack(ClaimResult::Failed);
        }
        // Nothing was changed: the reading transaction ends without a rollback's warning.
        if (!End(true)) return RolledBack(ClaimResult::Failed);
        return others > 1 ? ClaimResult::NotUnique : waiting > 0 ? ClaimResult::Pausing : ClaimResult::Taken;
    }
    if (rows != 1) return RolledBack(ClaimResult::NotUnique);
    // The row as it stands now that the unit is held. An update that waited for another
    // sender's failure of the unit saw the unit as that failure left it, but the pause in the
    // row (PostgreSQL's subquery) as it was when the statement began; a new statement sees it.
    UnitRow row;
    if (!ReadRow(unit, row)) return RolledBack(ClaimResult::Failed);
    if (bFromFailed && row.exists && !CUnitBackoff::PauseOver(row.due, now)) {
        // Passed over, as the units the poll did not select: nothing to warn of.
        g_pDbConnection->EndTransaction(false, true);
        return ClaimResult::Pausing;
    }
    if (status != nullptr) *status = bFromFailed ? "07" : "01";
    unit.tid.clear();
    if (!row.exists) {
        // A new row has no TID yet: there is nothing to read back.
        if (!Exec("INSERT INTO talvex_unit_tid (snummer, sdatetime, sstation, tid, instance, recorded, digest) "
                  "VALUES (?, ?, ?, NULL, ?, ?, ?)",
                  Join(Key(unit), {g_strInstance, Now(), DigestParam(unit)})))
            return RolledBack(ClaimResult::Failed);
        return End(true) ? ClaimResult::Claimed : RolledBack(ClaimResult::Failed);
    }
    CUnitMemory kept;
    if (MadeForAnother(unit, row)) {
        // Another unit of the key (deleted since, or this one mended): what SAP has under its
        // TID is that unit, so this one must not go out under it.
        if (!RenewRow(unit, row, kept)) return RolledBack(ClaimResult::Failed);
    } else {
        // A former attempt's TID stays, the claim becomes this sender's; whichever sender
        // failed the unit last, its count and lines go on here.
        if (!Exec(std::string("UPDATE talvex_unit_tid SET instance = ?, recorded = ?, digest = COALESCE(?, digest) "
                              "WHERE ") +
                      kKey,
                  Join({g_strInstance, Now(), DigestParam(unit)}, Key(unit)), &rows))
            return RolledBack(ClaimResult::Failed);
        unit.tid = row.tid;
        kept.failures = row.failures;
        kept.lines = row.lines;
    }
    if (memory) *memory = kept;
    return End(true) ? ClaimResult::Claimed : RolledBack(ClaimResult::Failed);
}

bool RenewUnitRecord(CWorkUnit& unit, CUnitMemory& memory) {
    UnitRow row;
    if (!ReadRow(unit, row)) return RolledBack(false);
    if (!MadeForAnother(unit, row)) return End(true) || RolledBack(false);
    if (!RenewRow(unit, row, memory)) return RolledBack(false);
    return End(true) || RolledBack(false);
}

bool RecordUnitTid(const CWorkUnit& unit, const std::string& strTid) {
    // One statement that commits alone: in autocommit where the connection allows it, which
    // spares PostgreSQL its BEGIN and COMMIT round trips.
    CDbConnection& db = *g_pDbConnection;
    const bool bAuto = db.BeginAutocommit();
    SQLLEN rows = -1;
    const bool bDone = Exec(std::string("UPDATE talvex_unit_tid SET tid = ?, recorded = ? WHERE ") + kKey +
                                " AND instance = ? AND tid IS NULL",
                            Join(Join({strTid, Now()}, Key(unit)), {g_strInstance}), &rows);
    if (bAuto) {
        // A row changed that should not have been (never: the key and the instance pick it) is
        // committed already; a failed statement rolled itself back.
        db.EndAutocommit(bDone);
        return bDone && rows == 1;
    }
    if (!bDone || rows != 1) return RolledBack(false);
    return End(true) || RolledBack(false);
}

namespace {

// 02 -> status, which must change exactly the unit's row; the transaction stays open.
bool LeaveWork(const CWorkUnit& unit, const char* status) {
    std::vector<DbParam> params;
    const std::string key = BufferKey(unit, params);
    SQLLEN rows = -1;
    return Exec(std::string("UPDATE talvbuffer SET sstatus = '") + status + "' WHERE " + key + " AND sstatus = '02'",
                params, &rows) &&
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

namespace {

// A count or time of the unit's memory; none is NULL.
DbParam MemoryNumber(long long n) { return n > 0 ? DbParam(std::to_string(n)) : DbParam(); }

}  // namespace

bool FinishUnitFailed(const CWorkUnit& unit, const CUnitMemory& memory) {
    // Lines that do not fit the column are not kept: they are written once more, not lost.
    const DbParam lines = memory.lines.empty() || memory.lines.size() > kMaxUnitLines ? DbParam() : DbParam(memory.lines);
    if (!LeaveWork(unit, "07") ||
        !Exec(std::string("UPDATE talvex_unit_tid SET failures = CAST(? AS NUMERIC), due = CAST(? AS NUMERIC), "
                          "lines = ? WHERE ") +
                  kKey,
              Join({MemoryNumber(memory.failures), MemoryNumber(memory.due), lines}, Key(unit))))
        return RolledBack(false);
    return End(true) || RolledBack(false);
}

bool CheckUnitMemoryColumns() {
    // A read, which changes nothing and waits for no other sender's write.
    if (Count("SELECT count(failures) + count(due) + count(lines) + count(digest) FROM talvex_unit_tid WHERE 1 = 0", {}) < 0)
        return RolledBack(false);
    return End(true) || RolledBack(false);
}

long CountFailedUnits() {
    const long n = Count("SELECT count(*) FROM talvbuffer WHERE sstatus = '07'", {});
    return End(true) ? n : RolledBack(-1L);
}

long long UnitMemoryNumber(const std::string& text, bool bNull) {
    if (bNull) return 0;
    // PostgreSQL shows numeric as written, SQLite may give a float's text ("5.0").
    std::size_t i = 0;
    long long n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (n > 100000000000000LL) return 0;
        n = n * 10 + (text[i] - '0');
    }
    if (i == 0) return 0;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] == '0'; ++i) {
        }
    }
    return i == text.size() ? n : 0;
}

int UnitMemoryFailures(const std::string& text, bool bNull) {
    // Any count from the cap on is the cap's (unitbackoff.h); this only keeps it an int.
    return static_cast<int>(std::min(UnitMemoryNumber(text, bNull), 1000LL));
}

namespace {

// 02 -> status; the unit's row goes unless it holds a TID that may have reached SAP.
bool LeaveWorkUnsent(const CWorkUnit& unit, const char* status) {
    if (!LeaveWork(unit, status) ||
        !Exec(std::string("DELETE FROM talvex_unit_tid WHERE ") + kKey + " AND tid IS NULL", Key(unit)))
        return RolledBack(false);
    return End(true) || RolledBack(false);
}

}  // namespace

bool FinishUnitNew(const CWorkUnit& unit) { return LeaveWorkUnsent(unit, "01"); }

bool FinishUnitRefused(const CWorkUnit& unit) { return LeaveWorkUnsent(unit, "55"); }

long RefuseUnits(const DbParam& snummer, const DbParam& sdatetime, const DbParam& sstation) {
    std::vector<DbParam> params;
    const std::string key = BufferKey(snummer, sdatetime, sstation, params);
    SQLLEN rows = -1;
    if (!Exec("UPDATE talvbuffer SET sstatus = '55' WHERE " + key + " AND (sstatus = '01' OR sstatus = '07')", params,
              &rows))
        return RolledBack(-1L);
    return End(true) ? static_cast<long>(rows) : RolledBack(-1L);
}

std::string LongKeyCondition() {
    const std::string limit = std::to_string(kMaxKeyValue);
    return "(length(CAST(snummer AS TEXT)) > " + limit + " OR length(sdatetime) > " + limit + " OR length(sstation) > " +
           limit + ")";
}

long RefuseUnitsWithLongKeys() {
    SQLLEN rows = -1;
    if (!Exec("UPDATE talvbuffer SET sstatus = '55' WHERE (sstatus = '01' OR sstatus = '07') AND " + LongKeyCondition(),
              {}, &rows))
        return RolledBack(-1L);
    return End(true) ? static_cast<long>(rows) : RolledBack(-1L);
}

bool ReadClaimedUnits(std::vector<CClaimedUnit>& units, int& unclaimed) {
    units.clear();
    unclaimed = 0;
    CDbConnection statement;
    if (!statement.OpenStatement() ||
        !statement.ExecuteParams(
            "SELECT b.stype, b.snummer, b.sdatetime, b.sstring, b.sstation, t.tid, t.failures, t.lines, t.digest FROM "
            "talvbuffer b, "
            "talvex_unit_tid t "
            "WHERE b.sstatus = '02' AND t.snummer = CAST(b.snummer AS TEXT) AND t.sdatetime = b.sdatetime AND "
            "t.sstation = b.sstation AND t.instance = ? ORDER BY b.sdatetime, b.snummer",
            {g_strInstance}))
        return false;
    char value[CDbConnection::kBufferSize];
    while (statement.FetchRow()) {
        CClaimedUnit u;
        auto next = [&](int column) {
            std::string text;
            statement.GetColumnText(column, text, kValueReadBytes);
            return text;
        };
        u.stype = next(1);
        const std::size_t first = u.stype.find_first_not_of(' ');
        u.stype = first == std::string::npos ? std::string()
                                             : u.stype.substr(first, u.stype.find_last_not_of(' ') - first + 1);
        u.unit.snummer = next(2);
        u.unit.sdatetime = next(3);
        u.sstring = next(4);
        u.unit.sstation = next(5);
        u.unit.tid = next(6);
        const std::string failures = next(7);
        u.memory.failures = UnitMemoryFailures(failures, statement.m_nIndicator == SQL_NULL_DATA);
        u.memory.lines = next(8);
        const std::string digest = next(9);
        u.unit.digest = UnitDigest(u.stype, u.sstring);
        u.stale = statement.m_nIndicator != SQL_NULL_DATA && digest != u.unit.digest;
        units.push_back(std::move(u));
    }
    statement.CloseStatement();
    if (!statement.OpenStatement() ||
        !statement.Execute("SELECT count(*) FROM talvbuffer b WHERE b.sstatus = '02' AND NOT EXISTS (SELECT 1 FROM "
                           "talvex_unit_tid t WHERE t.snummer = CAST(b.snummer AS TEXT) AND t.sdatetime = "
                           "b.sdatetime AND t.sstation = b.sstation)"))
        return false;
    if (statement.FetchColumn(1, value, true)) unclaimed = std::atoi(value);
    statement.CloseStatement();
    return End(true);
}
