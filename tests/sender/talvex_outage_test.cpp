// talvex as a real process through a database outage under load. The test runs a PostgreSQL
// cluster of its own (scripts/pg.sh), so that taking it down disturbs no other test: it goes
// down while talvex has a unit between SAP's answer and the unit's 03, and comes back. Every
// unit must end at 03, none in work, without a restart of talvex.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "talvex_process.h"
#include "velktest/command.h"
#include "velktest/supervisor.h"

namespace {

using velktest::DbBackend;

std::string PgScript() { return (velktest::SourceDir() / "scripts" / "pg.sh").string(); }

// Runs a function of scripts/pg.sh with the cluster named by this process's environment.
velktest::CommandResult Pg(const std::string& function) {
    return velktest::RunCommand("bash -c '. \"" + PgScript() + "\" && " + function + "'");
}

// The cluster of this process, started before any test database is made: the test databases
// and talvex then find it by the environment (VELK_PG_HOST, VELK_PG_PORT).
class OwnCluster : public testing::Environment {
public:
    void SetUp() override {
        if (!std::getenv("VELK_PG_HOST")) return;  // no PostgreSQL runs: its cases are skipped
        const velktest::CommandResult r =
            Pg("velk_pg_start >&2 && echo \"$VELK_PG_DIR $VELK_PG_PORT $VELK_PG_BINDIR\"");
        std::istringstream words(r.output);
        std::string dir, port, bindir;
        words >> dir >> port >> bindir;
        if (r.status != 0 || bindir.empty()) {
            // Without a cluster of its own the outage cannot be made: fail, do not skip.
            unsetenv("VELK_PG_HOST");
            m_failed = true;
            return;
        }
        const std::pair<const char*, std::string> env[] = {
            {"VELK_PG_HOST", "127.0.0.1"}, {"VELK_PG_PORT", port},     {"VELK_PG_USER", "postgres"},
            {"VELK_PG_DB", "velk"},        {"VELK_PG_DIR", dir},       {"VELK_PG_BINDIR", bindir},
        };
        for (const auto& [name, value] : env) setenv(name, value.c_str(), 1);
        m_started = true;
    }
    void TearDown() override {
        if (m_started) Pg("velk_pg_stop");
    }
    static bool Failed() { return m_failed; }

private:
    bool m_started = false;
    static inline bool m_failed = false;
};

testing::Environment* const g_cluster = testing::AddGlobalTestEnvironment(new OwnCluster);

class TalvexOutage : public sendertest::TalvexE2E {
protected:
    void SetUp() override {
        ASSERT_FALSE(OwnCluster::Failed()) << "the test's own PostgreSQL cluster did not start";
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

// talvex installed as the documents say (no NOEXITONERROR) under a supervisor that restarts
// it as systemd does with its unit: the outage ends it (33), each start while the server is
// down ends with 34 (no configuration error, so it is started again, never given up on),
// and once the server is back every unit is sent once.
TEST_P(TalvexOutage, AnInstalledSenderIsStartedAgainUntilTheDatabaseIsBack) {
    WriteRegistry({"TALVEX-a"}, "");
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
    auto started = [&](int code) {
        const std::vector<int> codes = talvex.ExitCodes();
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    };
    sendertest::TalvexProcess::WaitUntil([&] { return started(34) || talvex.Inactive(); }, std::chrono::seconds(60),
                                         "talvex was not started again while the server was down");
    const velktest::CommandResult up = Pg("velk_pg_up");
    ASSERT_EQ(up.status, 0) << up.output;

    const auto db = Db().Session();
    for (int i = kBefore + 1; i <= kUnits; ++i) {
        char no[16];
        std::snprintf(no, sizeof no, "ORDER%05d", i);
        db->Exec("insert into talvbuffer (stype, sstatus, snummer, sdatetime, sstring, sstation) values ('ORD', '01', " +
                 std::to_string(i) + ", '20080302140000', '" + no + "', 'S')");
    }
    auto count = [&](const char* status) {
        return std::stoul(*db->Query(std::string("select count(*) from talvbuffer where sstatus = '") + status + "'")
                               .at(0)
                               .at(0));
    };
    sendertest::TalvexProcess::WaitUntil([&] { return count("03") == kUnits || talvex.Inactive(); },
                                         std::chrono::seconds(60), "not every unit was sent after the outage");
    EXPECT_EQ(count("03"), static_cast<std::size_t>(kUnits)) << talvex.Journal();
    EXPECT_FALSE(talvex.Failed());
    EXPECT_EQ(talvex.Stop(), 0);
    EXPECT_TRUE(started(34)) << talvex.Journal();
    for (int code : talvex.ExitCodes()) EXPECT_TRUE(code == 33 || code == 34 || code == 0) << code;
    ExpectEachOrderOnce(kUnits);
}

// An outage of a database server: PostgreSQL alone.
INSTANTIATE_TEST_SUITE_P(Db, TalvexOutage, testing::Values(DbBackend::PostgreSQL), velktest::DbBackendParamName);

}  // namespace
