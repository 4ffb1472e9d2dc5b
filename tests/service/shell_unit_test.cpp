/*
 * Runs the service shell in one process and checks four things: how WaitOrStop splits a wait into
 * sleeps, a Ctrl-C that comes before the worker starts, LogEvent's debug-level gate in console
 * mode, and FormatLastError's text. Every test starts and ends with default settings and a reset
 * stop event. SetUp also turns on console mode, registers StopAwareWorker under ORDVIK, and sends
 * the event log into a temporary directory. The fixture's fake clock records every sleep so tests
 * can read them back.
 */
#include "service_shell.h"
#include "settings.h"
#include "velk/clock.h"
#include "velk/winerror.h"
#include "velktest/tempdir.h"

#include <gtest/gtest.h>

namespace {

// StopAwareWorker sets these and the fixture never resets them, so an expected call count of one
// holds only while a single test runs the worker.
int g_workerCalls = 0;
bool g_workerSawStop = false;

// WaitOrStop returns false once it sees the stop event, so g_workerSawStop is true only when a
// stop ended the 5000 ms wait.
int StopAwareWorker(int, char**) {
    ++g_workerCalls;
    g_workerSawStop = !WaitOrStop(5000);
    return 0;
}

class ShellInProcess : public testing::Test {
protected:
    void SetUp() override {
        g_Settings = CServiceSettings{};
        g_hStopEvent->Reset();
        g_bConsoleMode = 1;
        SetServiceProgram("ORDVIK", StopAwareWorker);
        setenv("VELK_EVENTLOG_FILE", (dir / "events.log").c_str(), 1);
    }
    void TearDown() override {
        g_hStopEvent->Reset();
        g_bConsoleMode = 0;
        g_Settings = CServiceSettings{};
    }

    velktest::TempDir dir;
    // Members are built in order and destroyed in reverse, so clock outlives the ScopedClock that
    // refers to it.
    velk::FakeClock clock;
    velk::ScopedClock scope{clock};
};

}  // namespace

TEST_F(ShellInProcess, WaitOrStopSlices) {
    struct Case {
        int ms;
        int stopAfterSlice;  // -1: no stop; 0: stop before the wait
        bool result;
        std::vector<long long> sleeps;
    };
    // Waits are sliced into sleeps of at most 1000 ms. 2500 ms with no stop sleeps 1000, 1000, 500
    // and returns true. 0 ms returns true without sleeping. A stop already set makes 0 or negative
    // ms return false at once.
    const Case cases[] = {
        {2500, -1, true, {1000, 1000, 500}},
        {2500, 1, false, {1000}},
        {2500, 2, false, {1000, 1000}},
        {1000, -1, true, {1000}},
        {0, -1, true, {}},
        {0, 0, false, {}},
        {-5, 0, false, {}},
        {2500, 0, false, {1000}},  // an earlier stop is seen after the first slice
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ms) + " stop after " + std::to_string(c.stopAfterSlice));
        g_hStopEvent->Reset();
        clock.ClearSleeps();
        if (c.stopAfterSlice == 0) SignalServiceStop();
        // index counts sleeps from zero, so stopAfterSlice 2 signals during the second sleep, and
        // the wait ends after it.
        clock.OnSleep([&](size_t index) {
            if (static_cast<int>(index) + 1 == c.stopAfterSlice) SignalServiceStop();
        });
        EXPECT_EQ(WaitOrStop(c.ms), c.result);
        EXPECT_EQ(clock.Sleeps(), c.sleeps);
    }
    // The callback captures the loop's c by reference, so it is cleared before that object is
    // gone.
    clock.OnSleep(nullptr);
}

TEST_F(ShellInProcess, StopBeforeTheWorkerStartsIsNotLost) {
    testing::internal::CaptureStdout();
    ConsoleCtrlHandler(0);  // Ctrl-C before the worker runs
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Stopping ORDVIK.\n");
    RunServiceWorker(0, nullptr);
    EXPECT_EQ(g_workerCalls, 1);
    EXPECT_TRUE(g_workerSawStop);
    EXPECT_EQ(clock.Sleeps(), (std::vector<long long>{1000}));
    EXPECT_TRUE(g_hStopEvent->IsSet());  // stays set
    // Type 0 (Ctrl-C) prints and signals the stop; type 2 returns false and is left to the default
    // handling.
    EXPECT_FALSE(ConsoleCtrlHandler(2));  // closing the console is not handled
}

TEST_F(ShellInProcess, LogEventInTheConsoleNeedsDebugLevelOne) {
    // Only a level that starts with a nonzero number logs: empty, "0" and "x" stay silent, while
    // "1" and "12" log.
    const std::pair<const char*, bool> cases[] = {{"", false}, {"0", false}, {"x", false}, {"1", true}, {"12", true}};
    for (auto [level, logged] : cases) {
        SCOPED_TRACE(level);
        // Removed before each case so that a line from an earlier case cannot make a silent case
        // look logged.
        std::filesystem::remove(dir / "events.log");
        CopySetting(g_Settings.m_szDebugLevel, level);
        velk::SetLastError(velk::ERROR_ACCESS_DENIED);
        LogEvent("hello", 2);
        // Type 2 is written as WARNING, and the line carries the last error (5) set just before
        // the call.
        EXPECT_EQ(dir.read("events.log"), logged ? "ORDVIK WARNING ORDVIK Message: 5|hello\n" : "");
    }
}

TEST_F(ShellInProcess, FormatLastErrorText) {
    char buffer[256];
    velk::SetLastError(velk::ERROR_ACCESS_DENIED);
    EXPECT_STREQ(FormatLastError(buffer, sizeof buffer), "Access is denied. (0x5)");
    // The text must leave room for its code: 17 + 14 characters do not fit 30.
    EXPECT_STREQ(FormatLastError(buffer, 30), "");
    // A code with no system message yields an empty string instead of a bare code.
    velk::SetLastError(4242);
    EXPECT_STREQ(FormatLastError(buffer, sizeof buffer), "");
}
