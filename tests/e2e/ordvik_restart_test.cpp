// ordvik while its PostgreSQL server restarts under load: a cluster of the test's own is
// stopped while sapsim sends calls and started again; the converter notices the lost
// connection, registers again once the database is back, and every IDoc is stored once,
// without anyone restarting the converter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "ordvik_fixture.h"
#include "velktest/command.h"
#include "velktest/supervisor.h"

namespace e2e {
namespace {

constexpr int kCalls = 60;
constexpr int kPerCall = 2;
constexpr int kSenders = 3;
constexpr int kBeforeStop = 15;  // calls that may go before the server stops

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// A port nobody listens on now, below the kernel's range for outgoing connections: the
// server gives its port up while it is down, and a client socket must not take it meanwhile.
int FreePort() {
    std::random_device seed;
    const int first = 20000 + static_cast<int>(seed() % 9000);
    for (int port = first; port < first + 3000; ++port) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (free) return port;
    }
    throw std::runtime_error("no free port");
}

// A PostgreSQL cluster of this test alone (as scripts/pg.sh makes one), so that stopping it
// touches no other test. The server's programs come from VELK_PG_BINDIR.
class PrivateCluster {
public:
    PrivateCluster() {
        const char* bin = std::getenv("VELK_PG_BINDIR");
        if (!bin || !*bin) throw std::runtime_error("VELK_PG_BINDIR is not set (scripts/pg.sh exports it)");
        m_bin = bin;
        char pattern[] = "/tmp/velk-restart.XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("no folder for the cluster");
        m_dir = pattern;
        // The server refuses to run as root.
        if (geteuid() == 0) {
            const passwd* pw = getpwnam("postgres");
            if (!pw || chown(m_dir.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("cannot give the cluster's folder to postgres");
            m_as = "runuser -u postgres -- ";
        }
        Run(m_bin + "/initdb -D " + m_dir + "/data -A trust -U postgres -E UTF8 --no-sync > " + m_dir +
            "/initdb.log 2>&1");
        m_port = FreePort();
        Start();
    }
    ~PrivateCluster() {
        velktest::RunCommand(m_as + m_bin + "/pg_ctl -D " + m_dir + "/data -m immediate -w stop > /dev/null 2>&1");
        std::filesystem::remove_all(m_dir);
    }
    PrivateCluster(const PrivateCluster&) = delete;
    PrivateCluster& operator=(const PrivateCluster&) = delete;

    void Start() {
        Run(m_bin + "/pg_ctl -D " + m_dir + "/data -l " + m_dir + "/server.log -w -t 60 -o \"-p " +
            std::to_string(m_port) + " -k " + m_dir + " -c listen_addresses=127.0.0.1 -c fsync=off\" start > /dev/null");
    }
    // As an operator stops it: sessions are ended, open transactions rolled back.
    void Stop() { Run(m_bin + "/pg_ctl -D " + m_dir + "/data -m fast -w -t 60 stop > /dev/null"); }
    int Port() const { return m_port; }
    std::string Log() const { return velktest::ReadFile(m_dir + "/server.log"); }

private:
    void Run(const std::string& command) {
        const velktest::CommandResult r = velktest::RunCommand(m_as + command);
        if (r.status != 0)
            throw std::runtime_error(command + " failed: " + r.output + velktest::ReadFile(m_dir + "/initdb.log") +
                                     velktest::ReadFile(m_dir + "/server.log"));
    }

    std::string m_bin, m_dir, m_as;
    int m_port = 0;
};

class OrdvikRestart : public OrdvikTest {
protected:
    // A cluster of the test's own; null, with the test failed, when it cannot be made.
    static std::unique_ptr<PrivateCluster> NewCluster() {
        try {
            return std::make_unique<PrivateCluster>();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return nullptr;
        }
    }
    static constexpr const char* kDsn = "velkrestart";
    // The demo schema and rules and the converter's settings on the cluster, and a data
    // source for it beside the test's own, which the registry names.
    void UseCluster(const PrivateCluster& cluster, bool noExitOnError) {
        std::ofstream(Db().OdbcDir() / "odbc.ini", std::ios::app)
            << "\n[" << kDsn << "]\nDriver=PostgreSQL\nServername=127.0.0.1\nPort=" << cluster.Port()
            << "\nDatabase=postgres\nUsername=postgres\nCommLog=0\nDebug=0\n";
        velktest::OdbcSession session(kDsn, "postgres", "");
        session.ExecScript(velktest::ReadFile(velktest::SourceDir() / "demo" / "schema.sql"));
        session.ExecScript(velktest::ReadFile(velktest::SourceDir() / "demo" / "rules.sql"));
        session.Exec("update ordvik_segment set presql = null");  // a second run of an IDoc would else hide itself
        session.Exec("insert into ordvik_config (key, value) values ('SYSTEM', " +
                     Quoted("-a " + std::string(kProgram) + " -g 127.0.0.1 -x " + std::to_string(Sap().Port())) + ")");
        if (noExitOnError) session.Exec("insert into ordvik_config (key, value) values ('NOEXITONERROR', '')");
        WriteRegistry("", "-D 2", kDsn);
    }
};

TEST_P(OrdvikRestart, APostgreSqlRestartUnderLoadStoresEveryIDocOnceWithoutRestartingTheConverter) {
    if (GetParam() != velktest::DbBackend::PostgreSQL) GTEST_SKIP() << "a database server restarts";
    const std::unique_ptr<PrivateCluster> cluster = NewCluster();
    if (!cluster) return;
    const std::string dsn = kDsn;
    UseCluster(*cluster, true);

    auto ordvik = Start();
    ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();

    std::vector<std::vector<velktest::DemoOrder>> calls(kCalls);
    for (int i = 0; i < kCalls * kPerCall; ++i) calls[i / kPerCall].push_back(velktest::SimpleOrder(5000 + i, 2));
    std::atomic<int> sent{0}, unsent{0}, next{0};
    std::atomic<bool> stopped{false};
    // One deadline for the whole load: a converter that never recovers fails the test in
    // minutes, not call after call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&] {
            for (int c = next++; c < kCalls; c = next++) {
                // The calls after the first ones wait for the server to be down, so some
                // surely meet the lost connection.
                while (c >= kBeforeStop && !stopped && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
                if (SendUntilSent(calls[static_cast<std::size_t>(c)], std::max(left, std::chrono::seconds(0))).sent)
                    ++sent;
                else
                    ++unsent;
            }
        });

    // The restart: once IDocs flow, the server stops; it starts again when the converter has
    // noticed (its registration ends with the pass).
    bool noticed = false;
    std::string failure;
    try {
        while (sent < 10 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cluster->Stop();
        stopped = true;
        noticed = WaitForRegistrations(0, std::chrono::seconds(90));
        // Three attempts to connect while the server is down: each prints "DSN Error" on the
        // console, but the protocol says so once.
        auto attempts = [&] {
            const std::string out = ordvik->Output();
            std::size_t n = 0;
            for (std::size_t at = out.find("DSN Error"); at != std::string::npos; at = out.find("DSN Error", at + 1)) ++n;
            return n;
        };
        while (noticed && attempts() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cluster->Start();
    } catch (const std::exception& e) {
        stopped = true;
        failure = e.what();
    }
    for (auto& t : senders) t.join();
    ASSERT_EQ(failure, "");
    EXPECT_TRUE(noticed) << ordvik->Output();

    EXPECT_EQ(unsent, 0);
    auto check = std::make_unique<velktest::OdbcSession>(dsn, "postgres", "");
    auto rows = [&](const std::string& sql) { return velktest::JoinRows(check->Query(sql)); };
    const int idocs = kCalls * kPerCall;
    EXPECT_EQ(rows("select count(*), count(distinct orderno) from vk_order"),
              (std::vector<std::string>{std::to_string(idocs) + "|" + std::to_string(idocs)}));
    EXPECT_EQ(rows("select count(*) from vk_item"), (std::vector<std::string>{std::to_string(idocs * 2)}));
    EXPECT_TRUE(rows("select orderno, itemno from vk_item group by orderno, itemno having count(*) > 1").empty());
    check.reset();

    // The same process, registered again, serving on.
    EXPECT_TRUE(ordvik->Running());
    EXPECT_EQ(Sap().RegistrationCount(kProgram), 1u);
    const std::string out = ordvik->Output();
    EXPECT_NE(out.find("The connection to the database is lost"), std::string::npos) << out;
    // The database that stayed away: once, with the driver's reason, and its return.
    std::size_t reconnects = 0;
    for (std::size_t at = out.find("\nE"); at != std::string::npos; at = out.find("\nE", at + 1))
        if (out.compare(at + 16, 40, " The database cannot be connected (SQLST") == 0) ++reconnects;
    EXPECT_EQ(reconnects, 1u) << out;
    EXPECT_NE(out.find(" Database " + dsn + " is connected again\n"), std::string::npos) << out;
    ordvik->Signal(SIGTERM);
    EXPECT_EQ(ordvik->Wait(std::chrono::seconds(30)), 0) << out;
}

// ordvik installed as the documents say (no NOEXITONERROR) under a supervisor that restarts it
// as systemd does with its unit, idle while its database server stops: the next call ends it
// (33), every start while the server is down ends with 34 and is restarted, and once the server
// is back SAP's resend is stored once, and answers the failure that the first process wrote.
TEST_P(OrdvikRestart, AnInstalledConverterIsStartedAgainUntilTheDatabaseIsBack) {
    if (GetParam() != velktest::DbBackend::PostgreSQL) GTEST_SKIP() << "a database server restarts";
    const std::unique_ptr<PrivateCluster> cluster = NewCluster();
    if (!cluster) return;
    UseCluster(*cluster, false);
    const auto unit = velktest::InstallUnit(velktest::BinDir() / "ordvik", "a", "ORDVIK-a", m_dir / "systemd");
    velktest::Supervisor ordvik(unit, Env(), m_dir / "journal.txt", 0.1);
    ordvik.Start();
    ASSERT_TRUE(WaitForRegistrations(1)) << ordvik.Journal();
    ASSERT_TRUE(SendUntilSent({velktest::SimpleOrder(601)}).sent);

    cluster->Stop();
    const auto first = SendOnce({velktest::SimpleOrder(602)});
    EXPECT_FALSE(first.sent);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto restartedWhileDown = [&] {
        const std::vector<int> codes = ordvik.ExitCodes();
        return std::find(codes.begin(), codes.end(), 34) != codes.end();
    };
    while (!restartedWhileDown() && !ordvik.Inactive() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(restartedWhileDown()) << ordvik.Journal();
    cluster->Start();
    EXPECT_TRUE(SendUntilSent({velktest::SimpleOrder(602)}, std::chrono::seconds(60), first.tid).sent)
        << ordvik.Journal();
    EXPECT_FALSE(ordvik.Failed());
    EXPECT_EQ(ordvik.Stop(), 0);
    const std::string journal = ordvik.Journal();
    const std::size_t failed = journal.find(" The record of stored IDocs cannot be read for TID " + first.tid + ": ");
    const std::size_t stored =
        journal.find(" IDocs of the call of TID " + first.tid + " are stored after 1 failed call\n");
    EXPECT_NE(failed, std::string::npos) << journal;
    EXPECT_NE(stored, std::string::npos) << journal;
    EXPECT_LT(failed, stored) << journal;
    velktest::OdbcSession check(kDsn, "postgres", "");
    EXPECT_EQ(velktest::JoinRows(check.Query("select orderno from vk_order order by orderno")),
              (std::vector<std::string>{"4500000601", "4500000602"}));
    for (int code : ordvik.ExitCodes()) EXPECT_TRUE(code == 33 || code == 34 || code == 0) << code;
}

VELK_INSTANTIATE_DB_TEST(OrdvikRestart);

}  // namespace
}  // namespace e2e
