// talvex: the service shell with the sender's worker.
#include "idocrecv.h"
#include "sender.h"
#include "service_shell.h"

namespace {

bool g_bWorkerRan = false;
int g_nExitCode = 0;

// The process ends with 0 after a stop or a finished single pass, else with an error code:
// 1 when the worker could not start (database, settings), 33 when a failed pass ended it.
int Worker(int argc, char** argv) {
    const int result = RunConverter(argc, argv);
    g_bWorkerRan = true;
    g_nExitCode = result == 1 || result == 32 ? 0 : result == 0 ? 1 : result;
    return g_nExitCode;
}

}  // namespace

int main(int argc, char** argv) {
    SetProcessIDocHook(ProcessIDoc);
    const int rc = ServiceShellMain(argc, argv, "TALVEX", Worker);
    return g_bWorkerRan ? g_nExitCode : rc;
}
