// One poll of the buffer table: new units (01) before failed ones (07) whose pause is over, read
// in batches of a bounded size, each claimed, built, sent and given its final status; first the
// units this sender had in work when it stopped or when its last pass failed.
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dbconnection.h"
#include "protocol.h"
#include "sender.h"
#include "service_shell.h"
#include "settings.h"
#include "unitbackoff.h"
#include "unitlines.h"
#include "unittid.h"
#include "velk/clock.h"
#include "velk/rfc/codepage.h"

int g_nUnitCount = 0;

namespace {

// The driver's reason of the statement that just failed, for the line that says what failed.
std::string DatabaseReason() {
    const std::string diagnostic = LastDatabaseDiagnostic();
    return diagnostic.empty() ? std::string() : " (" + diagnostic + ")";
}

// The E line of a buffer that cannot be read, with the driver's reason.
void BufferProblem() {
    const std::string line = "Problem reading puffer table" + DatabaseReason();
    WriteProtocol(line.c_str(), "E");
}

// Units left in work by a stop or by a failed pass are taken up before the next poll.
bool g_bClaimedUnitsResumed = false;
std::string g_strPassFailure;
// When the poll began, seconds since 1970: it passes over the units whose pauses were not
// over then.
long long g_pollStart = 0;

// A stop request is seen between units, so that a pass over a large backlog ends within a
// second of it, long before the service manager would kill the process; the units not yet
// taken up keep their status for the next start.
bool Stopping() { return g_hStopEvent->IsSet(); }

// A unit whose cause is gone leaves nothing behind.
void ForgetUnit(const std::string& subject) { g_UnitLines.Forget(subject); }

// Rows read at a time: a poll's memory stays the same whatever the backlog.
constexpr int kBatchRows = 500;
int g_nBatchRows = kBatchRows;
// Longest type and data the sender takes, in characters.
constexpr std::size_t kMaxValue = 255;

// A value of talvbuffer as stored: NULL apart from the empty text, nothing trimmed.
struct BufferValue {
    std::string text;
    bool bNull = true;
    bool bCut = false;  // longer than the read buffer
    // The value without outer blanks, as the protocol shows it.
    std::string Trimmed() const {
        const std::size_t a = text.find_first_not_of(' ');
        return a == std::string::npos ? std::string() : text.substr(a, text.find_last_not_of(' ') - a + 1);
    }
    bool Missing() const { return bNull || Trimmed().empty(); }
    bool Longer(std::size_t limit) const { return bCut || velk::rfc::Utf8Length(text) > limit; }
    DbParam Param() const { return bNull ? DbParam() : DbParam(text); }
    std::string Shown() const { return bNull ? "NULL" : Trimmed(); }
};

struct BufferRow {
    BufferValue stype, sstatus, snummer, sdatetime, sstring, sstation;
    // What the unit's row of talvex_unit_tid keeps of its former attempts, and the digest of
    // the unit the row was made for (empty: none, or not known).
    CUnitMemory memory;
    std::string recordDigest;
};

// The next batch of the units to take up, in the poll's order: the new ones and the failed ones
// whose pause is over (a unit's pause is kept with its row, and every sender keeps to it). A
// pause that ends further off than the longest one and the senders' clock difference
// (unitbackoff.h) was set by a clock since turned back, and is over. `skip` passes over the
// units this poll has left where they were (no structure rows), which come first: every other
// unit it took up has left the selection (sent, refused, in work with another sender, or
// failed and pausing).
bool ReadBuffer(std::vector<BufferRow>& rows, long skip) {
    rows.clear();
    CDbConnection statement;
    statement.OpenStatement();
    const std::string sql =
        "SELECT b.stype, b.sstatus, b.snummer, b.sdatetime, b.sstring, b.sstation, t.failures, t.due, t.lines, "
        "t.digest "
        "FROM talvbuffer b LEFT JOIN talvex_unit_tid t ON t.snummer = CAST(b.snummer AS TEXT) AND "
        "t.sdatetime = b.sdatetime AND t.sstation = b.sstation WHERE b.sstatus = '01' OR (b.sstatus = '07' AND "
        "(t.due IS NULL OR t.due <= CAST(? AS NUMERIC) OR t.due > CAST(? AS NUMERIC))) ORDER BY b.sstatus, "
        "b.sdatetime, b.snummer, b.sstation LIMIT " +
        std::to_string(g_nBatchRows) + " OFFSET " + std::to_string(skip);
    if (!statement.ExecuteParams(sql.c_str(), {std::to_string(g_pollStart),
                                               std::to_string(CUnitBackoff::TurnedBackAfter(g_pollStart))})) {
        BufferProblem();
        statement.CloseStatement();
        return false;
    }
    // Through a buffer of 255 characters of UTF-8, so that a value is cut only where it is
    // longer than 255 characters in any case.
    auto take = [&](int column, BufferValue& v) {
        statement.GetColumnText(column, v.text, kValueReadBytes);
        v.bNull = statement.m_nIndicator == SQL_NULL_DATA;
        v.bCut = !v.bNull && (statement.m_nIndicator == SQL_NO_TOTAL ||
                              statement.m_nIndicator >= static_cast<SQLLEN>(kValueReadBytes));
    };
    // The batch is read whole before the first unit changes the table the cursor reads.
    while (statement.FetchRow()) {
        BufferRow row;
        BufferValue* columns[] = {&row.stype, &row.sstatus, &row.snummer, &row.sdatetime, &row.sstring, &row.sstation};
        for (int c = 0; c < 6; ++c) take(c + 1, *columns[c]);
        BufferValue failures, due, lines, digest;
        BufferValue* memory[] = {&failures, &due, &lines, &digest};
        for (int c = 0; c < 4; ++c) take(c + 7, *memory[c]);
        if (!digest.bNull) row.recordDigest = digest.text;
        row.memory.failures = UnitMemoryFailures(failures.text, failures.bNull);
        row.memory.due = UnitMemoryNumber(due.text, due.bNull);
        row.memory.lines = lines.bNull || lines.bCut ? std::string() : lines.text;
        rows.push_back(std::move(row));
    }
    statement.CloseStatement();
    // A reading transaction left open would hide units that producers add meanwhile.
    g_pDbConnection->EndTransaction(true);
    return true;
}

// The number of new and failed units; -1 when the table cannot be read.
long CountPending() {
    CDbConnection statement;
    statement.OpenStatement();
    char value[CDbConnection::kBufferSize];
    long n = -1;
    if (statement.Execute("SELECT count(*) FROM talvbuffer WHERE sstatus = '01' OR sstatus = '07'") &&
        statement.FetchColumn(1, value, true))
        n = std::atol(value);
    statement.CloseStatement();
    g_pDbConnection->EndTransaction(true);
    return n;
}

// The new and failed units whose key is too long to be recorded, but for `row`: the first of
// them in `others`, how many more in `more`.
bool ReadLongKeyUnits(const BufferRow& row, std::vector<BufferRow>& others, long& more) {
    others.clear();
    more = 0;
    CDbConnection statement;
    statement.OpenStatement();
    if (!statement.Execute(("SELECT stype, snummer, sdatetime, sstation FROM talvbuffer WHERE (sstatus = '01' OR "
                            "sstatus = '07') AND " +
                            LongKeyCondition() + " ORDER BY sstatus, sdatetime, snummer, sstation")
                               .c_str())) {
        statement.CloseStatement();
        return false;
    }
    bool bSelf = false;
    while (statement.FetchRow()) {
        BufferRow other;
        BufferValue* columns[] = {&other.stype, &other.snummer, &other.sdatetime, &other.sstation};
        for (int c = 0; c < 4; ++c) {
            statement.GetColumnText(c + 1, columns[c]->text, kValueReadBytes);
            columns[c]->bNull = statement.m_nIndicator == SQL_NULL_DATA;
        }
        if (!bSelf && other.stype.text == row.stype.text && other.snummer.text == row.snummer.text &&
            other.sdatetime.text == row.sdatetime.text && other.sstation.text == row.sstation.text) {
            bSelf = true;
            continue;
        }
        // Each is named, up to a batch; the rest are counted.
        if (others.size() < static_cast<std::size_t>(kBatchRows))
            others.push_back(std::move(other));
        else
            ++more;
    }
    statement.CloseStatement();
    g_pDbConnection->EndTransaction(true);
    return true;
}

// How a unit taken up ends for the poll. Stays: it is still among the selected units, at its
// place (no structure rows). Done: it has left them, also when it failed for itself (its pause).
enum class UnitEnd { Done, Stays, PassFails };

UnitEnd PassFails(std::string reason) {
    g_strPassFailure = std::move(reason);
    return UnitEnd::PassFails;
}

// "Work unit 5 (type ORD, station NORTH, date 20080302140000)": the unit and its whole key.
std::string Describe(const BufferValue& number, const BufferValue& type, const BufferValue& station,
                     const BufferValue& datetime) {
    return "Work unit " + number.Shown() + " (type " + type.Shown() + ", station " + station.Shown() + ", date " +
           datetime.Shown() + ")";
}
std::string Describe(const BufferRow& row) { return Describe(row.snummer, row.stype, row.sstation, row.sdatetime); }

// The unit's memory from its row, for its attempt, unless this sender holds lines of the unit
// itself (it keeps them while the row cannot be written): whichever sender wrote the lines,
// they are not written again, only counted, so a unit that passes between senders is said
// once per reason.
void Recall(const std::string& subject, const CUnitMemory& memory) {
    if (!memory.lines.empty() && !g_UnitLines.Holds(subject)) g_UnitLines.Import(subject, memory.lines);
}

// A unit whose row was made for another unit of its key (renewed by its claim): of what was
// said under the key, by its row or by this sender, only what a success answers stays, so that
// the unit's own lines are said afresh.
void RecallRenewed(const std::string& subject, const CUnitMemory& memory) {
    g_UnitLines.Import(subject, FormerUnitLines(memory.lines, g_UnitLines.WidestLevel(subject)));
}

// Said once, when the row is renewed.
void SayRenewed(const std::string& description) {
    WriteProtocol((description +
                   ": its type or data differ from the unit its record in talvex_unit_tid was made for; it is sent "
                   "under a TID of its own")
                      .c_str(),
                  "W");
}

// A claimed unit is sent and gets its end. `status` is the one it had before its claim: 01, 07,
// or 02 for a unit this sender had in work; `memory` what its row kept of former attempts.
UnitEnd SendClaimed(CWorkUnit& unit, const std::string& status, const std::string& type, const std::string& data,
                    const std::string& number, const std::string& station, const std::string& description,
                    CUnitMemory memory) {
    const std::string subject = UnitSubject(unit.snummer, unit.sdatetime, unit.sstation);
    const int result = BuildAndSendIDoc(type, data, number, station, &unit);
    if (result == UNIT_SENT) {
        if (!FinishUnitSent(unit)) {
            g_UnitLines.Line(subject, "status",
                             "Work unit " + number + " was sent but its status 03 could not be recorded" + DatabaseReason(),
                             "E");
            return PassFails("the status 03 of work unit " + number + " could not be recorded");
        }
        // Wherever a failure of the unit was written, so is its end: the protocol's last word on
        // it is never a problem that is over.
        const char said[2] = {g_UnitLines.WidestLevel(subject), '\0'};
        WriteProtocolAnswer(("Finished work unit " + number).c_str(), "I", said);
        ForgetUnit(subject);
        return UnitEnd::Done;
    }
    if (result == UNIT_NO_STRUCTURE) {
        if (!FinishUnitNew(unit)) {
            g_UnitLines.Line(subject, "status", "Status 01 of work unit " + number + " could not be recorded" + DatabaseReason(),
                             "E");
            return PassFails("the status 01 of work unit " + number + " could not be recorded");
        }
        return UnitEnd::Stays;
    }
    if (result == UNIT_REFUSED || result == UNIT_NOT_SENDABLE) {
        if (!FinishUnitRefused(unit)) {
            g_UnitLines.Line(subject, "status", "Status 55 of work unit " + number + " could not be recorded" + DatabaseReason(),
                             "E");
            return PassFails("the status 55 of work unit " + number + " could not be recorded");
        }
        const std::string why =
            result == UNIT_REFUSED ? "its type " + type + " has no row in talvburtype" : LastUnitRefusal();
        WriteProtocol((description + ": " + why + "; it is not sent (status 55)").c_str(), "E");
        ForgetUnit(subject);
        return UnitEnd::Done;
    }
    const std::string why = LastUnitFailure().empty() ? std::string() : ": " + LastUnitFailure();
    // A failed unit's lines are kept with its row (and no longer here) once that is written;
    // its pause only when it failed for itself.
    memory.lines = g_UnitLines.Export(subject);
    memory.due = 0;
    if (LastUnitFailureSapNotReached()) {
        // Neither the unit nor the logon reached SAP: the unit is left as it was (one in work
        // stays with this sender, which takes it up again).
        const bool bLeft =
            status == "01" ? FinishUnitNew(unit) : status == "07" ? FinishUnitFailed(unit, memory) : true;
        if (!bLeft)
            g_UnitLines.Line(subject, "status", "Status " + status + " of work unit " + number +
                                                    " could not be recorded" + DatabaseReason(),
                             "E");
        else if (g_UnitLines.LastSaid(subject, "failure"))
            WriteProtocol(("Work unit " + number + " was not sent, it stays " + status + why).c_str(), "W");
        if (bLeft && status == "07") g_UnitLines.Forget(subject);
        return PassFails("work unit " + number + " was not sent" + why);
    }
    // A unit that fails for itself (its structure, its data, SAP refused its call) holds back
    // no other: the poll goes on. SAP or the database gone ends it.
    const bool bOwnFailure = !LastUnitFailureOutsideUnit() && !g_pDbConnection->IsConnectionLost();
    if (bOwnFailure) {
        // Its next attempt waits out its pause, which grows with its failures.
        const CUnitBackoff::Next next = CUnitBackoff::Failed(memory.failures);
        memory.failures = next.failures;
        memory.due = velk::GetClock().WallNow() + next.pause.count();
    }
    const bool bRecorded = FinishUnitFailed(unit, memory);
    if (!bRecorded)
        g_UnitLines.Line(subject, "status", "Status 07 of work unit " + number + " could not be recorded" + DatabaseReason(),
                         "E");
    // A failure repeated on every poll was not written again, and neither is its end.
    if (g_UnitLines.LastSaid(subject, "failure"))
        WriteProtocol(("Problem with work unit " + number + why).c_str(), "W");
    if (bRecorded) g_UnitLines.Forget(subject);
    if (bRecorded && bOwnFailure) {
        if (g_strPassFailure.empty()) g_strPassFailure = "work unit " + number + " failed" + why;
        return UnitEnd::Done;
    }
    return PassFails("work unit " + number + " failed" + why);
}

// Units left in work (02) by this sender, when it stopped or when a pass failed: sent
// again, under the TID they were recorded with, or as new ones when none was recorded (they
// never reached SAP).
bool ResumeClaimedUnits() {
    std::vector<CClaimedUnit> units;
    int unclaimed = 0;
    if (!ReadClaimedUnits(units, unclaimed)) {
        BufferProblem();
        g_strPassFailure = "the units in work could not be read";
        return false;
    }
    if (unclaimed > 0)
        g_UnitLines.Line("units in work", "unclaimed",
                         std::to_string(unclaimed) +
                             " work units are in work (02) without a sender's claim: they are left alone",
                         "W");
    for (CClaimedUnit& u : units) {
        if (Stopping()) return true;
        const BufferValue number{u.unit.snummer, false}, station{u.unit.sstation, false},
            type{u.stype, false}, datetime{u.unit.sdatetime, false};
        const std::string subject = UnitSubject(u.unit.snummer, u.unit.sdatetime, u.unit.sstation);
        const std::string description = Describe(number, type, station, datetime);
        if (u.stale) {
            // Mended in place while in work: what SAP may have under its TID is the unit as it was.
            if (!RenewUnitRecord(u.unit, u.memory)) {
                WriteProtocol(("The record of work unit " + number.Trimmed() + " could not be renewed" +
                               DatabaseReason())
                                  .c_str(),
                              "E");
                g_strPassFailure = "the record of work unit " + number.Trimmed() + " could not be renewed";
                return false;
            }
        }
        if (u.memory.renewed) {
            RecallRenewed(subject, u.memory);
            SayRenewed(description);
        } else {
            Recall(subject, u.memory);
            g_UnitLines.Line(subject, "resumed",
                             "Work unit " + number.Trimmed() +
                                 (u.unit.tid.empty()
                                      ? " was in work without a TID, so it never reached SAP: it is sent as a new one"
                                      : " was in work: it is sent again under TID " + u.unit.tid),
                             "W");
        }
        ++g_nUnitCount;
        // A unit whose failure repeats writes its SQL texts and values once, not at every poll.
        const ProtocolDetailsMuted details(g_UnitLines.Known(subject, "failure"));
        if (SendClaimed(u.unit, "02", type.Trimmed(), u.sstring, number.Trimmed(), station.Trimmed(), description,
                        u.memory) == UnitEnd::PassFails)
            return false;
    }
    return true;
}

// A unit that can never be sent because of its own values becomes 55 with one line naming it
// and the reason. `refused` holds the keys refused in this batch: its rows that share such a
// key were refused with it.
UnitEnd TakeUp(const BufferRow& row, std::set<std::string>& refused) {
    const std::string number = row.snummer.Trimmed();
    const std::string description = Describe(row);
    if (row.snummer.Longer(kMaxKeyValue) || row.sdatetime.Longer(kMaxKeyValue) || row.sstation.Longer(kMaxKeyValue)) {
        // A key that cannot be read or recorded whole cannot be bound either: all such units
        // are refused by one statement, and named each by its own line.
        std::vector<BufferRow> others;
        long more = 0;
        if (!ReadLongKeyUnits(row, others, more)) return PassFails("the units with too long a key could not be read");
        const long n = RefuseUnitsWithLongKeys();
        if (n < 0) return PassFails("the units with too long a key could not be set to 55");
        const std::string why = ": its key is longer than " + std::to_string(kMaxKeyValue) + " characters; it is not sent";
        if (n > 0)
            WriteProtocol((description + why +
                           (n > 1 ? ", nor the " + std::to_string(n - 1) + (n == 2 ? " other such unit" : " other such units")
                                  : std::string()) +
                           " (status 55)")
                              .c_str(),
                          "E");
        for (const BufferRow& other : others)
            WriteProtocol((Describe(other) + why + " (status 55)").c_str(), "E");
        if (more > 0)
            WriteProtocol(("Work units with keys longer than " + std::to_string(kMaxKeyValue) + " characters: " +
                           std::to_string(more) + " more are not sent (status 55)")
                              .c_str(),
                          "E");
        return UnitEnd::Done;
    }
    const DbParam snummer = row.snummer.Param(), sdatetime = row.sdatetime.Param(), sstation = row.sstation.Param();
    // The key with its NULL parts, as RefuseUnits matches it.
    auto part = [](const BufferValue& v) { return v.bNull ? std::string() : "=" + v.text; };
    const std::string key = UnitSubject(part(row.snummer), part(row.sdatetime), part(row.sstation));
    if (refused.count(key)) return UnitEnd::Done;
    // The unit's lines go by the subject its sending uses. Those held before its claim are this
    // sender's own, kept while its row could not be written.
    const std::string subject = UnitSubject(row.snummer.text, row.sdatetime.text, row.sstation.text);
    const bool bHeld = g_UnitLines.Holds(subject);
    const std::string digest = UnitDigest(row.stype.text, row.sstring.text);
    // A row made for another unit of the key says nothing of this one.
    if (row.recordDigest.empty() || row.recordDigest == digest) Recall(subject, row.memory);
    // A unit whose failure repeats writes its SQL texts and values once, not at every poll.
    std::optional<ProtocolDetailsMuted> details;
    details.emplace(g_UnitLines.Known(subject, "failure"));
    std::string refusal;
    if (row.stype.Missing() || row.sdatetime.Missing() || row.sstring.Missing() || row.sstation.Missing() ||
        row.snummer.Missing())
        refusal = "Station or datetime or string or type missing! " + description + " is not sent (status 55)";
    else if (row.stype.Longer(kMaxValue) || row.sstring.Longer(kMaxValue))
        refusal = description + ": its " + (row.stype.Longer(kMaxValue) ? "type" : "data (sstring)") +
                  " is longer than " + std::to_string(kMaxValue) + " characters; it is not sent (status 55)";
    if (!refusal.empty()) {
        // Each unit by its own key, NULL parts included, so that each gets its own line.
        const long n = RefuseUnits(snummer, sdatetime, sstation);
        if (n < 0) return PassFails("work unit " + number + " could not be set to 55");
        if (n > 0) WriteProtocol(refusal.c_str(), "E");
        refused.insert(key);
        ForgetUnit(subject);
        return UnitEnd::Done;
    }
    // As the claim finds it: another sender may have failed a unit read as new.
    std::string status = row.sstatus.Trimmed();
    const std::string type = row.stype.Trimmed(), station = row.sstation.Trimmed();
    auto announce = [&] {
        if (status != "01")
            g_UnitLines.Line(subject, "announce",
                             "Resume work unit " + number + ", type " + type + ", station " + station, "W");
        else
            g_UnitLines.Line(subject, "announce", "New work unit " + number + ", type " + type + ", station " + station,
                             "I");
    };

    CWorkUnit unit{row.snummer.text, row.sdatetime.text, row.sstation.text, {}, digest};
    // The row's memory as the claim read it: another sender may have tried the unit since this
    // batch was read.
    CUnitMemory memory;
    const ClaimResult claim = ClaimUnit(unit, &memory, &status);
    if (claim == ClaimResult::Pausing) {
        // Failed by another sender since this batch was read: it waits out its pause, as units
        // the poll did not select.
        if (!bHeld) ForgetUnit(subject);
        return UnitEnd::Done;
    }
    if (claim == ClaimResult::Claimed && (memory.renewed || !bHeld)) {
        if (memory.renewed)
            RecallRenewed(subject, memory);
        else
            g_UnitLines.Import(subject, memory.lines);
        details.reset();
        details.emplace(g_UnitLines.Known(subject, "failure"));
    }
    // One set back to new (an operator mended its cause) begins its count of failures again.
    if (status == "01") memory.failures = 0;
    // A unit another sender took is that sender's to announce.
    if (claim != ClaimResult::Taken) announce();
    if (memory.renewed) SayRenewed(description);
    switch (claim) {
        case ClaimResult::Pausing: break;
        case ClaimResult::Failed:
            WriteProtocol(("Work unit " + number + " could not be claimed" + DatabaseReason()).c_str(), "E");
            return PassFails("work unit " + number + " could not be claimed");
        case ClaimResult::Taken:
            // Senders on one buffer race for most units: the first unit lost is named, the
            // others only counted, whatever the backlog.
            if (g_UnitLines.Repeat("units taken", "taken", "Work units are taken by another sender", "I"))
                WriteProtocol(("Work unit " + number + " is taken by another sender").c_str(), "I");
            ForgetUnit(subject);
            return UnitEnd::Done;
        case ClaimResult::NotUnique: {
            const long n = RefuseUnits(snummer, sdatetime, sstation);
            if (n < 0) return PassFails("work unit " + number + " could not be set to 55");
            if (n > 0)
                WriteProtocol((description + ": other units that are new, failed or in work have its number, date and "
                                             "station; it is not sent, nor the " +
                               std::to_string(n - 1) + " other new or failed ones (status 55)")
                                  .c_str(),
                              "E");
            refused.insert(key);
            ForgetUnit(subject);
            return UnitEnd::Done;
        }
        case ClaimResult::Claimed: break;
    }
    return SendClaimed(unit, status, type, row.sstring.text, number, station, description, memory);
}

bool Poll() {
    if (!g_bClaimedUnitsResumed) {
        if (!ResumeClaimedUnits()) return false;
        // Units still in work after a stop are taken up by the next poll.
        if (Stopping()) return true;
        g_bClaimedUnitsResumed = true;
    }
    // A poll takes up as many units as were selected when it began, so that it ends while
    // producers keep adding units; those wait for the next poll.
    const long pending = CountPending();
    if (pending < 0) {
        BufferProblem();
        g_strPassFailure = "the buffer table could not be read";
        return false;
    }
    // Units this poll left where they were (no structure rows) stay among the selected ones,
    // ahead of those not yet read.
    long staying = 0, taken = 0;
    std::vector<BufferRow> rows;
    std::set<std::string> refused;
    while (taken < pending) {
        if (!ReadBuffer(rows, staying)) {
            g_strPassFailure = "the buffer table could not be read";
            return false;
        }
        refused.clear();
        for (const BufferRow& row : rows) {
            if (taken == pending) break;
            if (Stopping()) return true;
            ++taken;
            ++g_nUnitCount;
            const UnitEnd end = TakeUp(row, refused);
            if (end == UnitEnd::PassFails) return false;
            if (end == UnitEnd::Stays) ++staying;
        }
        if (rows.size() < static_cast<std::size_t>(g_nBatchRows)) break;
    }
    if (g_Settings.m_nDbReconnect > 0 && g_nUnitCount + 1 >= g_Settings.m_nDbReconnect) {
        g_pDbConnection->Disconnect();
        g_pDbConnection->Connect();
        g_nUnitCount = 0;
    }
    return true;
}

}  // namespace

void SetPollBatchRows(int rows) { g_nBatchRows = rows > 0 ? rows : kBatchRows; }

bool ProcessWorkUnits() {
    g_strPassFailure.clear();
    ForgetLastUnitFailure();
    g_pollStart = velk::GetClock().WallNow();
    // One link to SAP for the poll's units; the next poll builds its own, so that a change
    // of SAP's interfaces or of an IDoc type's metadata takes effect there.
    const CPassSendLink link;
    if (Poll()) return true;
    // What a failed pass left in work is taken up first by the next one, after the reconnect.
    g_bClaimedUnitsResumed = false;
    return false;
}

const std::string& LastPassFailure() { return g_strPassFailure; }
