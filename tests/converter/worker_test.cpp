// The converter's worker in-process, on an injected clock: its passes, back-off, stop and
// error policy, against sapsim in-process and the test database (SQLite and PostgreSQL).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "converter.h"
#include "crfcconn.h"
#include "idocglob.h"
#include "sapsim/server.h"
#include "service_shell.h"
#include "settings.h"
#include "svcrfc.h"
#include "velk/clock.h"
#include "velk/rfc/timeouts.h"
#include "velktest/await.h"
#include "velktest/idocrecords.h"
#include "velktest/odbc.h"
#include "velktest/tempdir.h"

namespace {

constexpr const char* kProgram = "ZWORKER";

std::unique_ptr<sapsim::Server> StartSapsim(std::uint16_t port = 0, const char* codePage = "1100") {
    sapsim::ServeOptions o;
    o.port = port;
    o.codepage = codePage;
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

    // RunConverter with its console output.
    int Run(std::string& out) {
        testing::internal::CaptureStdout();
        const int result = Run();
        out = testing::internal::GetCapturedStdout();
        return result;
    }

    // Sends one call with these orders under one TID until SAP would call it sent, or for
    // at most 60 seconds; runs on a thread of its own while the worker serves.
    void SendInBackground(sapsim::Server& sap, std::vector<velktest::DemoOrder> orders, const std::string& tid = "") {
        m_sender = std::thread([this, &sap, orders, tid] {
            std::vector<sapsim::FlatIdoc> idocs;
            for (const auto& o : orders) idocs.push_back({"ZVKORD01", "", "46C", o.Control(), o.Data()});
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            sapsim::IdocSender::Outcome out = sap.SendIdocs(kProgram, idocs, sapsim::kRecords40, tid);
            m_firstAttempt = out;
            m_attempted = true;
            while (!out.sent && !m_stopSending && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                out = sap.SendIdocs(kProgram, idocs, sapsim::kRecords40, out.tid);
            }
            m_outcome = out;
            m_sent = out.sent;
            m_senderDone = true;
        });
    }
    // Once the worker has ended, nobody will take the call.
    void JoinSender() {
        m_stopSending = true;
        if (m_sender.joinable()) m_sender.join();
        m_stopSending = false;
    }
    // Runs the steps one by one, each at an idle wait of the registered worker once the call
    // before is answered; `before` runs ahead of each. `next` counts the steps taken.
    void StepAtIdleWaits(sapsim::Server& sap, std::vector<std::function<void()>>& steps, std::size_t& next,
                         std::function<void()> before = [] {}) {
        onSleep = [this, &sap, &steps, &next, before](size_t) {
            if (m_fake.Sleeps().back() != 10 || (m_sender.joinable() && !m_senderDone) || next == steps.size()) return;
            if (sap.RegistrationCount(kProgram) != 1) return;
            JoinSender();
            m_senderDone = false;
            before();
            steps[next++]();
        };
    }
    // SAP sends the IDocs in one call, and again under its TID after each call but the last;
    // afterCall[i] runs once call i is answered, then the worker is stopped. Each call's outcome
    // in `sent`, the TID in `tid`, the worker's console in `out`; the worker's result.
    int CallsUnderOneTid(sapsim::Server& sap, const std::vector<sapsim::FlatIdoc>& idocs,
                         const std::vector<std::function<void()>>& afterCall, std::string& tid,
                         std::vector<bool>& sent, std::string& out) {
        tid.clear();
        sent.clear();
        m_senderDone = false;
        auto send = [&] {
            m_sender = std::thread([this, &sap, idocs, again = tid] {
                m_firstAttempt = sap.SendIdocs(kProgram, idocs, sapsim::kRecords40, again);
                m_senderDone = true;
            });
        };
        std::vector<std::function<void()>> steps = {send};
        for (std::size_t i = 0; i < afterCall.size(); ++i)
            steps.push_back([&, i] {
                sent.push_back(m_firstAttempt.sent);
                tid = m_firstAttempt.tid;
                afterCall[i]();
                if (i + 1 < afterCall.size())
                    send();
                else
                    g_hStopEvent->Set();
            });
        std::size_t next = 0;
        StepAtIdleWaits(sap, steps, next);
        const int result = Run(out);
        JoinSender();
        EXPECT_EQ(next, steps.size()) << out;
        return result;
    }
    std::thread m_sender;
    std::atomic<bool> m_attempted{false}, m_senderDone{false}, m_sent{false}, m_stopSending{false};
    sapsim::IdocSender::Outcome m_firstAttempt, m_outcome;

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
    ASSERT_NE(out.find("OK: Register to SAP system"), std::string::npos) << out;
    EXPECT_EQ(out.find("OK: Register to SAP system"), out.rfind("OK: Register to SAP system")) << "registered again:\n"
                                                                                              << out;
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

TEST_P(Worker, RfcWaitOfZeroOrLessWaitsOneMillisecondAndNoNumberTheDefault) {
    const struct {
        const char* value;
        int wait;
        bool warned;
    } cases[] = {{"0", 1, false}, {"-5", 1, false}, {"25", 25, false}, {"fast", 10, true}, {"12ms", 10, true}, {"", 10, true}};
    WriteRegistry("-D 2");  // W lines too
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        g_hStopEvent->Reset();
        g_Settings = CServiceSettings();
        m_fake.ClearSleeps();
        auto sap = StartSapsim();
        System(sap->Port());
        Setting("RFCWAIT", c.value);
        onSleep = [&](size_t) {
            if (m_fake.Sleeps().back() == c.wait) g_hStopEvent->Set();
        };
        std::string out;
        EXPECT_EQ(Run(out), 33);
        EXPECT_EQ(g_Settings.m_nWait, c.wait);
        const std::string warning = std::string("Entry RFCWAIT '") + c.value + "' is no number, set to '10'\n";
        EXPECT_EQ(out.find(warning) != std::string::npos, c.warned) << out;
        if (c.warned) {
            EXPECT_EQ(out[out.rfind('\n', out.find(warning)) + 1], 'W') << out;
        }
    }
}

TEST_P(Worker, ALostDatabaseEndsThePassAndTheNextPassReceivesAgain) {
    if (GetParam() != velktest::DbBackend::PostgreSQL) GTEST_SKIP() << "a SQLite file has no connection to lose";
    // The server ends the converter's session: seen by the check hook of the next call, or
    // by the conversion itself (a presql that ends its own session while a switch row exists).
    Exec("create table kill_switch (k varchar(1))");
    // Every session of the database but the test's own two.
    const std::string fixturePid = *Query("select pg_backend_pid()").at(0).at(0);
    const std::string terminateOthers =
        "select pg_terminate_backend(pid) from pg_stat_activity where datname = current_database() and pid <> "
        "pg_backend_pid() and pid <> " + fixturePid;
    const std::string othersLeft = "select count(*) from pg_stat_activity where datname = current_database() and pid <> "
                                   "pg_backend_pid() and pid <> " + fixturePid;
    struct Case {
        const char* name;
        bool exitOnError;
        bool inConversion;
    } cases[] = {{"check hook, exit on error", true, false},
                 {"check hook, next pass", false, false},
                 {"conversion, next pass", false, true}};
    long long number = 9100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_hStopEvent->Reset();
        g_Settings = CServiceSettings();
        Exec("delete from ordvik_config where key = 'NOEXITONERROR'");
        if (!c.exitOnError) Setting("NOEXITONERROR", "");
        Exec("update ordvik_segment set presql = " +
             std::string(c.inConversion ? "'SELECT pg_terminate_backend(pg_backend_pid()) FROM kill_switch'" : "null") +
             " where dest_tab = 'vk_order' and lfdnr = 1");
        Exec("delete from kill_switch");
        if (c.inConversion) Exec("insert into kill_switch (k) values ('x')");
        auto sap = StartSapsim();
        System(sap->Port());
        m_attempted = m_senderDone = m_sent = false;
        const velktest::DemoOrder order = velktest::SimpleOrder(++number);
        bool started = false;
        std::unique_ptr<velktest::OdbcSession> admin = Db().Session();
        onSleep = [&](size_t) {
            if (!started && m_fake.Sleeps().back() == 10) {
                started = true;
                if (!c.inConversion) {
                    admin->Query(terminateOthers);
                    // Gone for sure before the call comes.
                    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (admin->Query(othersLeft).at(0).at(0) != "0" && std::chrono::steady_clock::now() < limit)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                SendInBackground(*sap, {order});
            }
            if (m_attempted && c.inConversion) admin->Exec("delete from kill_switch");
            if (m_senderDone) g_hStopEvent->Set();
        };
        std::string out;
        const int result = Run(out);
        JoinSender();
        EXPECT_EQ(result, 33);
        EXPECT_FALSE(m_firstAttempt.sent);
        EXPECT_NE(m_firstAttempt.error.find("SYSTEM_FAILURE"), std::string::npos) << m_firstAttempt.error;
        EXPECT_NE(out.find("The connection to the database is lost\n"), std::string::npos) << out;
        if (c.exitOnError) {
            EXPECT_NE(out.find("ordvik ends with exit code 33: The connection to the database is lost\n"),
                      std::string::npos)
                << out;
            EXPECT_TRUE(Query("select orderno from vk_order where orderno = '" + order.orderno + "'").empty());
            // Kept for the converter that the unit starts next.
            EXPECT_NE(velktest::ReadFile(m_work / "ordvik.failed").find(m_firstAttempt.tid + " 1 E\n"),
                      std::string::npos);
        } else {
            // Registered again in the next pass, which stored the resent IDoc once, and said so
            // where the failure was said.
            EXPECT_TRUE(m_sent) << m_outcome.error;
            EXPECT_NE(out.find(" IDocs of the call of TID " + m_outcome.tid + " are stored after 1 failed call\n"),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("OK: Register to SAP system"), out.rfind("OK: Register to SAP system")) << out;
            EXPECT_EQ(Query("select orderno from vk_order where orderno = '" + order.orderno + "'").size(), 1u);
            EXPECT_EQ(Query("select orderno from vk_item where orderno = '" + order.orderno + "'").size(), 1u);
        }
    }
}

// One link serves a registration: the rules are read for each call, so a change takes effect
// at the next call, and each IDoc takes those of its own message type; SAP is asked for the
// function's interface once per registration, and again after a new registration.
TEST_P(Worker, RulesChangeAtTheNextCallAndANewRegistrationBuildsTheLinkAgain) {
    auto sap = StartSapsim();
    System(sap->Port());
    Setting("NOEXITONERROR", "");
    Exec("update ordvik_segment set presql = null");
    auto interfaceCalls = [&] {
        std::size_t n = 0;
        for (const std::string& line : sap->Log().Lines())
            if (line.find("VALUE FUNCNAME \"IDOC_INBOUND_ASYNCHRONOUS") != std::string::npos) ++n;
        return n;
    };
    auto order = [](long long number, const char* mestyp) {
        velktest::DemoOrder o = velktest::SimpleOrder(number);
        o.control.mestyp = mestyp;
        return o;
    };
    std::vector<std::size_t> asked;  // interface calls before each step
    std::vector<std::function<void()>> steps = {
        [&] { SendInBackground(*sap, {order(9401, "ZVKORD")}); },
        [&] {
            // The remark becomes the message type for ZVKORD, the IDoc number for ZVKCHG.
            Exec("update ordvik_segment set MessTyp = 'ZVKORD', format = '#IDOCMESSAGETYP' where dest_field = 'remark'");
            Exec("insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, dest_field, action, "
                 "format) values ('ZVKORD01', 'Z2VKHDR000', 'vk_order', 'ZVKCHG', 5, 'REMARK', 'remark', null, "
                 "'#IDOCNUMBER')");
            SendInBackground(*sap, {order(9402, "ZVKORD"), order(9403, "ZVKCHG")});
        },
        [&] { ASSERT_TRUE(sap->CancelRegistration(kProgram)); },
        [&] { SendInBackground(*sap, {order(9404, "ZVKCHG")}); },
        [&] { g_hStopEvent->Set(); },
    };
    std::size_t next = 0;
    StepAtIdleWaits(*sap, steps, next, [&] { asked.push_back(interfaceCalls()); });
    std::string out;
    EXPECT_EQ(Run(out), 33);
    JoinSender();
    EXPECT_EQ(next, steps.size()) << out;
    EXPECT_EQ(velktest::JoinRows(Query("select orderno, remark from vk_order order by orderno")),
              (std::vector<std::string>{"4500009401|Order 9401", "4500009402|ZVKORD", "4500009403|0000000000009403",
                                        "4500009404|0000000000009404"}));
    EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 1, 1, 2})) << "the interface once per registration";
    EXPECT_NE(out.find("OK: Register to SAP system"), out.rfind("OK: Register to SAP system")) << out;
}

// The converter reads SAP's field values in the code page SAP tells at the registration: from
// a Unicode system (4110) UTF-8 is stored as it is, and a byte that is no UTF-8 fails its
// IDoc, the call refused with the field named, before anything of it is stored.
TEST_P(Worker, FieldValuesAreReadInTheCodePageSapTells) {
    auto sap = StartSapsim(0, "4110");
    System(sap->Port());
    Setting("NOEXITONERROR", "");
    Exec("update ordvik_segment set presql = null");
    auto order = [](long long number, const std::string& remark) {
        velktest::DemoOrder o = velktest::SimpleOrder(number);
        o.remark = remark;
        return o;
    };
    auto sendOnce = [&](velktest::DemoOrder o) {
        m_sender = std::thread([this, &sap, o] {
            m_firstAttempt = sap->SendIdocs(kProgram, {{"ZVKORD01", "", "46C", o.Control(), o.Data()}},
                                            sapsim::kRecords40);
            m_senderDone = true;
        });
    };
    std::vector<std::function<void()>> steps = {
        [&] { sendOnce(order(9501, "M\xC3\xBCller")); },
        [&] {
            m_outcome = m_firstAttempt;
            sendOnce(order(9502, "M\xFCller"));
        },
        [&] { g_hStopEvent->Set(); },
    };
    std::size_t next = 0;
    StepAtIdleWaits(*sap, steps, next);
    std::string out;
    EXPECT_EQ(Run(out), 33);
    JoinSender();
    ASSERT_EQ(next, steps.size()) << out;
    EXPECT_TRUE(m_outcome.sent) << m_outcome.error;
    EXPECT_FALSE(m_firstAttempt.sent);
    EXPECT_NE(m_firstAttempt.error.find("IDoc 0000000000009502 of the call of TID " + m_firstAttempt.tid +
                                        " failed: segment Z2VKHDR000, table vk_order, rule lfdnr"),
              std::string::npos)
        << m_firstAttempt.error;
    EXPECT_NE(m_firstAttempt.error.find(": field REMARK holds 0xfc, which is no text of SAP code page 4110"),
              std::string::npos)
        << m_firstAttempt.error;
    EXPECT_EQ(velktest::JoinRows(Query("select orderno, remark from vk_order order by orderno")),
              (std::vector<std::string>{"4500009501|M\xC3\xBCller"}));
}

// The failure text SAP gets is in the code page SAP tells at the registration, a character
// that code page cannot hold as '?' there; the protocol keeps the original.
TEST_P(Worker, TheFailureTextOfACallIsInSapsCodePage) {
    Setting("NOEXITONERROR", "");
    Exec("insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, dest_field, action) "
         "values ('ZVKORD01', 'Z2VKHDR000', 'vk_order', '*', 99, 'GR\xC3\x96SSE\xC5\x81', '', '')");
    struct Case {
        const char* codePage;
        std::string field;  // GRÖSSEŁ as SAP gets it
    };
    const Case cases[] = {
        {"1100", "GR\xD6SSE?"},                  // ISO 8859-1 has no Ł
        {"1401", "GR\xD6SSE\xA3"},               // ISO 8859-2 has both
        {"4110", "GR\xC3\x96SSE\xC5\x81"},       // UTF-8
    };
    long long number = 9601;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        auto sap = StartSapsim(0, c.codePage);
        System(sap->Port());
        g_Settings = CServiceSettings();  // a run keeps the SYSTEM it read
        g_hStopEvent->Reset();
        const velktest::DemoOrder order = velktest::SimpleOrder(number++);
        std::vector<std::function<void()>> steps = {
            [&] {
                m_sender = std::thread([this, &sap, order] {
                    m_firstAttempt = sap->SendIdocs(kProgram, {{"ZVKORD01", "", "46C", order.Control(), order.Data()}},
                                                    sapsim::kRecords40);
                    m_senderDone = true;
                });
            },
            [&] { g_hStopEvent->Set(); },
        };
        std::size_t next = 0;
        StepAtIdleWaits(*sap, steps, next);
        std::string out;
        EXPECT_EQ(Run(out), 33);
        JoinSender();
        m_senderDone = false;
        ASSERT_EQ(next, steps.size()) << out;
        EXPECT_FALSE(m_firstAttempt.sent);
        EXPECT_NE(m_firstAttempt.error.find("rule lfdnr 99: CIDocIterator::Field: no metadata available for desired "
                                            "field (field " + c.field + ", segment Z2VKHDR000)"),
                  std::string::npos)
            << m_firstAttempt.error;
        EXPECT_NE(out.find("(field GR\xC3\x96SSE\xC5\x81, segment Z2VKHDR000)"), std::string::npos) << out;
    }
}

// SAP sends a call that fails again under its TID until the rule's typo is mended: the
// attempt that repeats the failure writes no line of its own; the one that goes through writes
// the IDoc's lines as any call does and says that its IDocs are stored after the failed calls.
TEST_P(Worker, APoisonCallThatGoesThroughAtLastSaysItsIDocsAreStored) {
    WriteRegistry("-D 4");
    auto sap = StartSapsim();
    System(sap->Port());
    Setting("NOEXITONERROR", "");
    Exec("update ordvik_segment set presql = null");
    Exec("update ordvik_segment set field = 'REMARKX' where field = 'REMARK'");
    const velktest::DemoOrder order = velktest::SimpleOrder(9701);
    std::string tid, out;
    std::vector<bool> sent;
    EXPECT_EQ(CallsUnderOneTid(*sap, {{"ZVKORD01", "", "46C", order.Control(), order.Data()}},
                               {[] {}, [&] { Exec("update ordvik_segment set field = 'REMARK' where field = 'REMARKX'"); },
                                [] {}},
                               tid, sent, out),
              33);
    EXPECT_EQ(sent, (std::vector<bool>{false, false, true})) << out;
    EXPECT_EQ(velktest::JoinRows(Query("select orderno, remark from vk_order")),
              (std::vector<std::string>{"4500009701|Order 9701"}));
    // Protocol lines of the level (the IDoc trace echoes some texts on the console without one).
    auto count = [&](char level, const std::string& what) {
        std::size_t n = 0;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] == level && line.find(what) != std::string::npos) ++n;
        return n;
    };
    EXPECT_EQ(count('I', "IDoc number:  0000000000009701"), 2u) << out;
    EXPECT_EQ(count('E', "IDoc 0000000000009701 of the call of TID " + tid + " failed: "), 1u) << out;
    const std::string stored = " IDocs of the call of TID " + tid + " are stored after 2 failed calls";
    EXPECT_EQ(count('I', stored), 1u) << out;
    EXPECT_LT(out.rfind(" IDoc number:  0000000000009701"), out.find(stored)) << out;
}

using velktest::LinesWith;

// SAP sends a call of three orders again and again while a rule of the items has a typo: the
// first order (no items) is stored at the first call, the two with items fail at every call.
// Then the call goes through (its rule mended), or another converter has stored its IDocs. At
// every DEBUGLEVEL that wrote the failure, the protocol file's last word on the TID is that its
// IDocs are stored, after as many failed calls as SAP made, whatever number of IDocs failed.
TEST_P(Worker, AStoredTidIsSaidStoredWhereverItsFailureWasWritten) {
    Setting("NOEXITONERROR", "");
    Exec("update ordvik_segment set presql = null");
    struct Case {
        const char* debugLevel;
        bool storedElsewhere;
        const char* stored;  // how the last line about the TID ends; null: no line names it
    };
    const Case cases[] = {
        {"0", false, nullptr},  // the failure is not written either
        {"1", false, " are stored after 2 failed calls"},
        {"2", false, " are stored after 2 failed calls"},
        {"3", false, " are stored after 2 failed calls"},
        {"1", true, " are stored already after 2 failed calls"},
        {"2", true, " are stored already after 2 failed calls"},
    };
    long long number = 9801;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("DEBUGLEVEL ") + c.debugLevel + (c.storedElsewhere ? ", stored elsewhere" : ""));
        const std::filesystem::path prot = m_work / ("prot" + std::to_string(number) + ".txt");
        WriteRegistry(std::string("-D ") + c.debugLevel);
        Setting("PROTFILE", prot.string());
        Exec("update ordvik_segment set field = 'MATERIALX' where field = 'MATERIAL'");
        auto sap = StartSapsim();
        System(sap->Port());
        g_Settings = CServiceSettings();  // a run keeps the SYSTEM and PROTFILE it read
        g_hStopEvent->Reset();
        std::vector<sapsim::FlatIdoc> idocs;
        std::vector<std::string> numbers;
        for (const velktest::DemoOrder& o :
             {velktest::SimpleOrder(number, 0), velktest::SimpleOrder(number + 1), velktest::SimpleOrder(number + 2)}) {
            idocs.push_back({"ZVKORD01", "", "46C", o.Control(), o.Data()});
            numbers.push_back(o.control.docnum);
        }
        number += 3;
        std::string tid, out;
        std::vector<bool> sent;
        const auto storedOrMended = [&] {
            if (c.storedElsewhere) {
                for (std::size_t i = 1; i < numbers.size(); ++i)
                    Exec("insert into ordvik_idoc_tid (tid, docnum, idoc_count, recorded) values ('" + tid + "', '" +
                         numbers[i] + "', 3, '20080302140309')");
            } else {
                Exec("update ordvik_segment set field = 'MATERIAL' where field = 'MATERIALX'");
            }
        };
        EXPECT_EQ(CallsUnderOneTid(*sap, idocs, {[] {}, storedOrMended, [] {}}, tid, sent, out), 33);
        EXPECT_EQ(sent, (std::vector<bool>{false, false, true})) << out;
        const std::string log = std::filesystem::exists(prot) ? velktest::ReadFile(prot) : std::string();
        const std::vector<std::string> aboutTid = LinesWith(log, tid);
        if (c.stored == nullptr) {
            EXPECT_TRUE(aboutTid.empty()) << log;
            continue;
        }
        ASSERT_FALSE(aboutTid.empty()) << log;
        const std::string failed = " IDoc " + numbers[1] + " of the call of TID " + tid + " failed: ";
        EXPECT_EQ(LinesWith(log, failed).size(), 1u) << "the failure is written once:\n" << log;
        const std::string& last = aboutTid.back();
        const std::string end = " IDocs of the call of TID " + tid + c.stored;
        EXPECT_EQ(last[0], 'I') << log;
        EXPECT_TRUE(last.size() > end.size() && last.compare(last.size() - end.size(), end.size(), end) == 0) << log;
    }
}

// A call whose TID record cannot be read (its table away here; a database outage does the same)
// fails toward SAP with an E line as a call whose IDoc failed does: the call of the TID that
// goes through says its IDocs are stored after it, at every DEBUGLEVEL that wrote the E line.
TEST_P(Worker, ACallWhoseTidRecordCannotBeReadIsAFailedCall) {
    Setting("NOEXITONERROR", "");
    Exec("update ordvik_segment set presql = null");
    long long number = 9851;
    for (const char* debugLevel : {"1", "2"}) {
        SCOPED_TRACE(std::string("DEBUGLEVEL ") + debugLevel);
        const std::filesystem::path prot = m_work / ("prot" + std::to_string(number) + ".txt");
        WriteRegistry(std::string("-D ") + debugLevel);
        Setting("PROTFILE", prot.string());
        auto sap = StartSapsim();
        System(sap->Port());
        g_Settings = CServiceSettings();  // a run keeps the SYSTEM and PROTFILE it read
        g_hStopEvent->Reset();
        const velktest::DemoOrder order = velktest::SimpleOrder(number++);
        Exec("alter table ordvik_idoc_tid rename to ordvik_idoc_tid_away");
        std::string tid, out;
        std::vector<bool> sent;
        EXPECT_EQ(CallsUnderOneTid(*sap, {{"ZVKORD01", "", "46C", order.Control(), order.Data()}},
                                   {[&] { Exec("alter table ordvik_idoc_tid_away rename to ordvik_idoc_tid"); }, [] {}},
                                   tid, sent, out),
                  33);
        EXPECT_EQ(sent, (std::vector<bool>{false, true})) << out;
        const std::string log = velktest::ReadFile(prot);
        const std::vector<std::string> failed =
            LinesWith(log, " The record of stored IDocs cannot be read for TID " + tid);
        ASSERT_EQ(failed.size(), 1u) << log;
        EXPECT_EQ(failed[0][0], 'E') << log;
        const std::vector<std::string> aboutTid = LinesWith(log, tid);
        const std::string end = " IDocs of the call of TID " + tid + " are stored after 1 failed call";
        EXPECT_EQ(aboutTid.back()[0], 'I') << log;
        EXPECT_TRUE(aboutTid.back().size() > end.size() &&
                    aboutTid.back().compare(aboutTid.back().size() - end.size(), end.size(), end) == 0)
            << log;
    }
}

// A poison call that fails again for the same reason writes nothing of its own; one that fails
// for a new reason is news: its E line comes with the lines of its conversion (segments, field
// values, SQL texts) and its IDoc trace, as at the first failure.
TEST_P(Worker, APoisonCallFailingForANewReasonWritesItsDetailLines) {
    WriteRegistry("-D 4");
    const std::filesystem::path prot = m_work / "prot.txt";
    Setting("PROTFILE", prot.string());
    Setting("NOEXITONERROR", "");
    auto sap = StartSapsim();
    System(sap->Port());
    Exec("update ordvik_segment set field = 'MATERIALX' where field = 'MATERIAL'");
    const velktest::DemoOrder order = velktest::SimpleOrder(9901);
    // What the protocol file and the IDoc trace hold after each call.
    auto read = [](const std::filesystem::path& file) {
        return std::filesystem::exists(file) ? velktest::ReadFile(file) : std::string();
    };
    std::vector<std::string> logs, traces;
    auto called = [&] {
        logs.push_back(read(prot));
        traces.push_back(g_IDocTrace.GetFileName().empty() ? "" : read(m_work / g_IDocTrace.GetFileName()));
    };
    std::string tid, out;
    std::vector<bool> sent;
    EXPECT_EQ(CallsUnderOneTid(*sap, {{"ZVKORD01", "", "46C", order.Control(), order.Data()}},
                               {called,
                                [&] {
                                    called();
                                    Exec("update ordvik_segment set field = 'MATERIALY' where field = 'MATERIALX'");
                                },
                                called},
                               tid, sent, out),
              33);
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_FALSE(m_firstAttempt.sent);
    // What each call added.
    std::vector<std::string> log, trace;
    for (std::size_t i = 0; i < logs.size(); ++i) {
        log.push_back(logs[i].substr(i == 0 ? 0 : logs[i - 1].size()));
        trace.push_back(traces[i].substr(i == 0 ? 0 : traces[i - 1].size()));
    }
    const std::string failed = " IDoc 0000000000009901 of the call of TID " + tid + " failed: ";
    const std::vector<std::string> details = {
        "D",  " Segment: Z2VKITM000",  // a segment
        "I",  " 1 Field ITEMNO = 10",  // a field value
        "N",  " DELETE FROM vk_item WHERE orderno = '4500009901'",  // an SQL text
    };
    const std::string checked = "Start Function 'OnCheckID'      TID = " + tid;
    struct Call {
        const char* name;
        const char* reason;  // of its E line; null: none
        bool details;        // its detail lines and its trace are written
    };
    const Call calls[] = {{"first failure", "MATERIALX", true},
                          {"the same again", nullptr, false},
                          {"a new reason", "MATERIALY", true}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(calls[i].name);
        const std::vector<std::string> failures = LinesWith(log[i], failed);
        if (calls[i].reason == nullptr) {
            EXPECT_TRUE(failures.empty()) << log[i];
        } else {
            ASSERT_EQ(failures.size(), 1u) << log[i];
            EXPECT_EQ(failures[0][0], 'E') << log[i];
            EXPECT_NE(failures[0].find("(field " + std::string(calls[i].reason) + ", segment Z2VKITM000)"),
                      std::string::npos)
                << log[i];
        }
        for (std::size_t d = 0; d < details.size(); d += 2) {
            std::size_t n = 0;
            for (const std::string& line : LinesWith(log[i], details[d + 1])) n += line[0] == details[d][0];
            EXPECT_EQ(n, calls[i].details ? 1u : 0u) << details[d] << details[d + 1] << "\n" << log[i];
        }
        EXPECT_EQ(LinesWith(trace[i], checked).size(), calls[i].details ? 1u : 0u) << trace[i];
    }
}

TEST_P(Worker, AConnectionCutWhileACallIsServedEndsTheWorkerWithItsReason) {
    auto sap = StartSapsim();
    System(sap->Port());
    // SAP closes the connection while the converter's call inside the IDoc call waits for its answer.
    sap->FaultSwitches().Arm(sapsim::Fault::CloseMidCall, 1, "RFC_GET_FUNCTION_INTERFACE");
    bool started = false;
    onSleep = [&](size_t) {
        if (!started && m_fake.Sleeps().back() == 10) {
            started = true;
            SendInBackground(*sap, {velktest::SimpleOrder(9201)});
        }
    };
    std::string out;
    const int result = Run(out);
    JoinSender();
    EXPECT_EQ(result, 31);
    EXPECT_NE(out.find("RFC Error:"), std::string::npos) << out;
    EXPECT_NE(out.find("ordvik ends with exit code 31: RFC error "), std::string::npos) << out;
    EXPECT_TRUE(Query("select orderno from vk_order").empty());
}

TEST_P(Worker, ATidWhoseIDocsAreAllStoredIsAnsweredWithoutConverting) {
    auto sap = StartSapsim();
    System(sap->Port());
    const std::string all = "00000000000000000000A001", part = "00000000000000000000A002";
    // Rows of another process: all of TID A001 (under numbers the call does not carry, so
    // only the check can know), and the first IDoc of A002.
    for (const char* docnum : {"X1", "X2"})
        Exec("insert into ordvik_idoc_tid (tid, docnum, idoc_count, recorded) values ('" + all + "', '" + docnum +
             "', 2, '20080302140309')");
    Exec("insert into ordvik_idoc_tid (tid, docnum, idoc_count, recorded) values ('" + part +
         "', '0000000000009303', 2, '20080302140309')");
    Exec("update ordvik_segment set presql = null");
    std::vector<std::pair<std::string, std::vector<velktest::DemoOrder>>> calls = {
        {all, {velktest::SimpleOrder(9301), velktest::SimpleOrder(9302)}},
        {part, {velktest::SimpleOrder(9303), velktest::SimpleOrder(9304)}}};
    std::size_t next = 0;
    onSleep = [&](size_t) {
        if (m_fake.Sleeps().back() != 10 || (m_sender.joinable() && !m_senderDone)) return;
        JoinSender();
        if (next == calls.size()) {
            g_hStopEvent->Set();
            return;
        }
        m_senderDone = false;
        SendInBackground(*sap, calls[next].second, calls[next].first);
        ++next;
    };
    EXPECT_EQ(Run(), 33);
    JoinSender();
    EXPECT_EQ(velktest::JoinRows(Query("select orderno from vk_order order by orderno")),
              (std::vector<std::string>{"4500009304"}));
}

TEST_P(Worker, EndsOnAnErrorWithOneLineNamingTheReasonAndTheExitCode) {
    {
        SCOPED_TRACE("no gateway at the start");
        std::uint16_t port;
        {
            auto probe = StartSapsim();
            port = probe->Port();
        }
        System(port);
        std::string out;
        EXPECT_EQ(Run(out), 32);
        const std::size_t at = out.find("ordvik ends with exit code 32: the registration at SAP failed: ");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out[out.rfind('\n', at) + 1], 'E') << out;
        EXPECT_EQ(out.find("RFC_HANDLE_NULL"), std::string::npos) << out;
    }
    {
        SCOPED_TRACE("the gateway goes away");
        g_Settings = CServiceSettings();
        auto sap = StartSapsim();
        System(sap->Port());
        onSleep = [&](size_t) {
            if (sap && m_fake.Sleeps().back() == 10) sap.reset();
        };
        std::string out;
        EXPECT_EQ(Run(out), 31);
        EXPECT_NE(out.find("ordvik ends with exit code 31: RFC error "), std::string::npos) << out;
    }
}

// Ends that are no database outage leave no record of one in the working directory, and the
// start after each says nothing of a database connected again: a configuration error, SAP away
// (at the start, or gone while registered), and a reconnect refused for its configuration (33,
// "The database could not be connected again"): on SQLite the folder of the data source's file
// is gone, on PostgreSQL the converter's role may no longer log in.
TEST_P(Worker, AnEndThatIsNoDatabaseOutageLeavesNoRecordOfOne) {
    const std::filesystem::path record = m_work.path() / "ordvik.dboutage";
    std::uint16_t gone;
    {
        auto probe = StartSapsim();
        gone = probe->Port();
    }
    std::unique_ptr<sapsim::Server> sap;
    // The registry names a data source and a login that the test can take away from new
    // connections while the converter's connection lives on.
    const std::filesystem::path folder = m_work.path() / "dbdir";
    const std::string role = "velk_refused_" + std::to_string(getpid());
    std::function<void()> refuseReconnects;
    auto useRefusableLogin = [&] {
        std::string dsn = Db().Dsn(), user = Db().User();
        if (GetParam() == velktest::DbBackend::SQLite) {
            // A data source whose file lies in a folder of the test's own, as a link to the test's database.
            std::filesystem::path database;
            for (const auto& row : Query("pragma database_list"))
                if (row.at(1).value_or("") == "main") database = *row.at(2);
            std::filesystem::create_directory(folder);
            std::filesystem::create_symlink(database, folder / "velk.db");
            dsn = "velklinked";
            std::ofstream(Db().OdbcDir() / "odbc.ini", std::ios::app)
                << "\n[" << dsn << "]\nDriver=SQLite3\nDatabase=" << (folder / "velk.db").string()
                << "\nTimeout=2000\n";
            refuseReconnects = [&] { std::filesystem::remove_all(folder); };
        } else {
            user = role;
            Exec("create role " + role + " login");
            Exec("grant all on all tables in schema public to " + role);
            refuseReconnects = [&] { Exec("alter role " + role + " nologin"); };
        }
        const std::string registry = (m_work / "registry.reg").string();
        std::ofstream(registry) << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VELK]\n\"DSN\"=\"" << dsn
                                << "\"\n\"USER\"=\"" << user << "\"\n\"ARGS\"=\"-D 1 -l 1\"\n";
        chmod(registry.c_str(), 0600);
    };
    const struct {
        const char* what;
        std::function<void()> begin, end;  // what makes it end, and what undoes that
        int result;
        const char* endLine;
    } cases[] = {
        {"no SYSTEM", [] {}, [] {}, 0,
         "ordvik ends with exit code 1: the settings table ordvik_config names no SYSTEM"},
        {"no gateway", [&] { System(gone); }, [] {}, 32,
         "ordvik ends with exit code 32: the registration at SAP failed: "},
        {"the gateway goes away",
         [&] {
             sap = StartSapsim();
             System(sap->Port());
             onSleep = [&](size_t) {
                 if (sap && m_fake.Sleeps().back() == 10) sap.reset();
             };
         },
         [&] { onSleep = [](size_t) {}; }, 31, "ordvik ends with exit code 31: RFC error "},
        {"a reconnect refused for its configuration",
         [&] {
             useRefusableLogin();
             sap = StartSapsim();
             System(sap->Port());
             // Listening: new connections are refused, and a call comes, after which the
             // converter connects anew.
             onSleep = [&](size_t) {
                 if (m_fake.Sleeps().back() != 10 || !refuseReconnects) return;
                 refuseReconnects();
                 refuseReconnects = nullptr;
                 SendInBackground(*sap, {velktest::SimpleOrder(9401)});
             };
         },
         [&] {
             JoinSender();
             onSleep = [](size_t) {};
             WriteRegistry("-D 1");
             if (GetParam() == velktest::DbBackend::PostgreSQL) {
                 Exec("drop owned by " + role);
                 Exec("drop role " + role);
             }
         },
         33, "ordvik ends with exit code 33: The database could not be connected again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_Settings = CServiceSettings();
        c.begin();
        std::string out;
        EXPECT_EQ(Run(out), c.result) << out;
        c.end();
        EXPECT_NE(out.find(c.endLine), std::string::npos) << out;
        EXPECT_EQ(out.find("is connected again"), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(record)) << out;
    }
    EXPECT_TRUE(m_sent) << "the call before the reconnect";
    // The start after them: registered, then stopped.
    g_Settings = CServiceSettings();
    sap = StartSapsim();
    System(sap->Port());
    onSleep = [&](size_t) {
        if (m_fake.Sleeps().back() == 10) g_hStopEvent->Set();
    };
    std::string out;
    Run(out);
    EXPECT_NE(out.find("OK: Register to SAP system"), std::string::npos) << out;
    EXPECT_EQ(out.find("is connected again"), std::string::npos) << out;
}

TEST_P(Worker, PrepareSapLogonDataCopiesTheLogonWithoutSaplogin) {
    CopySetting(g_Settings.m_szSystem, "DEMO");
    CopySetting(g_Settings.m_szClient, "100");
    CopySetting(g_Settings.m_szSapUser, "ALEREMOTE");
    CopySetting(g_Settings.m_szSapPassword, "secret");
    CopySetting(g_Settings.m_szLanguage, "DE");
    CopySetting(g_Settings.m_szSapLogin, "ASHOST=elsewhere");
    CopySetting(g_Settings.m_szIDocVersion, "3");
    for (const char* level : {"3", "2"}) {
        SCOPED_TRACE(level);
        CopySetting(g_Settings.m_szDebugLevel, level);
        CRfcConnection connection;
        EXPECT_TRUE(PrepareSapLogonData(connection));
        EXPECT_STREQ(connection.GetConnectData().m_rstrDestination, "DEMO");
        EXPECT_EQ(connection.GetConnectData().m_nMode, 4);
        EXPECT_STREQ(connection.GetConnectData().m_rstrOptions, "");  // the sender copies SAPLOGIN, this does not
        EXPECT_STREQ(connection.GetLogonData().m_rstrClient, "100");
        EXPECT_STREQ(connection.GetLogonData().m_rstrUser, "ALEREMOTE");
        EXPECT_STREQ(connection.GetLogonData().m_rstrPassword, "secret");
        EXPECT_STREQ(connection.GetLogonData().m_rstrLanguage, "DE");
        EXPECT_EQ(g_Settings.m_nIDocRecordVersion, 36867);
        EXPECT_EQ(g_IDocTrace.IsOn(), std::string(level) == "3");  // on above 2, not above 3 as the sender
    }
    g_IDocTrace.SetTrace(false);
    // -n: the connection keeps what it had.
    g_Settings.m_bNoSapLogon = true;
    CRfcConnection untouched;
    EXPECT_TRUE(PrepareSapLogonData(untouched));
    EXPECT_STREQ(untouched.GetConnectData().m_rstrDestination, "");
    EXPECT_FALSE(g_IDocTrace.IsOn());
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

// New connections to the test database fail between Refuse and Allow; open ones stay usable.
// The test's database is closed to connections from another database's session on
// PostgreSQL (a database cannot close itself), and on SQLite a folder stands in its file's place.
class ConnectionGate {
public:
    ConnectionGate(velktest::OdbcSession& fixture, velktest::DbBackend backend) {
        if (backend == velktest::DbBackend::PostgreSQL) {
            m_other = std::make_unique<velktest::TestDatabase>(velktest::DbBackend::PostgreSQL);
            m_admin = m_other->Session();
            m_name = *fixture.Query("select current_database()").at(0).at(0);
        } else {
            for (const auto& row : fixture.Query("pragma database_list"))
                if (row.at(1).value_or("") == "main") m_file = *row.at(2);
        }
    }
    ~ConnectionGate() { Allow(); }
    void Refuse() {
        if (m_refused) return;
        m_refused = true;
        if (m_admin) {
            m_admin->Exec("alter database \"" + m_name + "\" allow_connections false");
        } else {
            std::filesystem::rename(m_file, m_file.string() + ".away");
            std::filesystem::create_directory(m_file);
        }
    }
    void Allow() {
        if (!m_refused) return;
        m_refused = false;
        if (m_admin) {
            m_admin->Exec("alter database \"" + m_name + "\" allow_connections true");
        } else {
            std::filesystem::remove(m_file);
            std::filesystem::rename(m_file.string() + ".away", m_file);
        }
    }

private:
    std::unique_ptr<velktest::TestDatabase> m_other;
    std::unique_ptr<velktest::OdbcSession> m_admin;
    std::string m_name;
    std::filesystem::path m_file;
    bool m_refused = false;
};

TEST_P(Worker, AFailedReconnectEndsThePass) {
    WriteRegistry("-D 1 -l 1");  // reconnect after every call
    auto sap = StartSapsim();
    System(sap->Port());
    // Connecting anew will fail; the open connection stays usable.
    ConnectionGate gate(Fixture(), GetParam());
    std::thread sender;
    bool sent = false;
    onSleep = [&](size_t) {
        if (sender.joinable() || m_fake.Sleeps().back() != 10) return;
        gate.Refuse();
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
    gate.Allow();
    EXPECT_TRUE(sent);
    EXPECT_EQ(result, 33);
    EXPECT_NE(out.find("The database could not be connected again\n"), std::string::npos) << out;
    EXPECT_EQ(Query("select orderno from vk_order").size(), 1u);
}

// A later pass that cannot reach the database waits and tries again, however long it takes:
// the database stays away across at least two connect attempts of the new pass (NOEXITONERROR
// set), and the same worker stores the next IDoc once it is back.
TEST_P(Worker, ALaterPassWaitsForTheDatabaseAndStoresTheNextIDocOnceItIsBack) {
    WriteRegistry("-D 1 -l 1");  // reconnect after every call: its failure ends the pass
    Setting("NOEXITONERROR", "");
    auto sap = StartSapsim();
    System(sap->Port());
    ConnectionGate gate(Fixture(), GetParam());
    const velktest::DemoOrder first = velktest::SimpleOrder(9301), second = velktest::SimpleOrder(9302);
    // Worker time the database stays away once the first call went through: the pass's pause
    // and two connect attempts with their waits, and more.
    constexpr long long kAwayMs = 3000 + 2 * (1000 + 3000) + 1000;
    std::thread firstSender;
    std::atomic<bool> firstSent{false}, firstDone{false};
    long long awaySince = -1;
    bool back = false;
    onSleep = [&](size_t) {
        if (!firstSender.joinable()) {
            if (m_fake.Sleeps().back() != 10) return;  // listening
            gate.Refuse();
            firstSender = std::thread([&] {
                firstSent = sap->SendIdocs(kProgram, {{"ZVKORD01", "", "46C", first.Control(), first.Data()}},
                                           sapsim::kRecords40)
                                .sent;
                firstDone = true;
            });
            return;
        }
        if (!firstDone) return;
        if (awaySince < 0) awaySince = m_fake.TotalSleptMs();
        if (!back && m_fake.TotalSleptMs() - awaySince >= kAwayMs) {
            gate.Allow();
            back = true;
        }
        if (back && m_fake.Sleeps().back() == 10 && !m_attempted && !m_sender.joinable())
            SendInBackground(*sap, {second});
        if (m_senderDone) g_hStopEvent->Set();
    };
    std::string out;
    const int result = Run(out);
    if (firstSender.joinable()) firstSender.join();
    JoinSender();
    gate.Allow();
    EXPECT_TRUE(firstSent);
    EXPECT_TRUE(back) << "the worker ended while the database was away:\n" << out;
    EXPECT_TRUE(m_sent) << m_outcome.error << "\n" << out;
    EXPECT_EQ(result, 33) << "ended by the stop request";
    std::size_t failedConnects = 0;
    for (std::size_t at = 0; (at = out.find("DSN Error\n", at)) != std::string::npos; ++at) ++failedConnects;
    EXPECT_GE(failedConnects, 3u) << "the reconnect after the call, then two of the new pass:\n" << out;
    EXPECT_EQ(Query("select orderno from vk_order where orderno in ('" + first.orderno + "', '" + second.orderno +
                    "') order by orderno"),
              (std::vector<velktest::DbRow>{{first.orderno}, {second.orderno}}));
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
