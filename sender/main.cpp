// talvex: the service shell with the sender's worker.
#include "idocrecv.h"
#include "sender.h"
#include "service_shell.h"

namespace {

// The shell ends the process with the worker's code (0 after a requested stop).
int Worker(int argc, char** argv) { return TalvexExitCode(RunConverter(argc, argv)); }

}  // namespace

int main(int argc, char** argv) {
    SetProcessIDocHook(ProcessIDoc);
    return ServiceShellMain(argc, argv, "TALVEX", Worker);
}
