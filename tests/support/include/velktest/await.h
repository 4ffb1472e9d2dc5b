#pragma once
// Bounded waits for tests: a result that does not come in time fails the test with a
// message instead of hanging until ctest's timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace velktest {

inline constexpr std::chrono::seconds kWaitLimit{60};

// Fails the test and ends its process at once: what still waits (a thread, an async task)
// could not be unwound without blocking in its turn.
[[noreturn]] inline void GiveUp(const std::string& what) {
    ADD_FAILURE() << what;
    // Standard output may be captured by the test at this moment: say it on standard error too.
    std::fprintf(stderr, "Test given up: %s\n", what.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

// The result of `f`, or a failure naming `what` when it does not come within `limit`.
template <class T>
T Await(std::future<T>& f, const std::string& what, std::chrono::seconds limit = kWaitLimit) {
    if (f.wait_for(limit) != std::future_status::ready)
        GiveUp(what + ": nothing within " + std::to_string(limit.count()) + " seconds");
    return f.get();
}

// Waits until `done()` holds, asking every few milliseconds; false when `limit` passed first.
template <class Pred>
bool WaitUntil(Pred done, std::chrono::seconds limit = kWaitLimit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// WaitUntil that fails the test naming `what` when `limit` passed first.
template <class Pred>
bool WaitUntilOrFail(Pred done, const std::string& what, std::chrono::seconds limit = kWaitLimit) {
    if (WaitUntil(done, limit)) return true;
    ADD_FAILURE() << what;
    return false;
}

// The wait status of the child process `pid`. One that has not ended within `limit` is
// killed, the test fails naming `what`, and -1 is returned.
inline int AwaitExit(pid_t pid, const std::string& what, std::chrono::seconds limit = kWaitLimit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) {
            ADD_FAILURE() << what << ": cannot be waited for";
            return -1;
        }
        if (std::chrono::steady_clock::now() > giveUp) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << what << ": no end within " << limit.count() << " seconds";
    return -1;
}

}  // namespace velktest
