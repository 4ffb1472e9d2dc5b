#pragma once
// Exactly once per work unit. A unit is claimed by one guarded UPDATE to 02 (it must change
// the unit's row, and only while it is 01 or 07 and no other unit shares its key), in the
// same transaction as its row of talvex_unit_tid naming this sender; the TID is recorded
// there before the first call and reused by every later attempt, by any sender, until the
// unit is 03. Every statement binds the unit's values exactly as talvbuffer holds them (a
// number as the text the database shows for it) and runs on the process-wide connection,
// each step committed before the next one starts.
#include <cstddef>
#include <string>
#include <vector>

#include "dbconnection.h"

// A unit's key, untrimmed, and the TID recorded for it (empty: none yet).
struct CWorkUnit {
    std::string snummer;
    std::string sdatetime;
    std::string sstation;
    std::string tid;
    // UnitDigest of the unit's type and data; empty: not known, and the row is taken as the
    // unit's own.
    std::string digest = {};
};

// What a unit's row keeps of the unit it was made for: a key says which unit, not what it holds,
// and a producer may delete a unit and insert another one under its key. Its type without outer
// blanks and its data as stored.
std::string UnitDigest(const std::string& stype, const std::string& sstring);

// "host/NAME": the name under which this sender claims units. Set once at the start.
void SetSenderInstance(const std::string& strName);
const std::string& SenderInstance();

struct CUnitMemory;
enum class ClaimResult { Claimed, Taken, Pausing, NotUnique, Failed };
// 01, or 07 whose pause in its row is over, -> 02 and the unit's row names this sender; unit.tid
// gets the TID a former attempt recorded, `memory` (when given) the count and lines the row
// keeps, `status` (when given: the status the unit was read with) the status it was claimed
// from. The pause is read again once the unit is held, so that a failure another sender
// committed while the claim waited for it counts. A row made for a unit of other type or data
// (unit.digest) is renewed for this one: no TID, count or pause, and of its lines only the level
// that a success must answer (memory->renewed). Taken: another sender has the unit. Pausing: it
// is 07 and its pause is not over. NotUnique: other units that are new, failed or in work share
// its key, so none of them can be told apart. Failed: a statement failed. Nothing is changed
// unless the result is Claimed.
ClaimResult ClaimUnit(CWorkUnit& unit, CUnitMemory* memory = nullptr, std::string* status = nullptr);
// Records the unit's TID (only where none is recorded and the claim is this sender's).
bool RecordUnitTid(const CWorkUnit& unit, const std::string& strTid);
// 02 -> 03 and the unit's row goes, in one transaction; false (nothing changed) when the
// unit is not 02 or a statement failed.
bool FinishUnitSent(const CWorkUnit& unit);
// What the sender keeps of a failed unit between its attempts, in the unit's row: a backlog of
// any size is paced and muted without the sender's memory growing with it.
struct CUnitMemory {
    int failures = 0;    // failures of the unit itself (unitbackoff.h)
    long long due = 0;   // seconds since 1970 at which its pause ends; 0: none
    std::string lines;   // its protocol lines not to be written again (CRepeatedLines::Export)
    bool renewed = false;  // the row was made for another unit of its key and is this one's now
};
// The lines of another unit under the same key, as a unit's lines: none of them is kept from
// being written again, but a success answers the widest level they were written at (and
// `level`, when given). Empty when there is nothing to answer.
std::string FormerUnitLines(const std::string& exported, char level = '\0');
// 02 -> 07 (the row and its TID stay for the next attempt), the unit's memory kept in its row,
// or 02 -> 01 (no structure rows; a row without TID goes).
bool FinishUnitFailed(const CWorkUnit& unit, const CUnitMemory& memory);
bool FinishUnitNew(const CWorkUnit& unit);
// 02 -> 55: the unit can never be sent (its type is unknown); a row without TID goes.
bool FinishUnitRefused(const CWorkUnit& unit);

// New or failed units (01, 07) that can never be sent -> 55, without a claim: those of one key
// (a part without value matches NULL), or those whose key is longer than kMaxKeyValue and so
// cannot be recorded. The number of rows changed; -1 when a statement failed.
long RefuseUnits(const DbParam& snummer, const DbParam& sdatetime, const DbParam& sstation);
long RefuseUnitsWithLongKeys();
// The condition on talvbuffer that picks the units whose key is longer than kMaxKeyValue.
std::string LongKeyCondition();
// Longest key value talvex_unit_tid holds, in characters.
inline constexpr std::size_t kMaxKeyValue = 255;
// Longest memory of a unit's lines that its row holds, in characters.
inline constexpr std::size_t kMaxUnitLines = 1000;
// The buffer a value of talvbuffer is read through: 255 characters of UTF-8 (up to 4 bytes
// each) and the terminator, so that no value the sender takes is cut.
inline constexpr std::size_t kValueReadBytes = 255 * 4 + 1;

// A unit in work (02) whose row names this sender: a former run of this sender stopped
// between its claim and its end.
struct CClaimedUnit {
    CWorkUnit unit;
    std::string stype;
    std::string sstring;
    CUnitMemory memory;
    // The row was made for a unit of other type or data (the unit was mended in place):
    // RenewUnitRecord makes it this unit's before it is sent.
    bool stale = false;
};
// The row of a unit this sender holds in work, made for another unit of its key, made the
// unit's own (as a claim renews it); unit.tid and `memory` as they are now.
bool RenewUnitRecord(CWorkUnit& unit, CUnitMemory& memory);
// At the start of a sender: whether the rows can keep the units' memories (false: a table
// made before the columns failures, due, lines and digest). Nothing is changed: a unit's pause and
// lines hold over a start of any sender.
bool CheckUnitMemoryColumns();
// The failed units (07), which wait for their pause; -1 when the table cannot be read.
long CountFailedUnits();
// A count or time as talvex_unit_tid holds it (NULL, numbers as the driver shows them, 12.0);
// 0 for a NULL or anything that is no whole number.
long long UnitMemoryNumber(const std::string& text, bool bNull);
// The same for a unit's count of failures, which an int holds.
int UnitMemoryFailures(const std::string& text, bool bNull);
// The units this sender had claimed; false when the tables cannot be read. Units in work
// without a row are counted in `unclaimed` (left to whoever claimed them).
bool ReadClaimedUnits(std::vector<CClaimedUnit>& units, int& unclaimed);
