// ordvik: the IDoc-to-table converter, a service on the service shell.
#include "converter.h"
#include "service_shell.h"

int main(int argc, char** argv) { return ServiceShellMain(argc, argv, "ORDVIK", OrdvikWorker); }
