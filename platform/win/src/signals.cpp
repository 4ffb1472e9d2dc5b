/*
 * Emulates console control and service stop handlers with POSIX signals. StartSignalThread blocks
 * SIGINT, SIGTERM and SIGQUIT and starts a detached thread that takes them with sigwait. Each
 * signal goes to the service route if one is set, otherwise to the console handlers newest first.
 * When no handler takes it, the signal ends the process the default way. RunShellCommand gives
 * spawned shells back the default signal setup.
 */
#include "velk/signals.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velk {

namespace {

// The handler thread runs until the process ends, also while exit destroys globals: what
// it reads is never destroyed.
std::mutex& g_mutex = *new std::mutex;
std::vector<PHANDLER_ROUTINE>& g_consoleHandlers = *new std::vector<PHANDLER_ROUTINE>;
LPHANDLER_FUNCTION g_serviceHandler = nullptr;
bool g_started = false;

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGQUIT);
    return set;
}

void DefaultAction(int sig) {
    // Nobody handled it: end the process as the signal would have.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // The stop signals are blocked in this thread, so without unblocking, raise would leave the
    // signal pending instead of ending the process.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void Dispatch(int sig) {
    LPHANDLER_FUNCTION service;
    std::vector<PHANDLER_ROUTINE> handlers;
    {
        std::lock_guard lock(g_mutex);
        service = g_serviceHandler;
        // Copies are taken so that handlers run without the mutex held and may add or remove
        // handlers themselves.
        handlers = g_consoleHandlers;
    }
    if (service) {
        service(1 /* SERVICE_CONTROL_STOP */);
        return;
    }
    uint32_t type = sig == SIGQUIT ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
        if ((*it)(type)) return;
    DefaultAction(sig);
}

void SignalLoop(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) Dispatch(sig);
    }
}

}  // namespace

void StartSignalThread() {
    std::lock_guard lock(g_mutex);
    if (g_started) return;
    g_started = true;
    sigset_t set = StopSignals();
    // The signals are blocked before the thread starts so that it inherits the mask, because
    // sigwait only takes blocked signals; threads started later from this thread inherit the mask
    // too.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(SignalLoop, set).detach();
}

bool SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, bool add) {
    std::lock_guard lock(g_mutex);
    if (!handler) return false;
    if (add) {
        g_consoleHandlers.push_back(handler);
        return true;
    }
    // Searching from the back removes the most recently added copy of a handler that was added
    // twice; next(it).base() turns that reverse iterator into the element's forward iterator.
    auto it = std::find(g_consoleHandlers.rbegin(), g_consoleHandlers.rend(), handler);
    if (it == g_consoleHandlers.rend()) return false;
    g_consoleHandlers.erase(std::next(it).base());
    return true;
}

void SetServiceControlRoute(LPHANDLER_FUNCTION handler) {
    std::lock_guard lock(g_mutex);
    g_serviceHandler = handler;
}

int RunShellCommand(const char* command) {
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t empty, defaults = StopSignals();
    sigemptyset(&empty);
    sigaddset(&defaults, SIGPIPE);
    // Otherwise the child would inherit this process's blocked stop signals; instead it starts
    // with no mask and with default dispositions for them and for SIGPIPE.
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const char* argv[] = {"sh", "-c", command, nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // This is the raw waitpid status, while -1 means the spawn or the wait failed.
    return status;
}

}  // namespace velk
