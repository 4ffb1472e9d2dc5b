// ordvik installed with -install and run by a supervisor that starts and restarts it as
// systemd does with the unit it wrote, set up as the documents say (no NOEXITONERROR): it comes
// back after SAP was away and after its database session was ended, and stores every IDoc
// once; a database it cannot reach at the start is no configuration error.
#include <fstream>
#include <thread>

#include "ordvik_fixture.h"
#include "velktest/await.h"
#include "velktest/outage_answer.h"
#include "velktest/supervisor.h"

namespace e2e {
namespace {

using velktest::SimpleOrder;

// The unit's times a tenth as long: RestartSec=5 restarts after half a second.
constexpr double kTimeScale = 0.1;

class OrdvikSupervised : public OrdvikTest {
protected:
    std::unique_ptr<velktest::Supervisor> Supervise() {
        const auto unit = velktest::InstallUnit(velktest::BinDir() / "ordvik", "a", "ORDVIK-a", m_dir / "systemd");
        auto s = std::make_unique<velktest::Supervisor>(unit, Env(), m_dir / "journal.txt", kTimeScale);
        s->Start();
        return s;
    }
    template <class Pred>
    bool WaitUntil(Pred pred, const std::string& what) {
        return velktest::WaitUntilOrFail(pred, what);
    }
    // The calls are stored, and the supervisor gave up on nothing.
    void ExpectStoredOnce(velktest::Supervisor& ordvik, const std::vector<std::string>& orders) {
        EXPECT_EQ(Rows("select orderno from vk_order order by orderno"), orders) << ordvik.Journal();
        EXPECT_FALSE(ordvik.Failed());
        EXPECT_EQ(ordvik.Stop(), 0);
    }
};

TEST_P(OrdvikSupervised, AnInstalledConverterComesBackAfterSapWasAway) {
    auto ordvik = Supervise();
    ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Journal();
    ASSERT_TRUE(SendUntilSent({SimpleOrder(401)}).sent);
    RestartSap();
    // The gateway went away: ordvik ends (31) and its unit starts it again, until it registers.
    ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Journal();
    EXPECT_TRUE(SendUntilSent({SimpleOrder(402)}, std::chrono::seconds(30)).sent);
    EXPECT_FALSE(ordvik->ExitCodes().empty()) << "the outage ended the converter";
    for (int code : ordvik->ExitCodes()) EXPECT_NE(code, 0);
    ExpectStoredOnce(*ordvik, {"4500000401", "4500000402"});
}

// The server ends the converter's idle session: the next call fails, ordvik ends (33), its
// unit starts it again, which connects at once, and SAP's resend is stored once; with
// NOEXITONERROR the worker connects again itself. The protocol's last word on the outage is
// "Database ... is connected again", wherever its failure lines went: at DEBUGLEVEL 0 these
// are the driver's A lines alone.
TEST_P(OrdvikSupervised, ItsDatabaseSessionEndedCostsOneRestart) {
    if (GetParam() != velktest::DbBackend::PostgreSQL) GTEST_SKIP() << "a database server ends sessions";
    std::vector<std::string> orders;
    int order = 500;
    struct Case { const char* level; bool goesOn; } cases[] = {{"0", false}, {"1", false}, {"0", true}};
    for (const Case& c : cases) {
        const std::string level = c.level;
        SCOPED_TRACE("DEBUGLEVEL " + level + (c.goesOn ? ", NOEXITONERROR" : ""));
        WriteRegistry("", "-D " + level);
        if (c.goesOn) Setting("NOEXITONERROR", "1");
        const std::filesystem::path protocol = m_dir / ("prot" + level + (c.goesOn ? "-on" : "") + ".txt");
        Setting("PROTFILE", protocol.string());
        std::filesystem::remove(m_dir / "journal.txt");
        std::filesystem::remove_all(m_dir / "systemd");
        auto ordvik = Supervise();
        ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Journal();
        ASSERT_TRUE(SendUntilSent({SimpleOrder(++order)}).sent);
        orders.push_back("4500000" + std::to_string(order));
        Query("select pg_terminate_backend(pid) from pg_stat_activity where datname = current_database() and "
              "pid <> pg_backend_pid()");
        EXPECT_TRUE(SendUntilSent({SimpleOrder(++order)}, std::chrono::seconds(30)).sent);
        orders.push_back("4500000" + std::to_string(order));
        EXPECT_EQ(ordvik->ExitCodes(), (c.goesOn ? std::vector<int>{} : std::vector<int>{33}));
        ExpectStoredOnce(*ordvik, orders);
        EXPECT_FALSE(std::filesystem::exists(m_dir / "systemd" / "state" / "ORDVIK-a" / "ORDVIK-a.dboutage"));
        EXPECT_TRUE(velktest::LastFailureAnswered(velktest::ReadFile(protocol), Dsn()));
        EXPECT_TRUE(velktest::LastFailureAnswered(ordvik->Journal(), Dsn()));
    }
}

// A database server that is not there at the start ends ordvik with 34, which its unit
// restarts; a data source that does not exist and an SQLite file in a folder that does not
// exist (1) are not restarted, and the end line names the file and why. The event log sends
// the operator to the settings only for a configuration error, and gives every end with its
// exit code and reason as an error.
TEST_P(OrdvikSupervised, ADatabaseThatCannotBeReachedAtTheStartIsTriedAgain) {
    if (GetParam() != velktest::DbBackend::SQLite) GTEST_SKIP() << "neither data source is the test database";
    const std::string missing = (m_dir / "nofolder" / "velk.db").string();
    std::ofstream(Db().OdbcDir() / "odbc.ini", std::ios::app)
        << "\n[pgdown]\nDriver=PostgreSQL\nServername=127.0.0.1\nPort=1\nDatabase=velk\n"
        << "\n[nofolder]\nDriver=SQLite3\nDatabase=" << missing << "\n";
    struct Case { const char* dsn; int code; bool restarted; std::string line; } cases[] = {
        {"nosuchdsn", 1, false, "ordvik ends with exit code 1: the database cannot be connected (DSN nosuchdsn): "},
        {"pgdown", 34, true, "ordvik ends with exit code 34: the database of DSN pgdown cannot be reached: "},
        {"nofolder", 1, false, "the SQLite database file " + missing + " cannot be opened: its folder " +
                                   (m_dir / "nofolder").string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dsn);
        WriteRegistry("", "-D 1", c.dsn);
        std::filesystem::remove(m_dir / "journal.txt");
        std::filesystem::remove(m_dir / "events.log");
        std::filesystem::remove_all(m_dir / "systemd");
        auto ordvik = Supervise();
        WaitUntil([&] { return ordvik->Inactive() || ordvik->Starts() >= 2; }, "neither ended nor restarted");
        ordvik->Stop();
        const std::vector<int> codes = ordvik->ExitCodes();
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes[0], c.code) << ordvik->Journal();
        EXPECT_EQ(ordvik->Starts() >= 2, c.restarted);
        EXPECT_EQ(ordvik->Failed(), !c.restarted);
        EXPECT_NE(ordvik->Journal().find(c.line), std::string::npos) << ordvik->Journal();
        const std::string events = velktest::ReadFile(m_dir / "events.log");
        EXPECT_EQ(events.find("ODBC-Error! Check registry DSN entry") != std::string::npos, c.code == 1) << events;
        const std::size_t stopped = events.find("|Service Stopped, exit code " + std::to_string(c.code) + ": ");
        ASSERT_NE(stopped, std::string::npos) << events;
        const std::size_t begin = events.rfind('\n', stopped) == std::string::npos ? 0 : events.rfind('\n', stopped) + 1;
        EXPECT_NE(events.substr(begin, stopped - begin).find(" ERROR "), std::string::npos) << events;
    }
}

VELK_INSTANTIATE_DB_TEST(OrdvikSupervised);

}  // namespace
}  // namespace e2e
