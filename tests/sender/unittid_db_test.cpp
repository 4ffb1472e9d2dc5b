// The exactly-once record of work units on SQLite and PostgreSQL: claims, TIDs, ends, and
// keys bound exactly as the table holds them.
#include "unittid.h"

#include <future>
#include <optional>

#include "repeated_lines.h"
#include "sender_db.h"
#include "velktest/await.h"

namespace {

using velktest::DbBackend;
using velktest::DbRow;

constexpr const char* kDate = "20080302140309";
constexpr const char* kTid1 = "0A0B0C0D0E0F101112131415";
constexpr const char* kTid2 = "FFEEDDCCBBAA998877665544";

class UnitRecord : public sendertest::SenderDb {
protected:
    void SetUp() override {
        SenderDb::SetUp();
        SetSenderInstance("host1/TALVEX-a");
    }
    // The unit's row of talvex_unit_tid: tid and instance, or nothing.
    std::vector<DbRow> Row(int number) {
        return Query("select tid, instance from talvex_unit_tid where snummer = '" + std::to_string(number) + "'");
    }
};

// A failed unit is claimed only once the pause its row holds is over, as the claim reads the
// row at that moment (another sender may have failed the unit since it was read): a pause that
// ends after now holds it, and the claim changes nothing, also where it ends up to a minute
// further off than the longest pause (written by a sender whose clock is ahead of this one's);
// one that is over, none, or one that ends further off still (set before the clock was turned
// back) lets it go, and so does a new unit whatever its row holds. The claim hands over the
// row's count and lines.
TEST_P(UnitRecord, AFailedUnitIsClaimedOnlyOnceThePauseInItsRowIsOver) {
    const long long now = m_clock.WallNow();
    const std::string lines = "failure E 0123456789abcdef 0 1 1204466589 20080302140309";
    // `readAs`: the status the poll read the unit with, which the claim tries first.
    struct Case {
        const char* what;
        const char* status;
        std::optional<long long> due;
        const char* readAs;
        ClaimResult result;
    } cases[] = {
        {"no pause", "07", std::nullopt, "07", ClaimResult::Claimed},
        {"its pause over now", "07", now, "07", ClaimResult::Claimed},
        {"its pause over in a second", "07", now + 1, "07", ClaimResult::Pausing},
        {"the longest pause", "07", now + 600, "07", ClaimResult::Pausing},
        {"the longest pause by a clock a second ahead", "07", now + 601, "07", ClaimResult::Pausing},
        {"the longest pause by a clock a minute ahead", "07", now + 660, "07", ClaimResult::Pausing},
        {"a pause set before the clock went back", "07", now + 661, "07", ClaimResult::Claimed},
        {"set back to new inside its pause", "01", now + 300, "01", ClaimResult::Claimed},
        {"read as new, failed since by another sender", "07", now + 5, "01", ClaimResult::Pausing},
        {"read as new, failed since, its pause over", "07", now, "01", ClaimResult::Claimed},
        {"read as failed, set back to new since", "01", now + 5, "07", ClaimResult::Claimed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exec("delete from talvbuffer");
        Exec("delete from talvex_unit_tid");
        AddUnit("ORD", c.status, 1, kDate, "data", "S1");
        Exec(std::string("insert into talvex_unit_tid (snummer, sdatetime, sstation, tid, instance, recorded, "
                         "failures, due, lines) values ('1', '") +
             kDate + "', 'S1', '" + kTid1 + "', 'host2/TALVEX-b', '" + kDate + "', 3, " +
             (c.due ? std::to_string(*c.due) : std::string("NULL")) + ", '" + lines + "')");
        CWorkUnit unit{"1", kDate, "S1", {}};
        CUnitMemory memory;
        std::string status = c.readAs;
        EXPECT_EQ(ClaimUnit(unit, &memory, &status), c.result);
        if (c.result == ClaimResult::Claimed) {
            EXPECT_EQ(status, c.status) << "the status it was claimed from";
            EXPECT_EQ(Statuses(), "1:02");
            EXPECT_EQ(Row(1), (std::vector<DbRow>{{kTid1, "host1/TALVEX-a"}}));
            EXPECT_EQ(unit.tid, kTid1);
            EXPECT_EQ(memory.failures, 3);
            EXPECT_EQ(memory.lines, lines);
        } else {
            EXPECT_EQ(Statuses(), std::string("1:") + c.status);
            EXPECT_EQ(Row(1), (std::vector<DbRow>{{kTid1, "host2/TALVEX-b"}})) << "the row as it was";
        }
    }
}

// Another sender fails the unit and commits while this claim waits for the unit's row: the
// claim sees the pause that failure set, and changes nothing. (On PostgreSQL the claim's update
// waits for the other transaction, then checks the unit as it left it, but reads the pause
// with the snapshot the statement began with, in which the pause was over.)
TEST_P(UnitRecord, AFailureCommittedWhileTheClaimWaitsHoldsTheUnitInItsPause) {
    if (GetParam() != DbBackend::PostgreSQL)
        GTEST_SKIP() << "SQLite takes one writer at a time: a statement never waits with an older view";
    const long long now = m_clock.WallNow();
    AddUnit("ORD", "07", 1, kDate, "data", "S1");
    Exec(std::string("insert into talvex_unit_tid (snummer, sdatetime, sstation, tid, instance, recorded, failures, "
                     "due) values ('1', '") +
         kDate + "', 'S1', '" + kTid1 + "', 'host2/TALVEX-b', '" + kDate + "', 1, " + std::to_string(now - 1) + ")");
    // The other sender's end of its attempt, not yet committed.
    auto other = Db().Session();
    other->Exec("begin");
    other->Exec("update talvbuffer set sstatus = '07' where snummer = 1");
    other->Exec("update talvex_unit_tid set failures = 2, due = " + std::to_string(now + 10) + " where snummer = '1'");
    std::future<ClaimResult> claim = std::async(std::launch::async, [] {
        CWorkUnit unit{"1", kDate, "S1", {}};
        CUnitMemory memory;
        std::string status = "07";
        return ClaimUnit(unit, &memory, &status);
    });
    ASSERT_TRUE(velktest::WaitUntil([&] {
        return Query("select count(*) from pg_stat_activity where wait_event_type = 'Lock' and datname = "
                     "current_database()") == std::vector<DbRow>{{"1"}};
    })) << "the claim never waited for the other sender";
    other->Exec("commit");
    EXPECT_EQ(velktest::Await(claim, "the claim"), ClaimResult::Pausing);
    EXPECT_EQ(Statuses(), "1:07");
    EXPECT_EQ(Row(1), (std::vector<DbRow>{{kTid1, "host2/TALVEX-b"}})) << "the row as the other sender left it";
    EXPECT_EQ(Protocol().find("Rollback"), std::string::npos) << "a unit in its pause is passed over without a word";
}

// A row belongs to the unit it was made for. A unit of another type or data under its key (the
// unit deleted and another inserted, or mended in place and set back to new) gets the row
// renewed: no TID (what SAP has under it is the other unit), no count or pause, and of the
// lines only the level a success must answer. The same unit inserted again, and a row written
// before digests were kept, keep everything.
TEST_P(UnitRecord, ARowMadeForAnotherUnitOfTheKeyIsRenewedForTheClaimingOne) {
    const std::string lines = "failure E 0123456789abcdef 4 0 1204466589 20080302140309;announce W "
                              "fedcba9876543210 4 0 1204466589 20080302140309";
    struct Case {
        const char* what;
        const char* status;
        const char* data;
        const char* recordedFor;  // nullptr: a row without digest
        bool renewed;
    } cases[] = {
        {"the same unit inserted again", "01", "ORDER 1", "ORDER 1", false},
        {"another unit under the key", "01", "ORDER 1 corrected", "ORDER 1", true},
        {"mended in place, its pause over", "07", "ORDER 1 corrected", "ORDER 1", true},
        {"a row without digest", "01", "ORDER 1 corrected", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exec("delete from talvbuffer");
        Exec("delete from talvex_unit_tid");
        AddUnit("ORD", c.status, 1, kDate, c.data, "S1");
        Exec(std::string("insert into talvex_unit_tid (snummer, sdatetime, sstation, tid, instance, recorded, "
                         "failures, due, lines, digest) values ('1', '") +
             kDate + "', 'S1', '" + kTid1 + "', 'host2/TALVEX-b', '" + kDate + "', 3, " +
             std::to_string(m_clock.WallNow() - 1) + ", '" + lines + "', " +
             (c.recordedFor ? "'" + UnitDigest("ORD", c.recordedFor) + "'" : std::string("NULL")) + ")");
        CWorkUnit unit{"1", kDate, "S1", {}, UnitDigest("ORD ", c.data)};
        CUnitMemory memory;
        std::string status = c.status;
        ASSERT_EQ(ClaimUnit(unit, &memory, &status), ClaimResult::Claimed);
        EXPECT_EQ(memory.renewed, c.renewed);
        const std::vector<DbRow> row =
            Query("select tid, instance, failures, due, digest from talvex_unit_tid where snummer = '1'");
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0][1], "host1/TALVEX-a");
        EXPECT_EQ(row[0][4], UnitDigest("ORD", c.data)) << "the row is the claiming unit's";
        if (c.renewed) {
            EXPECT_EQ(unit.tid, "");
            EXPECT_EQ(row[0][0], std::nullopt) << "the other unit's TID is not this one's";
            EXPECT_EQ(row[0][2], std::nullopt);
            EXPECT_EQ(row[0][3], std::nullopt);
            EXPECT_EQ(memory.failures, 0);
            EXPECT_EQ(memory.lines.substr(0, 9), "former E ") << memory.lines;
            EXPECT_EQ(Query("select lines from talvex_unit_tid").at(0).at(0), memory.lines) << "kept over a start";
        } else {
            EXPECT_EQ(unit.tid, kTid1);
            EXPECT_EQ(row[0][0], kTid1);
            EXPECT_EQ(memory.failures, 3);
            EXPECT_EQ(memory.lines, lines);
        }
    }
}

// The lines of another unit under the key: nothing of them mutes a line of this unit, but a
// success answers the widest level they were written at.
TEST(FormerUnitLines, KeepOnlyTheLevelASuccessAnswers) {
    velk::FakeClock clock;
    velk::ScopedClock scope(clock);
    struct Case {
        std::string exported;
        char level;
        char widest;  // '\0': nothing to answer
    } cases[] = {
        {"failure E 0123456789abcdef 4 0 1204466589 20080302140309;announce W fedcba9876543210 4 0 1204466589 "
         "20080302140309",
         '\0', 'E'},
        {"announce W fedcba9876543210 4 0 1204466589 20080302140309", 'A', 'A'},
        {"", '\0', '\0'},
        {"no lines of ours", 'W', 'W'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exported);
        const std::string former = FormerUnitLines(c.exported, c.level);
        CRepeatedLines unit;
        unit.Import("unit", former);
        EXPECT_EQ(unit.WidestLevel("unit"), c.widest) << former;
        EXPECT_FALSE(unit.Known("unit", "failure"));
        EXPECT_FALSE(unit.Known("unit", "announce"));
    }
}

TEST_P(UnitRecord, ATidIsRecordedOnceAndServesEveryAttemptUntilSent) {
    AddUnit("ORD", "01", 1, kDate, "data", "S1");
    CWorkUnit unit{"1", kDate, "S1", {}};
    ASSERT_EQ(ClaimUnit(unit), ClaimResult::Claimed);
    EXPECT_EQ(unit.tid, "");
    EXPECT_EQ(Statuses(), "1:02");
    EXPECT_EQ(Row(1), (std::vector<DbRow>{{std::nullopt, "host1/TALVEX-a"}})) << "claimed before a TID exists";

    CWorkUnit again = unit;
    EXPECT_EQ(ClaimUnit(again), ClaimResult::Taken) << "a unit in work is nobody else's";

    ASSERT_TRUE(RecordUnitTid(unit, kTid1));
    EXPECT_FALSE(RecordUnitTid(unit, kTid2)) << "the first TID stays";
    EXPECT_EQ(Row(1), (std::vector<DbRow>{{kTid1, "host1/TALVEX-a"}}));

    ASSERT_TRUE(FinishUnitFailed(unit, {}));
    EXPECT_EQ(Statuses(), "1:07");
    EXPECT_EQ(Row(1), (std::vector<DbRow>{{kTid1, "host1/TALVEX-a"}})) << "a failed unit keeps its TID";

    // Another sender takes the failed unit up: same TID, its claim.
    SetSenderInstance("host2/TALVEX-b");
    CWorkUnit retry{"1", kDate, "S1", {}};
    ASSERT_EQ(ClaimUnit(retry), ClaimResult::Claimed);
    EXPECT_EQ(retry.tid, kTid1);
    EXPECT_EQ(Row(1), (std::vector<DbRow>{{kTid1, "host2/TALVEX-b"}}));
    EXPECT_FALSE(RecordUnitTid(unit, kTid2));

    ASSERT_TRUE(FinishUnitSent(retry));
    EXPECT_EQ(Statuses(), "1:03");
    EXPECT_TRUE(Row(1).empty()) << "the record goes once the unit is 03";
    EXPECT_FALSE(FinishUnitSent(retry)) << "only a unit in work becomes 03";
    EXPECT_EQ(Statuses(), "1:03");
}

// The TID's record commits alone (in autocommit where the connection allows it); what follows
// it is a transaction again, so that a unit's end commits or rolls back as one.
TEST_P(UnitRecord, TheTidCommitsAloneAndWhatFollowsIsOneTransactionAgain) {
    AddUnit("ORD", "01", 1, kDate, "data", "S1");
    CWorkUnit unit{"1", kDate, "S1", {}};
    ASSERT_EQ(ClaimUnit(unit), ClaimResult::Claimed);
    for (const char* tid : {kTid1, kTid2}) {
        SCOPED_TRACE(tid);
        EXPECT_EQ(RecordUnitTid(unit, tid), tid == kTid1);
        EXPECT_EQ(Row(1), (std::vector<DbRow>{{kTid1, "host1/TALVEX-a"}})) << "committed, seen by another connection";
        ASSERT_TRUE(g_pDbConnection->ExecuteParams("DELETE FROM talvex_unit_tid WHERE snummer = ?", {"1"}));
        ASSERT_TRUE(g_pDbConnection->EndTransaction(false));
        EXPECT_EQ(Row(1), (std::vector<DbRow>{{kTid1, "host1/TALVEX-a"}})) << "the statement after it rolled back";
    }
    ASSERT_TRUE(FinishUnitSent(unit));
    EXPECT_EQ(Statuses(), "1:03");
}

TEST_P(UnitRecord, KeysAreBoundExactlyAsStored) {
    const std::string injection = "x' OR 'a'='a";
    const std::vector<CWorkUnit> units = {{"1", kDate, "S1", {}},
                                          {"1", kDate, "S1 ", {}},
                                          {"1", std::string(" ") + kDate, "S1", {}},
                                          {"2", kDate, injection, {}},
                                          {"2", kDate, "x", {}}};
    for (const CWorkUnit& u : units) AddUnit("ORD", "01", std::stoi(u.snummer), u.sdatetime, "data", u.sstation);
    auto status = [&](const CWorkUnit& u) {
        return Query("select sstatus from talvbuffer where snummer = " + u.snummer + " and sdatetime = '" +
                     Doubled(u.sdatetime) + "' and sstation = '" + Doubled(u.sstation) + "'")
            .at(0)
            .at(0)
            .value_or("NULL");
    };
    // Each claim changes its own row and no other, whatever the key's blanks and quotes.
    for (std::size_t i : {1u, 2u, 3u}) {
        CWorkUnit claim = units[i];
        ASSERT_EQ(ClaimUnit(claim), ClaimResult::Claimed) << i;
        for (std::size_t j = 0; j < units.size(); ++j)
            EXPECT_EQ(status(units[j]), j >= 1 && j <= i ? "02" : "01") << "claim " << i << ", row " << j;
    }
    EXPECT_EQ(Query("select count(*) from talvex_unit_tid"), (std::vector<DbRow>{{"3"}}));
}

TEST_P(UnitRecord, BackToNewDropsOnlyARowWithoutTid) {
    AddUnit("ORD", "01", 1, kDate, "data", "S1");
    AddUnit("ORD", "07", 2, kDate, "data", "S1");
    Exec(std::string("insert into talvex_unit_tid (snummer, sdatetime, sstation, tid, instance, recorded) values ('2', '") + kDate + "', 'S1', '" + kTid1 +
         "', 'old/TALVEX', '20080301000000')");
    CWorkUnit fresh{"1", kDate, "S1", {}}, failed{"2", kDate, "S1", {}};
    ASSERT_EQ(ClaimUnit(fresh), ClaimResult::Claimed);
    ASSERT_EQ(ClaimUnit(failed), ClaimResult::Claimed);
    EXPECT_EQ(failed.tid, kTid1);
    ASSERT_TRUE(FinishUnitNew(fresh));
    ASSERT_TRUE(FinishUnitNew(failed));
    EXPECT_EQ(Statuses(), "1:01 2:01");
    EXPECT_TRUE(Row(1).empty());
    EXPECT_EQ(Row(2), (std::vector<DbRow>{{kTid1, "host1/TALVEX-a"}})) << "a TID that may have reached SAP stays";
}

// A key shared with another unit that is new, failed or in work is never claimed; a unit
// already sent (03) or refused (55) does not count.
TEST_P(UnitRecord, AKeyThatIsNotUniqueIsNotClaimed) {
    struct Case { const char* other; ClaimResult result; } cases[] = {
        {"01", ClaimResult::NotUnique}, {"07", ClaimResult::NotUnique}, {"02", ClaimResult::NotUnique},
        {"03", ClaimResult::Claimed},   {"55", ClaimResult::Claimed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other);
        Exec("delete from talvbuffer");
        Exec("delete from talvex_unit_tid");
        AddUnit("ORD", "01", 1, kDate, "one", "S1");
        AddUnit("ORD", c.other, 1, kDate, "two", "S1");
        CWorkUnit unit{"1", kDate, "S1", {}};
        EXPECT_EQ(ClaimUnit(unit), c.result);
        const bool claimed = c.result == ClaimResult::Claimed;
        EXPECT_EQ(Query("select count(*) from talvbuffer where sstatus = '02'"),
                  (std::vector<DbRow>{{c.other == std::string("02") || claimed ? "1" : "0"}}));
        EXPECT_EQ(Row(1).size(), claimed ? 1u : 0u);
    }
    EXPECT_EQ(Protocol().find("Rollback"), std::string::npos) << "nothing to roll back, nothing to warn of";
}

TEST_P(UnitRecord, AtStartOnlyTheUnitsOfThisSenderAreTakenUp) {
    AddUnit("ORD", "02", 1, "20080302140001", "mine, sent", "S1");
    AddUnit("ORD", "02", 2, "20080302140000", "mine, no TID", "S1 ");
    AddUnit("ORD", "02", 3, kDate, "another sender's", "S1");
    AddUnit("ORD", "02", 4, kDate, "nobody's", "S1");
    AddUnit("ORD", "07", 5, kDate, "failed", "S1");
    Exec(std::string("insert into talvex_unit_tid (snummer, sdatetime, sstation, tid, instance, recorded) values ('1', '20080302140001', 'S1', '") + kTid1 +
         "', 'host1/TALVEX-a', '20080302140001')");
    Exec("insert into talvex_unit_tid (snummer, sdatetime, sstation, tid, instance, recorded) values ('2', '20080302140000', 'S1 ', NULL, 'host1/TALVEX-a', '20080302140000')");
    Exec(std::string("insert into talvex_unit_tid (snummer, sdatetime, sstation, tid, instance, recorded) values ('3', '") + kDate + "', 'S1', '" + kTid2 +
         "', 'host1/TALVEX-b', '20080302140309')");
    std::vector<CClaimedUnit> units;
    int unclaimed = -1;
    ASSERT_TRUE(ReadClaimedUnits(units, unclaimed));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].unit.snummer, "2");
    EXPECT_EQ(units[0].unit.sstation, "S1 ");
    EXPECT_EQ(units[0].unit.tid, "");
    EXPECT_EQ(units[0].sstring, "mine, no TID");
    EXPECT_EQ(units[1].unit.snummer, "1");
    EXPECT_EQ(units[1].unit.tid, kTid1);
    EXPECT_EQ(units[1].stype, "ORD");
    EXPECT_EQ(unclaimed, 1);
}

// A unit this sender had in work, mended in place since: taken up at the start, its row is
// found made for the unit as it was, and renewed before it is sent again.
TEST_P(UnitRecord, AUnitInWorkMendedInPlaceIsTakenUpWithItsRowRenewed) {
    AddUnit("ORD", "02", 1, kDate, "ORDER 1 corrected", "S1");
    AddUnit("ORD", "02", 2, kDate, "ORDER 2", "S1");
    for (const char* n : {"1", "2"})
        Exec(std::string("insert into talvex_unit_tid (snummer, sdatetime, sstation, tid, instance, recorded, "
                         "failures, digest) values ('") +
             n + "', '" + kDate + "', 'S1', '" + (n == std::string("1") ? kTid1 : kTid2) + "', 'host1/TALVEX-a', '" +
             kDate + "', 2, '" + UnitDigest("ORD", std::string("ORDER ") + n) + "')");
    std::vector<CClaimedUnit> units;
    int unclaimed = -1;
    ASSERT_TRUE(ReadClaimedUnits(units, unclaimed));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_TRUE(units[0].stale);
    EXPECT_FALSE(units[1].stale);
    for (CClaimedUnit& u : units) ASSERT_TRUE(RenewUnitRecord(u.unit, u.memory));
    EXPECT_EQ(units[0].unit.tid, "");
    EXPECT_TRUE(units[0].memory.renewed);
    EXPECT_EQ(units[1].unit.tid, kTid2) << "a row of the unit itself stays as it is";
    EXPECT_FALSE(units[1].memory.renewed);
    EXPECT_EQ(Query("select snummer, tid, failures from talvex_unit_tid order by snummer"),
              (std::vector<DbRow>{{"1", std::nullopt, std::nullopt}, {"2", kTid2, "2"}}));
}

VELK_INSTANTIATE_DB_TEST(UnitRecord);

}  // namespace
