// A program built on the service shell with a worker for tests: it prints its
// arguments, then waits for the stop (VELK_TEST_WORKER unset) or returns at once
// ("return" with 0, "fail" with 33, as a worker that ends on an error; "registry" reads the
// registry keys twice, as the converter does at its first two passes, and returns 0;
// "dumpable" prints prctl(PR_GET_DUMPABLE) and returns 0). VELK_TEST_FAKE_CLOCK=1 makes every fixed sleep instant;
// VELK_TEST_LAST_ERROR leaves that system error behind when the worker ends.
#include "service_shell.h"
#include "settings.h"
#include "velk/clock.h"
#include "velk/winerror.h"

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int TestWorker(int argc, char** argv) {
    std::printf("worker: args");
    for (int i = 0; i < argc; ++i) std::printf("%s%s", i ? "|" : " ", argv[i]);
    std::printf("\n");
    const char* mode = std::getenv("VELK_TEST_WORKER");
    if (mode && std::strcmp(mode, "return") == 0) return 0;
    if (mode && std::strcmp(mode, "fail") == 0) {
        SetServiceEndReason("the test worker failed");
        return 33;
    }
    if (mode && std::strcmp(mode, "dumpable") == 0) {
        std::printf("worker: dumpable %d\n", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
        return 0;
    }
    if (mode && std::strcmp(mode, "registry") == 0) {
        for (int pass = 0; pass < 2; ++pass) {
            ReadRegistrySettings("VELK");
            ReadRegistrySettings(argc > 2 ? argv[2] : argv[0]);
        }
        std::printf("worker: dsn '%s'\n", g_Settings.m_szDsn);
        return 0;
    }
    std::printf("worker: ready\n");
    std::fflush(stdout);
    while (WaitOrStop(20)) {
    }
    std::printf("worker: stop seen\n");
    std::fflush(stdout);
    // A system error left over from the worker's last call (VELK_TEST_LAST_ERROR).
    if (const char* error = std::getenv("VELK_TEST_LAST_ERROR")) velk::SetLastError(std::strtoul(error, nullptr, 10));
    return 32;
}

}  // namespace

int main(int argc, char** argv) {
    static velk::FakeClock fakeClock;
    const char* fake = std::getenv("VELK_TEST_FAKE_CLOCK");
    if (fake && std::strcmp(fake, "1") == 0) velk::SetClock(&fakeClock);
    return ServiceShellMain(argc, argv, "ORDVIK", TestWorker);
}
