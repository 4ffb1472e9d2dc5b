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

std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

TEST(RfcThreadServer, TwoRegistrationsServeAtOnceAndEndCleanly) {
    QuickClock quick;
    TestSap sap;
    std::vector<std::string> args{"server", "-a", kProgram, "-g", "127.0.0.1", "-x", std::to_string(sap.Port())};
    std::vector<char*> argv = Argv(args);
    CRfcConnection connection;
    connection.Accept(argv.data());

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
    ThreadApp app(&connection);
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

    sap.Gateway().CancelRegistration(kProgram);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the threads did not end";
    EXPECT_EQ(run.get(), 0);
}

// The registration the application made with Accept is closed when the threads start: a
// call the gateway routed there would wait for ever.
TEST(RfcThreadServer, TheApplicationsOwnRegistrationIsClosed) {
    QuickClock quick;
    TestSap sap;
    std::vector<std::string> args{"server", "-a", kProgram, "-g", "127.0.0.1", "-x", std::to_string(sap.Port())};
    std::vector<char*> argv = Argv(args);
    CRfcConnection connection;
    connection.Accept(argv.data());
    ASSERT_TRUE(sap.WaitForRegistrations(kProgram, 1));
    EchoFunc echo;
    ThreadApp app(&connection);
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
    sap.Gateway().CancelRegistration(kProgram);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the threads did not end";
    EXPECT_EQ(run.get(), 0);
    EXPECT_EQ(connection.GetHandle(), RFC_HANDLE_NULL);
}

TEST(RfcThreadServer, ThreadsThatCannotRegisterMakeRunThrow) {
    QuickClock quick;
    std::string port;
    {
        TestSap gone;
        port = std::to_string(gone.Port());
    }
    std::vector<std::string> args{"server", "-a", kProgram, "-g", "127.0.0.1", "-x", port};
    std::vector<char*> argv = Argv(args);
    CRfcConnection connection;
    EXPECT_THROW(connection.Accept(argv.data()), CRFC_ERROR_INFO);
    ThreadApp app(&connection);
    EXPECT_EQ(ThrownText([&] { app.Run(2); }), "In CRfcServerApp::Run,  some threads failed in this RFC server.");
}

TEST(RfcThreadServer, NeedsAConnection) {
    ThreadApp app(nullptr);
    EXPECT_EQ(ThrownText([&] { app.Run(1); }),
              "In CRfcServerApp::StartThreadServer, no RFC connection established yet for the application!");
}
