// talvex as a real process through a database outage under load. The test runs a PostgreSQL
// cluster of its own (scripts/pg.sh), so that taking it down disturbs no other test: it goes
// down while talvex has a unit between SAP's answer and the unit's 03, and comes back. Every
// unit must end at 03, none in work, without a restart of talvex.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "talvex_process.h"
#include "velktest/command.h"
#include "velktest/outage_answer.h"
#include "velktest/pg_cluster.h"
#include "velktest/supervisor.h"

namespace {

using velktest::DbBackend;
using velktest::Pg;

testing::Environment* const g_cluster = testing::AddGlobalTestEnvironment(new velktest::OwnPgCluster);

class TalvexOutage : public sendertest::TalvexE2E {
protected:
    void SetUp() override {
        ASSERT_FALSE(velktest::OwnPgCluster::Failed()) << "the test's own PostgreSQL cluster did not start";
        TalvexE2E::SetUp();
    }
};

TEST_P(TalvexOutage, EveryUnitIsSentOnceThroughADatabaseOutageWithoutARestart) {
    WriteRegistry({"TALVEX-a"}, "");
    SetConfig("WAIT", "20");
    SetConfig("NOEXITONERROR", "1");
    constexpr int kUnits = 300, kHeld = 100;
    for (int i = 1; i <= kUnits; ++i) AddOrder(i);
    // The held unit's 03 waits in the server until it goes down; once it is back, nothing waits.
    const std::string started = *Query("select pg_postmaster_start_time()::text").at(0).at(0);
    Exec("create function hold03() returns trigger language plpgsql as $$ begin if new.sstatus = '03' and "
         "new.snummer = " +
         std::to_string(kHeld) + " and pg_postmaster_start_time()::text = '" + started +
         "' then perform pg_sleep(600); end if; return new; end $$");
    Exec("create trigger hold03 before update on talvbuffer for each row execute function hold03()");

    auto talvex = Start("TALVEX-a");
    ASSERT_TRUE(sendertest::TalvexProcess::WaitUntil(
        [&] {
            return !Query("select 1 from pg_stat_activity where wait_event = 'PgSleep' and "
                          "datname = current_database()")
                        .empty();
        },
        std::chrono::seconds(60), "talvex never reached the held unit's 03"));
    EXPECT_EQ(CountStatus("03"), static_cast<std::size_t>(kHeld - 1));
    EXPECT_EQ(Received().size(), static_cast<std::size_t>(kHeld)) << "SAP has the held unit";

    const velktest::CommandResult down = Pg("velk_pg_down");
    ASSERT_EQ(down.status, 0) << down.output;
    // talvex loses the unit's 03 and tries to reconnect while the server is down.
    ASSERT_TRUE(talvex->WaitForOutput("Work unit " + std::to_string(kHeld) +
                                      " was sent but its status 03 could not be recorded"));
    ASSERT_TRUE(talvex->WaitForOutput("DSN Error"));
    const velktest::CommandResult up = Pg("velk_pg_up");
    ASSERT_EQ(up.status, 0) << up.output;

    // The fixture's session went down with the server.
    const auto db = Db().Session();
    auto count = [&](const char* status) {
        return std::stoul(*db->Query(std::string("select count(*) from talvbuffer where sstatus = '") + status + "'")
                               .at(0)
                               .at(0));
    };
    sendertest::TalvexProcess::WaitUntil([&] { return count("03") == kUnits; }, std::chrono::seconds(60),
                                         "not every unit was sent after the outage");
    EXPECT_EQ(count("02"), 0u) << "no unit left in work";
    talvex->Signal(SIGTERM);
    EXPECT_EQ(talvex->Exit(), 0) << talvex->Output();

    ExpectEachOrderOnce(kUnits);
    EXPECT_NE(talvex->Output().find("Work unit " + std::to_string(kHeld) + " was in work: it is sent again under TID"),
              std::string::npos);
    EXPECT_EQ(db->Query("select count(*) from talvex_unit_tid"), (std::vector<velktest::DbRow>{{"0"}}));
}

// A connection lost while the settings are read leaves them unread: an outage (34), which the
// unit starts again, not a configuration error (1), which it would not. Its record waits in
// the working folder of `-run` for the start that connects, which says so. No entry is called
// missing: none was read.
TEST_P(TalvexOutage, AConnectionLostWhileTheSettingsAreReadIsAnOutageThatTheNextStartAnswers) {
    WriteRegistry({"TALVEX-a"}, "-D 1");
    SetConfig("WAIT", "20");
    Exec("alter table kesk_config rename to kesk_config_kept");
    Exec("create view kesk_config as select key, value from kesk_config_kept where "
         "pg_terminate_backend(pg_backend_pid())");
    auto first = Start("TALVEX-a", "first.txt");
    EXPECT_EQ(first->Exit(), 34) << first->Output();
    EXPECT_NE(first->Output().find("talvex ends with exit code 34: the database of DSN " + Dsn() + " cannot be reached"),
              std::string::npos)
        << first->Output();
    EXPECT_EQ(first->Output().find("Entry USER missing!"), std::string::npos) << "it is there, it was not read";
    const std::filesystem::path record = m_work.path() / "TALVEX-a.dboutage";
    EXPECT_TRUE(std::filesystem::exists(record));

    Exec("drop view kesk_config");
    Exec("alter table kesk_config_kept rename to kesk_config");
    AddOrder(1);
    auto second = Start("TALVEX-a", "second.txt");
    sendertest::TalvexProcess::WaitUntil([&] { return CountStatus("03") == 1; }, std::chrono::seconds(60),
                                         "the unit was not sent");
    second->Signal(SIGTERM);
    EXPECT_EQ(second->Exit(), 0) << second->Output();
    EXPECT_TRUE(velktest::OutageAnswered(first->Output() + second->Output(), "talvex", Dsn()));
    EXPECT_FALSE(std::filesystem::exists(record));
}

// talvex installed as the documents say (no NOEXITONERROR) under a supervisor that restarts
// it as systemd does with its unit: the outage ends it (33), each start while the server is
// down ends with 34 (no configuration error, so it is started again, never given up on),
// and once the server is back every unit is sent once. The start that connects says that
// the database is connected again, after the last end line and wherever that line went (the
// journal at every DEBUGLEVEL; the protocol file, named by the settings table, gets the 33);
// the record of the outage is gone then.
class TalvexSupervisedOutage : public TalvexOutage {
protected:
    // `untilRestartFails`: the server stays down until a start ends with 34; else it comes
    // back as soon as talvex met the outage, before the pause that precedes its end (33), so
    // that the next start connects at once.
    void SendThroughAnOutage(const std::string& args, bool untilRestartFails) {
        WriteRegistry({"TALVEX-a"}, args);
        SetConfig("WAIT", "20");
        constexpr int kBefore = 10, kUnits = 20;
        for (int i = 1; i <= kBefore; ++i) AddOrder(i);
        const auto unit =
            velktest::InstallUnit(velktest::BinDir() / "talvex", "a", "TALVEX-a", m_work.path() / "systemd");
        velktest::Supervisor talvex(unit, {{"VELK_REGISTRY_FILE", (m_registryDir.path() / "registry.reg").string()}},
                                    m_work.path() / "journal.txt", 0.1);
        talvex.Start();
        ASSERT_TRUE(sendertest::TalvexProcess::WaitUntil([&] { return CountStatus("03") == kBefore; },
                                                         std::chrono::seconds(60), "the first units were not sent"));

        const velktest::CommandResult down = Pg("velk_pg_down");
        ASSERT_EQ(down.status, 0) << down.output;
        auto ended = [&](int code) {
            const std::vector<int> codes = talvex.ExitCodes();
            return std::find(codes.begin(), codes.end(), code) != codes.end();
        };
        sendertest::TalvexProcess::WaitUntil(
            [&] { return (untilRestartFails ? ended(34) : talvex.Journal().find("Error: SQLSTATE=") != std::string::npos) || talvex.Inactive(); },
            std::chrono::seconds(60), "talvex did not meet the outage");
        const velktest::CommandResult up = Pg("velk_pg_up");
        ASSERT_EQ(up.status, 0) << up.output;

        const auto db = Db().Session();
        for (int i = kBefore + 1; i <= kUnits; ++i) {
            char no[16];
            std::snprintf(no, sizeof no, "ORDER%05d", i);
            db->Exec("insert into talvbuffer (stype, sstatus, snummer, sdatetime, sstring, sstation) values ('ORD', "
                     "'01', " +
                     std::to_string(i) + ", '20080302140000', '" + no + "', 'S')");
        }
        auto count = [&](const char* status) {
            return std::stoul(
                *db->Query(std::string("select count(*) from talvbuffer where sstatus = '") + status + "'").at(0).at(0));
        };
        sendertest::TalvexProcess::WaitUntil([&] { return count("03") == kUnits || talvex.Inactive(); },
                                             std::chrono::seconds(60), "not every unit was sent after the outage");
        const std::filesystem::path record = m_work.path() / "systemd" / "state" / "TALVEX-a" / "TALVEX-a.dboutage";
        // The answer comes with the start that connects; the units may be sent before it is read.
        sendertest::TalvexProcess::WaitUntil([&] { return !std::filesystem::exists(record); },
                                             std::chrono::seconds(30), "the record of the outage stays");
        EXPECT_EQ(count("03"), static_cast<std::size_t>(kUnits)) << talvex.Journal();
        EXPECT_FALSE(talvex.Failed());
        EXPECT_EQ(talvex.Stop(), 0);
        if (untilRestartFails) {
            EXPECT_TRUE(ended(34)) << talvex.Journal();
        }
        for (int code : talvex.ExitCodes()) EXPECT_TRUE(code == 33 || code == 34 || code == 0) << code;
        ExpectEachOrderOnce(kUnits);
        EXPECT_TRUE(velktest::OutageAnswered(talvex.Journal(), "talvex", Dsn()));
        EXPECT_TRUE(velktest::OutageAnswered(velktest::ReadFile(m_work.path() / "prot.txt"), "talvex", Dsn()));
    }
};

TEST_P(TalvexSupervisedOutage, AtDebugLevel1TheStartAfterTheOutageSaysTheDatabaseIsConnectedAgain) {
    SendThroughAnOutage("-D 1", true);
}

TEST_P(TalvexSupervisedOutage, AtTheDefaultDebugLevelTheStartAfterTheOutageSaysTheDatabaseIsConnectedAgain) {
    SendThroughAnOutage("", false);
}

// An outage of a database server: PostgreSQL alone.
INSTANTIATE_TEST_SUITE_P(Db, TalvexOutage, testing::Values(DbBackend::PostgreSQL), velktest::DbBackendParamName);
INSTANTIATE_TEST_SUITE_P(Db, TalvexSupervisedOutage, testing::Values(DbBackend::PostgreSQL),
                         velktest::DbBackendParamName);

}  // namespace
