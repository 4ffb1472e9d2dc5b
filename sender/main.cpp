// talvex: the service shell with the sender's worker.
#include "idocrecv.h"
#include "sender.h"
#include "service_shell.h"

namespace {

// The shell ends the process with the worker's code (0 after a requested stop): 0 after a stop
// or a finished single pass, 1 when the worker could not start (database, settings), 33 when
// a failed pass ended it.
int Worker(int argc, char** argv) {
    const int result = RunConverter(argc, argv);
    return result == 1 || result == 32 ? 0 : result == 0 ? 1 : result;
}

}  // namespace

int main(int argc, char** argv) {
    SetProcessIDocHook(ProcessIDoc);
    return ServiceShellMain(argc, argv, "TALVEX", Worker);
}
