/*
 * Tests velk's signal layer on a POSIX host. StartSignalThread leaves the stop signals blocked in
 * the calling thread, yet RunShellCommand must start its shell with nothing blocked and return a
 * wait status. SIGINT, SIGQUIT and SIGTERM sent to the process must reach a handler installed with
 * SetConsoleCtrlHandler as control types 0, 1 and 0.
 */
#include "velk/signals.h"
#include "velktest/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>
#include <sys/wait.h>

TEST(WinSignals, ShellCommandRunsWithoutTheBlockedMask) {
    velk::StartSignalThread();
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    ASSERT_TRUE(sigismember(&now, SIGTERM));  // the stop signals are blocked here
    velktest::TempDir dir;
    std::string out = (dir / "status").string();
    // The child shell writes its own SigBlk line from /proc into the temp file, so the test sees
    // the mask the command really ran with, not the parent's.
    int status = velk::RunShellCommand(("grep -E '^SigBlk' /proc/self/status > '" + out + "'").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text = velktest::ReadFile(out);
    EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << text;
    // The return value is a raw wait status, so the shell's exit code 3 is read back through
    // WEXITSTATUS.
    EXPECT_EQ(WEXITSTATUS(velk::RunShellCommand("exit 3")), 3);
}

namespace {
std::atomic<int> g_seen{-1};
// Runs on the signal thread, not the test thread, which is why g_seen is atomic. It records the
// control type it was given and returns true.
bool Handler(uint32_t type) {
    g_seen = static_cast<int>(type);
    return true;
}
}  // namespace

TEST(WinSignals, ConsoleHandlerSeesCtrlCAndCtrlBreak) {
    velk::StartSignalThread();
    ASSERT_TRUE(velk::SetConsoleCtrlHandler(Handler, true));
    // Each pair is a signal and the control type the handler must see: Ctrl-C and SIGTERM arrive
    // as 0, Ctrl-Break (SIGQUIT) as 1.
    const std::pair<int, int> cases[] = {{SIGINT, 0}, {SIGQUIT, 1}, {SIGTERM, 0}};
    for (auto [sig, type] : cases) {
        // Reset before each signal so that the wait below ends only when the handler has run for
        // this signal.
        g_seen = -1;
        kill(getpid(), sig);
        while (g_seen == -1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(g_seen, type) << sig;
    }
    // Removing the handler is expected to succeed, which shows it was still installed after all
    // three signals.
    EXPECT_TRUE(velk::SetConsoleCtrlHandler(Handler, false));
}
