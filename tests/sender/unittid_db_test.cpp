// The exactly-once record of work units on SQLite and PostgreSQL: claims, TIDs, ends, and
// keys bound exactly as the table holds them.
#include "unittid.h"

#include "sender_db.h"

namespace {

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

VELK_INSTANTIATE_DB_TEST(UnitRecord);

}  // namespace
