// talvex installed with -install and run by a supervisor that starts and restarts it as
// systemd does with the unit it wrote: it comes back after SAP was away, a configuration
// error ends it once while an unreachable database has it started again, and a unit that
// cannot be built holds back no other unit.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "talvex_process.h"
#include "velktest/outage_answer.h"
#include "velktest/supervisor.h"

namespace {

using velktest::DbBackend;

// The unit's times a tenth as long: RestartSec=5 restarts after half a second.
constexpr double kTimeScale = 0.1;

class TalvexSupervised : public sendertest::TalvexE2E {
protected:
    // The installed unit TALVEX-a under a supervisor, started.
    std::unique_ptr<velktest::Supervisor> Supervise() {
        if (!m_unit)
            m_unit = velktest::InstallUnit(velktest::BinDir() / "talvex", "a", "TALVEX-a", m_work.path() / "systemd");
        auto s = std::make_unique<velktest::Supervisor>(
            *m_unit,
            std::map<std::string, std::string>{{"VELK_REGISTRY_FILE", Registry().string()},
                                               {"VELK_EVENTLOG_FILE", (m_work.path() / "events.log").string()}},
            m_work.path() / "journal.txt", kTimeScale);
        s->Start();
        return s;
    }
    std::filesystem::path Registry() { return m_registryDir.path() / "registry.reg"; }
    std::string Status(int number) {
        const auto rows = Query("select sstatus from talvbuffer where snummer = " + std::to_string(number));
        return rows.empty() ? "" : rows[0][0].value_or("NULL");
    }
    std::size_t ProtocolLines(const std::string& text) {
        const std::string p = velktest::ReadFile(m_work.path() / "prot.txt");
        std::size_t n = 0;
        for (std::size_t at = 0; (at = p.find(text, at)) != std::string::npos; at += text.size()) ++n;
        return n;
    }

    std::optional<velktest::UnitFile> m_unit;
};

// An older unit whose structure names a segment missing from talvidocstr fails alone at every
// poll; a younger one that SAP refused once is sent at the next poll, and talvex runs on, with
// NOEXITONERROR and without it. The older unit's failure is written once.
TEST_P(TalvexSupervised, AUnitThatCannotBeBuiltHoldsBackNoOtherUnit) {
    WriteRegistry({"TALVEX-a"}, "");
    Exec("insert into talvburtype values ('BAD', 'ZVKORD01', 'ZVKORD', 'DEMOCLNT')");
    Exec("insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) values "
         "('BAD', 'Z1VKITM', 'ITEMNO', 6, '1', NULL, NULL)");
    const std::string failure = "Type BAD, segment Z1VKITM, field ITEMNO (pos 1): IDoc type ZVKORD01 has no such "
                                "segment in talvidocstr";
    for (bool noExitOnError : {false, true}) {
        SCOPED_TRACE(noExitOnError ? "NOEXITONERROR" : "exit on error");
        Exec("delete from kesk_config where key = 'NOEXITONERROR'");
        if (noExitOnError) SetConfig("NOEXITONERROR", "1");
        // Each case with a unit of its own: no row with the pause and lines of the former one.
        Exec("delete from talvbuffer");
        Exec("delete from talvex_unit_tid");
        std::filesystem::remove(m_work.path() / "prot.txt");
        AddUnit("BAD", "07", 1, "20080302130000", "000010", "S");
        AddOrder(2);
        m_sap->Server().FaultSwitches().Arm(sapsim::Fault::FailBeforeExecute, 1, "IDOC_INBOUND_ASYNCHRONOUS");
        const std::size_t received = Received().size();

        auto talvex = Supervise();
        sendertest::TalvexProcess::WaitUntil([&] { return Status(2) == "03" || talvex->Inactive(); },
                                             std::chrono::seconds(60), "unit 2 was not sent");
        ASSERT_EQ(Status(2), "03") << talvex->Journal();
        // A few polls more, each trying unit 1 again.
        const std::size_t polls = ProtocolLines(" Wait\n");
        sendertest::TalvexProcess::WaitUntil([&] { return ProtocolLines(" Wait\n") >= polls + 3 || talvex->Inactive(); },
                                             std::chrono::seconds(60), "talvex polled no more");
        EXPECT_EQ(talvex->ExitCodes(), std::vector<int>{}) << "talvex never ended: " << talvex->Journal();
        EXPECT_EQ(talvex->Stop(), 0);
        EXPECT_EQ(Status(1), "07");
        EXPECT_EQ(ProtocolLines(failure), 2u) << "once, in its own line and its Problem line";
        EXPECT_EQ(Received().size(), received + 1) << "unit 2 once, unit 1 never";
    }
}

// SAP goes away while units flow: talvex, installed as the documents say (no NOEXITONERROR),
// ends with the outage and is started again by its unit until SAP is back; every unit reaches
// SAP exactly once.
TEST_P(TalvexSupervised, AnInstalledSenderComesBackAfterSapWasAway) {
    WriteRegistry({"TALVEX-a"}, "");
    constexpr int kBefore = 5, kUnits = 12;
    for (int i = 1; i <= kBefore; ++i) AddOrder(i);
    auto talvex = Supervise();
    ASSERT_TRUE(sendertest::TalvexProcess::WaitUntil([&] { return CountStatus("03") == kBefore; },
                                                     std::chrono::seconds(60), "the first units were not sent"));
    const auto before = Received();
    m_sap->Stop();
    for (int i = kBefore + 1; i <= kUnits; ++i) AddOrder(i);
    // The outage ends talvex; its unit starts it again.
    sendertest::TalvexProcess::WaitUntil([&] { return !talvex->ExitCodes().empty() || talvex->Inactive(); },
                                         std::chrono::seconds(60), "talvex never noticed that SAP was away");
    m_sap->Restart();
    sendertest::TalvexProcess::WaitUntil([&] { return CountStatus("03") == kUnits || talvex->Inactive(); },
                                         std::chrono::seconds(60), "not every unit was sent after SAP came back");
    EXPECT_EQ(CountStatus("03"), static_cast<std::size_t>(kUnits)) << talvex->Journal();
    EXPECT_FALSE(talvex->Failed());
    EXPECT_EQ(talvex->Stop(), 0);
    const std::vector<int> codes = talvex->ExitCodes();
    ASSERT_GE(codes.size(), 2u);
    for (std::size_t i = 0; i + 1 < codes.size(); ++i) EXPECT_EQ(codes[i], 33) << "an outage, restarted";
    const auto after = Received();
    std::multiset<std::string> orders;
    for (const auto* part : {&before, &after})
        for (const auto& r : *part) orders.insert(r.idoc.data.at(0).substr(63, 10));
    EXPECT_EQ(orders.size(), static_cast<std::size_t>(kUnits)) << "no unit twice";
    EXPECT_EQ(std::set<std::string>(orders.begin(), orders.end()).size(), static_cast<std::size_t>(kUnits));
}

// The server ends talvex's session between two polls: the next poll fails, talvex ends (33),
// its unit starts it again, which connects at once, and every unit is sent once; with
// NOEXITONERROR the worker connects again itself. The protocol's last word on the outage is
// "Database ... is connected again", wherever its failure lines went: at DEBUGLEVEL 0 these
// are the driver's A lines alone.
TEST_P(TalvexSupervised, ItsDatabaseSessionEndedCostsOneRestart) {
    if (GetParam() != DbBackend::PostgreSQL) GTEST_SKIP() << "a database server ends sessions";
    const std::filesystem::path record = m_work.path() / "systemd" / "state" / "TALVEX-a" / "TALVEX-a.dboutage";
    int units = 0;
    struct Case { const char* level; bool goesOn; } cases[] = {{"0", false}, {"1", false}, {"0", true}};
    for (const Case& c : cases) {
        const std::string level = c.level;
        SCOPED_TRACE("DEBUGLEVEL " + level + (c.goesOn ? ", NOEXITONERROR" : ""));
        WriteRegistry({"TALVEX-a"}, "-D " + level);
        if (c.goesOn) SetConfig("NOEXITONERROR", "1");
        const std::filesystem::path protocol = m_work.path() / ("prot" + level + (c.goesOn ? "-on" : "") + ".txt");
        SetConfig("PROTFILE", protocol.string());
        std::filesystem::remove(m_work.path() / "journal.txt");
        AddOrder(++units);
        auto talvex = Supervise();
        ASSERT_TRUE(sendertest::TalvexProcess::WaitUntil([&] { return CountStatus("03") == std::size_t(units); },
                                                         std::chrono::seconds(60), "the first unit was not sent"));
        Query("select pg_terminate_backend(pid) from pg_stat_activity where datname = current_database() and "
              "pid <> pg_backend_pid()");
        if (!c.goesOn)
            sendertest::TalvexProcess::WaitUntil([&] { return !talvex->ExitCodes().empty() || talvex->Inactive(); },
                                                 std::chrono::seconds(60), "talvex never met the lost session");
        AddOrder(++units);
        // The record goes once the start that connects has answered it.
        sendertest::TalvexProcess::WaitUntil(
            [&] {
                return (CountStatus("03") == std::size_t(units) && !std::filesystem::exists(record)) ||
                       talvex->Inactive();
            },
            std::chrono::seconds(60), "the unit after the outage was not sent, or the record stays");
        EXPECT_EQ(talvex->Stop(), 0);
        EXPECT_EQ(talvex->ExitCodes(), (c.goesOn ? std::vector<int>{0} : std::vector<int>{33, 0})) << talvex->Journal();
        EXPECT_FALSE(std::filesystem::exists(record));
        EXPECT_TRUE(velktest::LastFailureAnswered(velktest::ReadFile(protocol), Dsn()));
        EXPECT_TRUE(velktest::LastFailureAnswered(talvex->Journal(), Dsn()));
    }
    ExpectEachOrderOnce(static_cast<std::size_t>(units));
}

// A data source that does not exist and an SQLite file in a folder that does not exist end
// the installed talvex once with exit code 1, which its unit does not restart, the file and
// why named; a database server that cannot be reached ends it with 34, and its unit starts it
// again. The event log sends the operator to the settings only for a configuration error,
// and gives every end with its exit code and reason as an error.
TEST_P(TalvexSupervised, AConfigurationErrorEndsItOnceAnUnreachableDatabaseIsTriedAgain) {
    if (GetParam() != DbBackend::SQLite) GTEST_SKIP() << "neither data source is the test database";
    const std::string missing = (m_work.path() / "nofolder" / "velk.db").string();
    std::ofstream(Db().OdbcDir() / "odbc.ini", std::ios::app)
        << "\n[pgdown]\nDriver=PostgreSQL\nServername=127.0.0.1\nPort=1\nDatabase=velk\n"
        << "\n[nofolder]\nDriver=SQLite3\nDatabase=" << missing << "\n";
    struct Case { const char* dsn; int code; bool restarted; std::string line; } cases[] = {
        {"nosuchdsn", 1, false, "talvex ends with exit code 1: no connection to the database of DSN nosuchdsn: "},
        {"pgdown", 34, true, "talvex ends with exit code 34: the database of DSN pgdown cannot be reached: "},
        {"nofolder", 1, false, "the SQLite database file " + missing + " cannot be opened: its folder " +
                                   (m_work.path() / "nofolder").string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dsn);
        std::ofstream(Registry()) << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TALVEX-a]\n\"DSN\"=\""
                                  << c.dsn << "\"\n";
        std::filesystem::remove(m_work.path() / "journal.txt");
        std::filesystem::remove(m_work.path() / "events.log");
        auto talvex = Supervise();
        sendertest::TalvexProcess::WaitUntil([&] { return talvex->Inactive() || talvex->Starts() >= 2; },
                                             std::chrono::seconds(60), "talvex was neither ended nor restarted");
        talvex->Stop();
        const std::vector<int> codes = talvex->ExitCodes();
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes[0], c.code) << talvex->Journal();
        EXPECT_EQ(talvex->Starts() >= 2, c.restarted);
        EXPECT_EQ(talvex->Failed(), !c.restarted);
        EXPECT_NE(talvex->Journal().find(c.line), std::string::npos) << talvex->Journal();
        const std::string events = velktest::ReadFile(m_work.path() / "events.log");
        EXPECT_EQ(events.find("ODBC-Error! Check registry DSN entry") != std::string::npos, c.code == 1) << events;
        const std::size_t stopped = events.find("|Service Stopped, exit code " + std::to_string(c.code) + ": ");
        ASSERT_NE(stopped, std::string::npos) << events;
        const std::size_t begin = events.rfind('\n', stopped) == std::string::npos ? 0 : events.rfind('\n', stopped) + 1;
        EXPECT_NE(events.substr(begin, stopped - begin).find(" ERROR "), std::string::npos) << events;
    }
}

VELK_INSTANTIATE_DB_TEST(TalvexSupervised);

}  // namespace
