#pragma once
#include <string>
// The service shell shared by both services: install and remove the service, run it in
// the console ("-run") or under the service manager, the stop event and WaitOrStop.
// Each program supplies its service name and its worker.
#include "velk/event.h"
#include "velk/service_manager.h"

#include <cstddef>
#include <cstdint>

using ServiceWorker = int (*)(int argc, char** argv);

// The program's entry: ServiceShellMain(argc, argv, "ORDVIK", RunConverter). Returns the
// process exit code: 0 after a requested stop, else the worker's result, so that the service
// manager can tell an error end (restart) from a stop.
int ServiceShellMain(int argc, char** argv, const char* serviceName, ServiceWorker worker);

// Sets the service name and the worker without running main (for tests and tools).
void SetServiceProgram(const char* serviceName, ServiceWorker worker);
const char* ServiceName();

extern velk::SERVICE_STATUS g_ServiceStatus;
extern velk::SERVICE_STATUS_HANDLE g_hServiceStatus;
extern uint32_t g_dwLastEventError;
extern int g_bConsoleMode;
extern uint32_t g_nCheckPoint;
// The stop event lives as long as the process, so a stop that arrives before the worker
// starts is not lost. Once set it stays set.
extern velk::ManualResetEvent* const g_hStopEvent;

void ServiceMain(uint32_t argc, char** argv);
void ServiceControlHandler(uint32_t control);
bool ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint);
void LogEvent(const char* message, uint16_t type);
// False (the reason on standard error) when the unit was not written or not removed.
bool InstallService(const char* instance);
bool RemoveService(const char* instance);
int RunAsConsole(int argc, char** argv);
bool ConsoleCtrlHandler(uint32_t ctrlType);
void ReadDefaultRegistrySettings();
int RunServiceWorker(int argc, char** argv);
// Why the worker ends on an error, for the event log's "Service Stopped" entry, which then
// gives the exit code and this reason. The worker's own end line says the same.
void SetServiceEndReason(const std::string& reason);
void SignalServiceStop();
// The process exit code for a worker's result: 0 when a stop was requested, else the result.
int ServiceExitCode(int workerResult);
// False when a stop was requested, true when the whole time passed. Sleeps in slices of
// at most 1000 ms and tests the stop event after each; a time of 0 or less tests it once.
bool WaitOrStop(int milliseconds);
char* FormatLastError(char* buffer, size_t size);

// Exit codes shared by both services (docs/service.md lists them all). A configuration that
// cannot work ends the process with kExitConfiguration, which the unit written by -install
// does not restart; a database that cannot be reached at the start (an outage) ends it with
// kExitDatabaseUnreachable, which the unit restarts.
constexpr int kExitConfiguration = velk::kUnitConfigurationExit;
constexpr int kExitDatabaseUnreachable = 34;

// Polls of a stopping service in RemoveService before it gives up.
constexpr int kRemoveStopPolls = 30;
