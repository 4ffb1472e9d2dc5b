// The thread server: registrations on several threads, each call served by a clone.
// In a program of its own, as the thread server's mode stays set for the life of the process.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "crfcconn.h"
#include "crfcsapp.h"
#include "sap_fixture.h"
#include "server_fixture.h"
#include "velk/clock.h"

using namespace saptest;
using velk::rfc::Reply;

namespace {

class ThreadApp : public CRfcServerApp {
public:
    using CRfcServerApp::CRfcServerApp;
};

// The supervisor's one-second polls pass at once, with a short real pause so it does not spin.
struct QuickClock {
    velk::FakeClock clock;
    velk::ScopedClock scope{clock};
    QuickClock() {
        clock.OnSleep([](size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    }
};

// The command line of a server program that registers as kProgram at the gateway on `port`.
// The connection keeps the pointers for its threads' registrations: this outlives it.
class ServerArgv {
public:
    explicit ServerArgv(const std::string& port) : m_args{"server", "-a", kProgram, "-g", "127.0.0.1", "-x", port} {
        for (std::string& a : m_args) m_argv.push_back(a.data());
        m_argv.push_back(nullptr);
    }
    ServerArgv(const ServerArgv&) = delete;
    ServerArgv& operator=(const ServerArgv&) = delete;
    char** Argv() { return m_argv.data(); }

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_argv;
};

// sapsim of the test's own and a connection registered there as a server program.
struct RegisteredServer {
    QuickClock quick;
    TestSap sap;
    ServerArgv argv{std::to_string(sap.Port())};
    CRfcConnection connection;
    RegisteredServer() { connection.Accept(argv.Argv()); }
};

// Cancels the registrations; the threads end and Run returns 0.
void ExpectRunEnds(TestSap& sap, std::future<int>& run) {
    sap.Gateway().CancelRegistration(kProgram);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the threads did not end";
    EXPECT_EQ(run.get(), 0);
}

}  // namespace

TEST(RfcThreadServer, TwoRegistrationsServeAtOnceAndEndCleanly) {
    RegisteredServer server;
    TestSap& sap = server.sap;

    // Each call waits in Process until both are there: two calls at once.
    std::mutex mutex;
    std::condition_variable cv;
    int inside = 0;
    bool together = false;
    EchoFunc echo;
    echo.onProcess = [&] {
        std::unique_lock lock(mutex);
        if (++inside == 2) together = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return together; });
    };
    ThreadApp app(&server.connection);
    app.AddServerFunction(&echo);
    auto run = std::async(std::launch::async, [&] { return app.Run(2); });
    ASSERT_TRUE(sap.WaitForRegistrations(kProgram, 2)) << "the threads did not register";

    auto first = std::async(std::launch::async, [&] { return sap.CallProgram(kProgram, CallOf("Z_ECHO", {{"TEXT", "one"}})); });
    auto second = std::async(std::launch::async, [&] { return sap.CallProgram(kProgram, CallOf("Z_ECHO", {{"TEXT", "two"}})); });
    sapsim::OutboundResult a = first.get(), b = second.get();
    EXPECT_TRUE(together) << "the two calls were not served at the same time";
    EXPECT_EQ(ValueOf(a.reply.values, "ECHOTEXT").substr(0, 3), "one");
    EXPECT_EQ(ValueOf(b.reply.values, "ECHOTEXT").substr(0, 3), "two");
    EXPECT_TRUE(echo.tablesSeen.empty()) << "clones served the calls, not the registered object";
    EXPECT_TRUE(CRfcServerApp::IsMultiThreaded());

    ExpectRunEnds(sap, run);
}

// The registration the application made with Accept is closed when the threads start: a
// call the gateway routed there would wait for ever.
TEST(RfcThreadServer, TheApplicationsOwnRegistrationIsClosed) {
    RegisteredServer server;
    TestSap& sap = server.sap;
    ASSERT_TRUE(sap.WaitForRegistrations(kProgram, 1));
    EchoFunc echo;
    ThreadApp app(&server.connection);
    app.AddServerFunction(&echo);
    auto run = std::async(std::launch::async, [&] { return app.Run(2); });
    // Ends the threads on every way out, so a failed assertion cannot leave Run waiting.
    struct Cancel {
        TestSap& sap;
        ~Cancel() { sap.Gateway().CancelRegistration(kProgram); }
    } cancel{sap};
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sap.Gateway().RegistrationCount(kProgram) != 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit)
            << "registrations: " << sap.Gateway().RegistrationCount(kProgram) << ", expected the two threads' only";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The gateway hands each call to the first idle registration: every one is answered.
    for (const char* text : {"one", "two", "three"}) {
        sapsim::OutboundResult r = sap.CallProgram(kProgram, CallOf("Z_ECHO", {{"TEXT", text}}));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(ValueOf(r.reply.values, "ECHOTEXT").substr(0, std::strlen(text)), text);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectRunEnds(sap, run));
    EXPECT_EQ(server.connection.GetHandle(), RFC_HANDLE_NULL);
}

TEST(RfcThreadServer, ThreadsThatCannotRegisterMakeRunThrow) {
    QuickClock quick;
    std::string port;
    {
        TestSap gone;
        port = std::to_string(gone.Port());
    }
    ServerArgv argv(port);
    CRfcConnection connection;
    EXPECT_THROW(connection.Accept(argv.Argv()), CRFC_ERROR_INFO);
    ThreadApp app(&connection);
    EXPECT_EQ(ThrownText([&] { app.Run(2); }), "In CRfcServerApp::Run,  some threads failed in this RFC server.");
}

TEST(RfcThreadServer, NeedsAConnection) {
    ThreadApp app(nullptr);
    EXPECT_EQ(ThrownText([&] { app.Run(1); }),
              "In CRfcServerApp::StartThreadServer, no RFC connection established yet for the application!");
}
