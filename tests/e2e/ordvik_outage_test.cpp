// ordvik installed as the documents say (no NOEXITONERROR) under a supervisor that restarts it
// as systemd does with its unit, through an outage of its PostgreSQL server: a cluster of the
// test program's own goes down (velk_pg_down) and comes back (velk_pg_up) while sapsim sends
// IDocs before, during and after. The call during the outage ends ordvik (33), starts while
// the server is down end with 34, and the start that connects says that the database is
// connected again, after the last end line and wherever it went; every IDoc is stored once.
#include <algorithm>
#include <atomic>
#include <thread>

#include "ordvik_fixture.h"
#include "velktest/await.h"
#include "velktest/outage_answer.h"
#include "velktest/pg_cluster.h"
#include "velktest/supervisor.h"

namespace e2e {
namespace {

using velktest::Pg;
using velktest::SimpleOrder;

testing::Environment* const g_cluster = testing::AddGlobalTestEnvironment(new velktest::OwnPgCluster);

// The unit's times a tenth as long: RestartSec=5 restarts after half a second.
constexpr double kTimeScale = 0.1;

class OrdvikOutage : public OrdvikTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(velktest::OwnPgCluster::Failed()) << "the test's own PostgreSQL cluster did not start";
        OrdvikTest::SetUp();
    }

    // `untilRestartFails`: the server stays down until a start ends with 34; else it comes back
    // as soon as ordvik met the outage, before the pause that precedes its end (33), so that
    // the next start connects at once.
    void StoreThroughAnOutage(const std::string& args, bool untilRestartFails) {
        WriteRegistry("", args);
        Setting("PROTFILE", (m_dir / "prot.txt").string());
        const auto unit = velktest::InstallUnit(velktest::BinDir() / "ordvik", "a", "ORDVIK-a", m_dir / "systemd");
        velktest::Supervisor ordvik(unit, Env(), m_dir / "journal.txt", kTimeScale);
        ordvik.Start();
        ASSERT_TRUE(WaitForRegistrations(1)) << ordvik.Journal();
        ASSERT_TRUE(SendUntilSent({SimpleOrder(601)}).sent) << ordvik.Journal();

        ASSERT_EQ(Pg("velk_pg_down").status, 0);
        // SAP sends while the server is down, and again under the call's TID until it is stored.
        std::atomic<bool> during{false};
        std::thread sender([&] { during = SendUntilSent({SimpleOrder(602)}, std::chrono::seconds(90)).sent; });
        auto ended = [&](int code) {
            const std::vector<int> codes = ordvik.ExitCodes();
            return std::find(codes.begin(), codes.end(), code) != codes.end();
        };
        const bool down = velktest::WaitUntilOrFail(
            [&] { return (untilRestartFails ? ended(34) : ordvik.Journal().find("Error: SQLSTATE=") != std::string::npos) || ordvik.Inactive(); },
            "ordvik did not meet the outage");
        const velktest::CommandResult up = Pg("velk_pg_up");
        sender.join();
        ASSERT_TRUE(down);
        ASSERT_EQ(up.status, 0) << up.output;
        EXPECT_TRUE(during) << ordvik.Journal();
        EXPECT_TRUE(SendUntilSent({SimpleOrder(603)}, std::chrono::seconds(30)).sent) << ordvik.Journal();

        const std::filesystem::path record = m_dir / "systemd" / "state" / "ORDVIK-a" / "ORDVIK-a.dboutage";
        EXPECT_FALSE(std::filesystem::exists(record));
        EXPECT_FALSE(ordvik.Failed());
        EXPECT_EQ(ordvik.Stop(), 0);
        if (untilRestartFails) {
            EXPECT_TRUE(ended(34)) << ordvik.Journal();
        }
        for (int code : ordvik.ExitCodes()) EXPECT_TRUE(code == 33 || code == 34 || code == 0) << code;
        // The fixture's session went down with the server.
        const auto db = Db().Session();
        EXPECT_EQ(velktest::JoinRows(db->Query("select orderno from vk_order order by orderno")),
                  (std::vector<std::string>{"4500000601", "4500000602", "4500000603"}));
        EXPECT_TRUE(velktest::OutageAnswered(ordvik.Journal(), "ordvik", Dsn()));
        EXPECT_TRUE(velktest::OutageAnswered(velktest::ReadFile(m_dir / "prot.txt"), "ordvik", Dsn()));
    }
};

TEST_P(OrdvikOutage, AtDebugLevel1TheStartAfterTheOutageSaysTheDatabaseIsConnectedAgain) {
    StoreThroughAnOutage("-D 1", true);
}

TEST_P(OrdvikOutage, AtTheDefaultDebugLevelTheStartAfterTheOutageSaysTheDatabaseIsConnectedAgain) {
    StoreThroughAnOutage("", false);
}

// An outage of a database server: PostgreSQL alone.
INSTANTIATE_TEST_SUITE_P(Db, OrdvikOutage, testing::Values(velktest::DbBackend::PostgreSQL),
                         velktest::DbBackendParamName);

}  // namespace
}  // namespace e2e
