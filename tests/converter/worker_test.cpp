// The converter's worker in-process, on an injected clock: its passes, back-off, stop and
// error policy, against sapsim in-process and the test database (SQLite and PostgreSQL).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "converter.h"
#include "sapsim/server.h"
#include "service_shell.h"
#include "settings.h"
#include "svcrfc.h"
#include "velk/clock.h"
#include "velk/rfc/timeouts.h"
#include "velktest/await.h"
#include "velktest/idocrecords.h"
#include "velktest/odbc.h"

namespace {

constexpr const char* kProgram = "ZWORKER";

std::unique_ptr<sapsim::Server> StartSapsim(std::uint16_t port = 0) {
    sapsim::ServeOptions o;
    o.port = port;
    o.repo = "demo";
    o.logLinesInMemory = 100000;
    o.replyTimeoutMilliseconds = 2000;  // a confirmation nobody serves any more
    auto server = std::make_unique<sapsim::Server>(
        sapsim::Repository::Load((velktest::SourceDir() / "demo" / "sapsim-repo.json").string()), o,
        sapsim::SendOptions{1, std::chrono::milliseconds(0), [](std::chrono::milliseconds) {}});
    server->Start();
    return server;
}

class Worker : public velktest::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped()) return;
        ExecScript(velktest::ReadFile(velktest::SourceDir() / "demo" / "schema.sql"));
        ExecScript(velktest::ReadFile(velktest::SourceDir() / "demo" / "rules.sql"));
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(m_work.path());
        WriteRegistry("-D 1");
        m_clock = std::make_unique<velk::ScopedClock>(m_fake);
        m_fake.OnSleep([this](size_t index) { OnSleep(index); });
        g_Settings = CServiceSettings();
        g_hStopEvent->Reset();
    }
    void TearDown() override {
        g_hStopEvent->Reset();
        m_clock.reset();
        if (!m_oldCwd.empty()) std::filesystem::current_path(m_oldCwd);
        unsetenv("VELK_REGISTRY_FILE");
        DbTest::TearDown();
    }

    void WriteRegistry(const std::string& args) {
        const std::string file = (m_work / "registry.reg").string();
        std::ofstream(file) << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VELK]\n\"DSN\"=\""
                            << Db().Dsn() << "\"\n\"USER\"=\"" << Db().User() << "\"\n\"PASSWORD\"=\"" << Db().Password()
                            << "\"\n\"ARGS\"=\"" << args << "\"\n";
        chmod(file.c_str(), 0600);
        setenv("VELK_REGISTRY_FILE", file.c_str(), 1);
    }

    void Setting(const std::string& key, const std::string& value) {
        Exec("delete from ordvik_config where key = '" + key + "'");
        Exec("insert into ordvik_config (key, value) values ('" + key + "', '" + value + "')");
    }
    void System(std::uint16_t port) {
        Setting("SYSTEM", "-a " + std::string(kProgram) + " -g 127.0.0.1 -x " + std::to_string(port));
    }

    // The fixed waits of the worker (the listen loop's RFCWAIT waits are left out).
    std::vector<long long> Waits() {
        std::vector<long long> out;
        for (long long ms : m_fake.Sleeps())
            if (ms >= 100) out.push_back(ms);
        return out;
    }

    // Runs on the worker's thread at every sleep.
    std::function<void(size_t)> onSleep = [](size_t) {};
    void OnSleep(size_t index) { onSleep(index); }

    // The worker on a thread of its own, its wait bounded: one that has not ended within a
    // minute (it never sleeps, or never sees what ends it) fails the test and is asked to stop;
    // one that goes on after that ends the test's process with a message, as its thread cannot
    // be unwound.
    int Run() {
        auto done = std::async(std::launch::async, [] {
            char arg0[] = "ordvik";
            char* argv[] = {arg0, nullptr};
            return RunConverter(1, argv);
        });
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Standard output may be captured now: the message goes to standard error as well.
            const char* what = "the worker did not end within 60 seconds; it is asked to stop";
            ADD_FAILURE() << what;
            std::fprintf(stderr, "%s\n", what);
            g_hStopEvent->Set();
        }
        return velktest::Await(done, "the worker after the stop request", std::chrono::seconds(30));
    }

    velktest::TempDir m_work;
    std::filesystem::path m_oldCwd;
    velk::FakeClock m_fake;
    std::unique_ptr<velk::ScopedClock> m_clock;
};

TEST_P(Worker, BackOffGrowsUntilARegistrationAndStartsAgainAfterIt) {
    Setting("NOEXITONERROR", "");
    std::uint16_t port;
    {
        auto probe = StartSapsim();
        port = probe->Port();
    }  // nobody listens there now
    System(port);
    std::unique_ptr<sapsim::Server> sap;
    int pauses = 0;
    onSleep = [&](size_t) {
        const long long last = m_fake.Sleeps().back();
        if (last == 3000 && ++pauses == 2) sap = StartSapsim(port);  // the third pass registers
        if (last == 10 && sap && sap->RegistrationCount(kProgram) == 1) sap->CancelRegistration(kProgram);
        if (last == 3000 && pauses == 3) sap.reset();  // the fourth pass cannot register again
        if (Waits().size() == 10) g_hStopEvent->Set();
    };
    EXPECT_EQ(Run(), 32);
    // 1100 and 2100 before the registration, 2000 after it; 3000 after every failed pass.
    EXPECT_EQ(Waits(), (std::vector<long long>{1000, 100, 3000, 1000, 1000, 100, 3000, 3000, 1000, 1000}));
}

TEST_P(Worker, StopEndsTheWorkerAlsoWithNoExitOnError) {
    auto sap = StartSapsim();
    System(sap->Port());
    Setting("NOEXITONERROR", "1");
    onSleep = [&](size_t) {
        if (m_fake.Sleeps().back() == 10) g_hStopEvent->Set();
    };
    testing::internal::CaptureStdout();
    const int result = Run();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 33);
    EXPECT_NE(out.find("Service Stop\n"), std::string::npos) << out;
    EXPECT_EQ(Waits(), (std::vector<long long>{3000}));
    const std::string log = sap->Log().Text();
    EXPECT_EQ(log.find("REGISTER program"), log.rfind("REGISTER program")) << "registered again:\n" << log;
}

// While SAP sends calls back to back the worker is never idle: a stop must end it between two
// calls, or a service manager's stop would wait until SAP falls silent. RfcListen here waits
// longer than the test for each call, so only the check between calls can see the stop.
TEST_P(Worker, StopEndsTheWorkerWhileCallsComeBackToBack) {
    auto sap = StartSapsim();
    System(sap->Port());
    struct ListenLong {
        velk::rfc::Timeouts saved = velk::rfc::CurrentTimeouts();
        ListenLong() {
            velk::rfc::Timeouts t = saved;
            t.listen_ms = 10 * 60 * 1000;
            velk::rfc::SetTimeouts(t);
        }
        ~ListenLong() { velk::rfc::SetTimeouts(saved); }
    } listenLong;
    constexpr auto kLimit = std::chrono::seconds(60);
    std::atomic<bool> ended{false}, freed{false};
    std::atomic<int> sentAfterStop{0};
    std::thread sender([&] {
        const auto end = std::chrono::steady_clock::now() + kLimit;
        while (sap->RegistrationCount(kProgram) != 1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (int n = 0; !ended && std::chrono::steady_clock::now() < end; ++n) {
            const velktest::DemoOrder order = velktest::SimpleOrder(7000 + n);
            const bool sent = sap->SendIdocs(kProgram, {{"ZVKORD01", "", "46C", order.Control(), order.Data()}},
                                             sapsim::kRecords40).sent;
            if (!sent) continue;
            if (g_hStopEvent->IsSet()) ++sentAfterStop;
            if (n == 2) g_hStopEvent->Set();  // amid the stream
        }
        // A worker that went on serving is freed, so that the test ends and says so.
        if (!ended) freed = sap->CancelRegistration(kProgram);
    });
    testing::internal::CaptureStdout();
    const int result = Run();
    ended = true;
    const std::string out = testing::internal::GetCapturedStdout();
    sender.join();
    ASSERT_FALSE(freed) << "the worker served calls for " << kLimit.count() << " s after the stop";
    EXPECT_TRUE(g_hStopEvent->IsSet()) << out;
    EXPECT_EQ(result, 33);
    EXPECT_NE(out.find("Service Stop\n"), std::string::npos) << out;
    EXPECT_LE(sentAfterStop, 1) << "the call under way when the stop came is the last one served";
}

TEST_P(Worker, RfcWaitOfZeroOrLessWaitsOneMillisecond) {
    for (const char* wait : {"0", "-5"}) {
        SCOPED_TRACE(wait);
        g_hStopEvent->Reset();
        g_Settings = CServiceSettings();
        m_fake.ClearSleeps();
        auto sap = StartSapsim();
        System(sap->Port());
        Setting("RFCWAIT", wait);
        onSleep = [&](size_t) {
            if (m_fake.Sleeps().back() == 1) g_hStopEvent->Set();
        };
        EXPECT_EQ(Run(), 33);
        EXPECT_EQ(g_Settings.m_nWait, 1);
    }
}

TEST_P(Worker, AnSqlErrorReadingTheSettingsEndsOnlyThePass) {
    Exec("drop table ordvik_config");
    auto pauses = [this] {
        const auto waits = Waits();
        return std::count(waits.begin(), waits.end(), 3000);
    };
    onSleep = [&](size_t) {
        if (pauses() == 2) g_hStopEvent->Set();
    };
    testing::internal::CaptureStdout();
    const int result = Run();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 33);
    // Two passes, each ended by the error and its pause.
    EXPECT_EQ(pauses(), 2);
    EXPECT_NE(out.find("ODBC Error!\n"), out.rfind("ODBC Error!\n")) << out;
}

TEST_P(Worker, AFailedReconnectEndsThePass) {
    WriteRegistry("-D 1 -l 1");  // reconnect after every call
    auto sap = StartSapsim();
    System(sap->Port());
    // Connecting anew will fail; the open connection stays usable.
    std::function<void()> refuse, allow;
    std::unique_ptr<velktest::TestDatabase> other;
    std::unique_ptr<velktest::OdbcSession> admin;
    if (GetParam() == velktest::DbBackend::PostgreSQL) {
        // A database cannot close itself to connections; another one's session can.
        other = std::make_unique<velktest::TestDatabase>(velktest::DbBackend::PostgreSQL);
        admin = other->Session();
        const std::string name = *Query("select current_database()").at(0).at(0);
        refuse = [&admin, name] { admin->Exec("alter database \"" + name + "\" allow_connections false"); };
        allow = [&admin, name] { admin->Exec("alter database \"" + name + "\" allow_connections true"); };
    } else {
        std::filesystem::path file;
        for (const auto& row : Query("pragma database_list"))
            if (row.at(1).value_or("") == "main") file = *row.at(2);
        refuse = [file] {
            std::filesystem::rename(file, file.string() + ".away");
            std::filesystem::create_directory(file);
        };
        allow = [file] {
            std::filesystem::remove(file);
            std::filesystem::rename(file.string() + ".away", file);
        };
    }
    std::thread sender;
    bool sent = false;
    onSleep = [&](size_t) {
        if (sender.joinable() || m_fake.Sleeps().back() != 10) return;
        refuse();
        sender = std::thread([&] {
            const velktest::DemoOrder order = velktest::SimpleOrder(9001);
            sent = sap->SendIdocs(kProgram, {{"ZVKORD01", "", "46C", order.Control(), order.Data()}}, sapsim::kRecords40)
                       .sent;
        });
    };
    testing::internal::CaptureStdout();
    const int result = Run();
    const std::string out = testing::internal::GetCapturedStdout();
    if (sender.joinable()) sender.join();
    if (allow) allow();
    EXPECT_TRUE(sent);
    EXPECT_EQ(result, 33);
    EXPECT_NE(out.find("The database could not be connected again\n"), std::string::npos) << out;
    EXPECT_EQ(Query("select orderno from vk_order").size(), 1u);
}

TEST_P(Worker, EndsWithoutDatabaseOrSystemAsAnError) {
    testing::internal::CaptureStdout();
    char arg0[] = "ordvik";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(OrdvikWorker(1, argv), 1);  // no SYSTEM in ordvik_config
    WriteRegistry("-d nosuchdsn");
    EXPECT_EQ(OrdvikWorker(1, argv), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Entry SYSTEM missing!"), std::string::npos) << out;
}

VELK_INSTANTIATE_DB_TEST(Worker);

}  // namespace
