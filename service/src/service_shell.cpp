#include "service_shell.h"

#include "settings.h"
#include "velk/clock.h"
#include "velk/console.h"
#include "velk/eventlog.h"
#include "velk/signals.h"
#include "velk/winerror.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

velk::SERVICE_STATUS g_ServiceStatus;
velk::SERVICE_STATUS_HANDLE g_hServiceStatus;
uint32_t g_dwLastEventError;
int g_bConsoleMode;
uint32_t g_nCheckPoint = 1;

namespace {

// Never destroyed: the signal thread may set it while the process runs its exit handlers.
velk::ManualResetEvent& g_stopEvent = *new velk::ManualResetEvent;
const char* g_serviceName = "";
ServiceWorker g_worker = nullptr;
// Exit code reported with SERVICE_STOPPED and of the process: 0 after a requested stop.
uint32_t g_dwServiceExitCode;
char g_szLastError[256];

void Print(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// The full service name: the service name, or "<name>-<instance>"; false (with a
// message) when the instance would make an invalid unit name.
bool FullServiceName(const char* instance, std::string& full) {
    full = g_serviceName;
    if (instance && *instance) full += std::string("-") + instance;
    bool ok = velk::IsValidServiceName(full);
    if (!ok)
        std::printf("Invalid instance name: use only A-Z a-z 0-9 _ . - and at most %zu characters in all.\n",
                    velk::kMaxServiceNameLength);
    return ok;
}

// The install and remove commands wait for a key before the console window closes.
void WaitForKey() { velk::WaitForKeyPress(); }

}  // namespace

velk::ManualResetEvent* const g_hStopEvent = &g_stopEvent;

void SetServiceProgram(const char* serviceName, ServiceWorker worker) {
    g_serviceName = serviceName ? serviceName : "";
    g_worker = worker;
}

const char* ServiceName() { return g_serviceName; }

int ServiceShellMain(int argc, char** argv, const char* serviceName, ServiceWorker worker) {
    velk::StartSignalThread();
    SetServiceProgram(serviceName, worker);
    ReadDefaultRegistrySettings();
    velk::SERVICE_TABLE_ENTRYA table[] = {{g_serviceName, ServiceMain}, {nullptr, nullptr}};
    if (argc >= 2 && argv[1] && (argv[1][0] == '-' || argv[1][0] == '/')) {
        const char* word = argv[1] + 1;
        const char* instance = argc >= 3 ? argv[2] : "";
        if (strcasecmp(word, "install") == 0) {
            InstallService(instance);
            WaitForKey();
            return 0;
        }
        if (strcasecmp(word, "remove") == 0) {
            RemoveService(instance);
            WaitForKey();
            return 0;
        }
        if (strcasecmp(word, "run") == 0) {
            g_bConsoleMode = 1;
            return ServiceExitCode(RunAsConsole(argc, argv));
        }
    }
    std::printf("%s V 1.30nuc - service shell\n\n", g_serviceName);
    std::printf("%s -install [<instance>] to install the service\n", g_serviceName);
    std::printf("%s -remove  [<instance>] to remove the service\n", g_serviceName);
    std::printf("%s -run\t              to run as a console app (for debugging)\n", g_serviceName);
    std::printf("\nStartServiceCtrlDispatcher being called.\n");
    std::printf("This may take several seconds.  Please wait.\n");
    std::fflush(stdout);
    if (!velk::StartServiceCtrlDispatcherA(table)) {
        LogEvent("StartServiceCtrlDispatcher failed.", velk::EVENTLOG_ERROR_TYPE);
        return 1;
    }
    return static_cast<int>(g_dwServiceExitCode);
}

int ServiceExitCode(int workerResult) { return g_stopEvent.IsSet() ? 0 : workerResult; }

void ServiceMain(uint32_t argc, char** argv) {
    g_hServiceStatus = velk::RegisterServiceCtrlHandlerA(g_serviceName, ServiceControlHandler);
    ReadDefaultRegistrySettings();
    {
        std::string text = std::string("\nInstance ") + (argc > 0 && argv[0] ? argv[0] : "") + " \nParameter-DSN " +
                           g_Settings.m_szDsn + "   ";
        LogEvent(text.c_str(), velk::EVENTLOG_INFORMATION_TYPE);
    }
    g_dwServiceExitCode = velk::NO_ERROR;
    if (g_hServiceStatus != 0) {
        g_ServiceStatus.dwServiceType = velk::SERVICE_WIN32_OWN_PROCESS;
        g_ServiceStatus.dwServiceSpecificExitCode = 0;
        if (ReportServiceStatus(velk::SERVICE_START_PENDING, velk::NO_ERROR, 3000)) {
            const int result = ServiceExitCode(RunServiceWorker(static_cast<int>(argc), argv));
            if (g_dwServiceExitCode == velk::NO_ERROR) g_dwServiceExitCode = static_cast<uint32_t>(result);
        } else
            g_dwServiceExitCode = velk::GetLastError();
    }
    if (g_hServiceStatus != 0) ReportServiceStatus(velk::SERVICE_STOPPED, g_dwServiceExitCode, 0);
}

void ServiceControlHandler(uint32_t control) {
    if (control == velk::SERVICE_CONTROL_STOP) {
        ReportServiceStatus(velk::SERVICE_STOP_PENDING, velk::NO_ERROR, 0);
        SignalServiceStop();
        return;
    }
    ReportServiceStatus(g_ServiceStatus.dwCurrentState, velk::NO_ERROR, 0);
}

bool ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
    if (g_bConsoleMode) return true;
    // The stop request reports from the signal thread while the main thread reports too.
    static std::mutex statusMutex;
    std::lock_guard lock(statusMutex);
    g_ServiceStatus.dwControlsAccepted = state == velk::SERVICE_START_PENDING ? 0 : velk::SERVICE_ACCEPT_STOP;
    g_ServiceStatus.dwCurrentState = state;
    g_ServiceStatus.dwWin32ExitCode = exitCode;
    g_ServiceStatus.dwWaitHint = waitHint;
    if (state == velk::SERVICE_RUNNING || state == velk::SERVICE_STOPPED)
        g_ServiceStatus.dwCheckPoint = 0;
    else
        g_ServiceStatus.dwCheckPoint = g_nCheckPoint++;
    bool ok = velk::SetServiceStatus(g_hServiceStatus, &g_ServiceStatus);
    if (!ok) {
        uint32_t error = velk::GetLastError();
        LogEvent("SetServiceStatus", velk::EVENTLOG_ERROR_TYPE);
        velk::SetLastError(error);
    }
    return ok;
}

void LogEvent(const char* message, uint16_t type) {
    if (g_bConsoleMode && DebugLevelValue() < 1) return;
    g_dwLastEventError = velk::GetLastError();
    velk::HANDLE_EVENTLOG source = velk::RegisterEventSourceA(nullptr, g_serviceName);
    if (!source) return;
    char line[300];
    std::snprintf(line, sizeof line, "%s Message: %d", g_serviceName, static_cast<int>(g_dwLastEventError));
    const char* strings[2] = {line, message ? message : ""};
    velk::ReportEventA(source, type, 0, 0, nullptr, 2, 0, strings, nullptr);
    velk::DeregisterEventSource(source);
}

void InstallService(const char* instance) {
    std::string full;
    if (!FullServiceName(instance, full)) return;
    char path[512];
    uint32_t n = velk::GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) {
        std::printf("Unable to install %s - %s\n", full.c_str(), FormatLastError(g_szLastError, sizeof g_szLastError));
        return;
    }
    velk::SC_HANDLE manager = velk::OpenSCManagerA(nullptr, nullptr, velk::SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        std::printf("OpenSCManager failed - %s\n", FormatLastError(g_szLastError, sizeof g_szLastError));
        std::fflush(stdout);
        return;
    }
    velk::SC_HANDLE service = velk::CreateServiceA(
        manager, full.c_str(), full.c_str(), velk::SERVICE_ALL_ACCESS, velk::SERVICE_WIN32_OWN_PROCESS,
        velk::SERVICE_DEMAND_START, velk::SERVICE_ERROR_NORMAL, path, nullptr, nullptr, "", nullptr, nullptr);
    if (service) {
        std::printf("%s installed.\n", full.c_str());
        velk::CloseServiceHandle(service);
    } else {
        std::printf("CreateService failed - %s\n", FormatLastError(g_szLastError, sizeof g_szLastError));
    }
    std::fflush(stdout);
    velk::CloseServiceHandle(manager);
}

void RemoveService(const char* instance) {
    std::string full;
    if (!FullServiceName(instance, full)) return;
    velk::SC_HANDLE manager = velk::OpenSCManagerA(nullptr, nullptr, velk::SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        std::printf("OpenSCManager failed - %s\n", FormatLastError(g_szLastError, sizeof g_szLastError));
        std::fflush(stdout);
        return;
    }
    velk::SC_HANDLE service = velk::OpenServiceA(manager, full.c_str(), velk::SERVICE_ALL_ACCESS);
    if (!service) {
        std::printf("OpenService failed - %s\n", FormatLastError(g_szLastError, sizeof g_szLastError));
        std::fflush(stdout);
        velk::CloseServiceHandle(manager);
        return;
    }
    if (velk::ControlService(service, velk::SERVICE_CONTROL_STOP, &g_ServiceStatus)) {
        std::printf("Stopping %s.", g_serviceName);
        std::fflush(stdout);
        velk::SleepMs(1000);
        // A service that does not stop is not waited for without end.
        for (int polls = 0; polls < kRemoveStopPolls && velk::QueryServiceStatus(service, &g_ServiceStatus) &&
                            g_ServiceStatus.dwCurrentState == velk::SERVICE_STOP_PENDING;
             ++polls) {
            Print(".");
            velk::SleepMs(1000);
        }
        velk::QueryServiceStatus(service, &g_ServiceStatus);
        if (g_ServiceStatus.dwCurrentState == velk::SERVICE_STOPPED)
            std::printf("\n%s stopped.\n", g_serviceName);
        else
            std::printf("\n%s failed to stop.\n", g_serviceName);
    }
    if (velk::DeleteService(service))
        std::printf("%s removed.\n", full.c_str());
    else
        std::printf("DeleteService failed - %s\n", FormatLastError(g_szLastError, sizeof g_szLastError));
    std::fflush(stdout);
    velk::CloseServiceHandle(service);
    velk::CloseServiceHandle(manager);
}

int RunAsConsole(int argc, char** argv) {
    std::printf("Running %s.\n", g_serviceName);
    std::fflush(stdout);
    velk::SetConsoleCtrlHandler(ConsoleCtrlHandler, true);
    return RunServiceWorker(argc, argv);
}

bool ConsoleCtrlHandler(uint32_t ctrlType) {
    if (ctrlType == velk::CTRL_C_EVENT || ctrlType == velk::CTRL_BREAK_EVENT) {
        std::printf("Stopping %s.\n", g_serviceName);
        std::fflush(stdout);
        SignalServiceStop();
        return true;
    }
    return false;
}

void ReadDefaultRegistrySettings() { ReadRegistrySettings("VELK"); }

int RunServiceWorker(int argc, char** argv) {
    // The stop event already exists (it lives with the process) and is not reset here:
    // a stop that came in during the start must still end the worker.
    int result = 0;
    if (ReportServiceStatus(velk::SERVICE_START_PENDING, velk::NO_ERROR, 3000) &&
        ReportServiceStatus(velk::SERVICE_START_PENDING, velk::NO_ERROR, 3000) &&
        ReportServiceStatus(velk::SERVICE_RUNNING, velk::NO_ERROR, 0)) {
        if (g_worker) result = g_worker(argc, argv);
    } else {
        g_dwServiceExitCode = velk::GetLastError();
    }
    LogEvent("Service Stopped", velk::EVENTLOG_WARNING_TYPE);
    return result;
}

void SignalServiceStop() { g_stopEvent.Set(); }

bool WaitOrStop(int milliseconds) {
    long long remaining = milliseconds;
    if (remaining <= 0) return !g_stopEvent.IsSet();
    while (remaining > 0) {
        velk::SleepMs(remaining < 1000 ? remaining : 1000);
        if (g_stopEvent.IsSet()) return false;
        remaining -= 1000;
    }
    return true;
}

char* FormatLastError(char* buffer, size_t size) {
    if (!buffer || size == 0) return buffer;
    uint32_t code = velk::GetLastError();
    std::string text = velk::SystemErrorText(code);
    if (text.empty() || size < text.size() + 14) {
        buffer[0] = '\0';
        return buffer;
    }
    text.resize(text.size() - 2);
    std::snprintf(buffer, size, "%s (0x%x)", text.c_str(), code);
    return buffer;
}
