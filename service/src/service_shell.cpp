#include "service_shell.h"

#include "dbconnection.h"
#include "protocol.h"
#include "settings.h"
#include "velk/clock.h"
#include "velk/console.h"
#include "velk/eventlog.h"
#include "velk/registry.h"
#include "velk/signals.h"
#include "velk/winerror.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/prctl.h>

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

// A failure of install or remove: on standard error, after what standard output holds, so
// that a script sees it apart and a console shows it in order.
void PrintError(const char* format, const char* text) {
    std::fflush(stdout);
    std::fprintf(stderr, format, text);
    std::fflush(stderr);
}

// The full service name: the service name, or "<name>-<instance>"; false (with a
// message) when the instance would make an invalid unit name.
bool FullServiceName(const char* instance, std::string& full) {
    full = g_serviceName;
    if (instance && *instance) full += std::string("-") + instance;
    bool ok = velk::IsValidServiceName(full);
    if (!ok) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "Invalid instance name: use only A-Z a-z 0-9 _ . - (not first: . -) and at most %zu characters "
                     "in all.\n",
                     velk::kMaxServiceNameLength);
        std::fflush(stderr);
    }
    return ok;
}

// The program as the user called it, for commands to type: the name without its folder.
std::string ProgramName(const char* argv0) {
    std::string name = argv0 && *argv0 ? argv0 : "";
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    if (name.empty()) {
        name = g_serviceName;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

void PrintUsage(const std::string& program, const char* argv0) {
    const char* s = g_serviceName;
    const char* p = program.c_str();
    std::printf("%s V 1.30nuc - service shell\n\n", s);
    std::printf("%s -install [<instance>]   writes the systemd unit %s[-<instance>].service (demand start)\n", p, s);
    std::printf("%s -remove  [<instance>]   stops that unit and deletes it\n", p);
    std::printf("%s -run [<key>]            runs in the console until Ctrl-C; <key> names the registry key\n", p);
    std::printf("%*s of the instance (without it: the key named as the program was called, %s)\n",
                static_cast<int>(program.size()) + 24, "", argv0 && *argv0 ? argv0 : p);
    std::printf("%s --help                  this text\n\n", p);
    std::printf("As a service it runs only when systemd starts it: systemctl start %s[-<instance>].\n", s);
    std::printf("Settings: the registry store %s (VELK_REGISTRY_FILE), keys VELK and\n",
                velk::RegistryStorePath().c_str());
    std::printf("the instance's, then the settings table in the database.\n");
    std::fflush(stdout);
}

bool IsHelpWord(const char* word) {
    return strcasecmp(word, "?") == 0 || strcasecmp(word, "h") == 0 || strcasecmp(word, "help") == 0 ||
           strcasecmp(word, "-help") == 0;
}

// The install and remove commands wait for a key before the console window closes.
void WaitForKey() { velk::WaitForKeyPress(); }

}  // namespace

velk::ManualResetEvent* const g_hStopEvent = &g_stopEvent;

void SetServiceProgram(const char* serviceName, ServiceWorker worker) {
    g_serviceName = serviceName ? serviceName : "";
    g_worker = worker;
    SetProtocolEventSource(g_serviceName);
}

const char* ServiceName() { return g_serviceName; }

int ServiceShellMain(int argc, char** argv, const char* serviceName, ServiceWorker worker) {
    // The process holds the database's and SAP's passwords: no core file, and no attaching
    // by its user, may show them.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // A console that goes away (ordvik -run | head) costs console lines, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    velk::StartSignalThread();
    SetServiceProgram(serviceName, worker);
    ReadDefaultRegistrySettings();
    velk::SERVICE_TABLE_ENTRYA table[] = {{g_serviceName, ServiceMain}, {nullptr, nullptr}};
    if (argc >= 2 && argv[1] && (argv[1][0] == '-' || argv[1][0] == '/')) {
        const char* word = argv[1] + 1;
        const char* instance = argc >= 3 ? argv[2] : "";
        // Install and remove tell a failure by the exit code, so that a script that goes on
        // to start the unit can stop first.
        if (strcasecmp(word, "install") == 0) {
            const bool ok = InstallService(instance);
            WaitForKey();
            return ok ? 0 : 1;
        }
        if (strcasecmp(word, "remove") == 0) {
            const bool ok = RemoveService(instance);
            WaitForKey();
            return ok ? 0 : 1;
        }
        if (strcasecmp(word, "run") == 0) {
            g_bConsoleMode = 1;
            return ServiceExitCode(RunAsConsole(argc, argv));
        }
        if (IsHelpWord(word)) {
            PrintUsage(ProgramName(argv[0]), argv[0]);
            return 0;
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
        const uint32_t error = velk::GetLastError();
        LogEvent("StartServiceCtrlDispatcher failed.", velk::EVENTLOG_ERROR_TYPE);
        if (error == velk::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            // The event log alone would leave a person at the console without a word.
            const std::string p = ProgramName(argc > 0 ? argv[0] : nullptr);
            std::fprintf(stderr,
                         "%s was started neither by systemd nor with -run.\n"
                         "In the console: %s -run [<key>]\n"
                         "As a service:   %s -install [<instance>], then systemctl start %s[-<instance>]\n"
                         "All commands:   %s --help\n",
                         g_serviceName, p.c_str(), p.c_str(), g_serviceName, p.c_str());
            std::fflush(stderr);
        }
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
                           ShownDataSource(g_Settings.m_szDsn) + "   ";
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

bool InstallService(const char* instance) {
    std::string full;
    if (!FullServiceName(instance, full)) return false;
    char path[512];
    uint32_t n = velk::GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) {
        std::string text = full + " - " + FormatLastError(g_szLastError, sizeof g_szLastError);
        PrintError("Unable to install %s\n", text.c_str());
        return false;
    }
    velk::SC_HANDLE manager = velk::OpenSCManagerA(nullptr, nullptr, velk::SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        PrintError("OpenSCManager failed - %s\n", FormatLastError(g_szLastError, sizeof g_szLastError));
        PrintError("The unit folder %s must exist and be writable (VELK_UNIT_DIR names another).\n",
                   velk::UnitFolder().c_str());
        return false;
    }
    velk::SC_HANDLE service = velk::CreateServiceA(
        manager, full.c_str(), full.c_str(), velk::SERVICE_ALL_ACCESS, velk::SERVICE_WIN32_OWN_PROCESS,
        velk::SERVICE_DEMAND_START, velk::SERVICE_ERROR_NORMAL, path, nullptr, nullptr, "", nullptr, nullptr);
    const bool ok = service != nullptr;
    if (ok) {
        std::printf("%s installed.\n", full.c_str());
        std::fflush(stdout);
        velk::CloseServiceHandle(service);
    } else {
        PrintError("CreateService failed - %s\n", FormatLastError(g_szLastError, sizeof g_szLastError));
    }
    velk::CloseServiceHandle(manager);
    return ok;
}

bool RemoveService(const char* instance) {
    std::string full;
    if (!FullServiceName(instance, full)) return false;
    velk::SC_HANDLE manager = velk::OpenSCManagerA(nullptr, nullptr, velk::SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        PrintError("OpenSCManager failed - %s\n", FormatLastError(g_szLastError, sizeof g_szLastError));
        PrintError("The unit folder %s must exist and be writable (VELK_UNIT_DIR names another).\n",
                   velk::UnitFolder().c_str());
        return false;
    }
    velk::SC_HANDLE service = velk::OpenServiceA(manager, full.c_str(), velk::SERVICE_ALL_ACCESS);
    if (!service) {
        PrintError("OpenService failed - %s\n", FormatLastError(g_szLastError, sizeof g_szLastError));
        velk::CloseServiceHandle(manager);
        return false;
    }
    bool ok = true;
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
        if (g_ServiceStatus.dwCurrentState == velk::SERVICE_STOPPED) {
            std::printf("\n%s stopped.\n", g_serviceName);
        } else {
            // The unit goes, but its process may still run: not a clean removal.
            std::printf("\n");
            PrintError("%s failed to stop.\n", g_serviceName);
            ok = false;
        }
    }
    if (velk::DeleteService(service)) {
        std::printf("%s removed.\n", full.c_str());
    } else {
        PrintError("DeleteService failed - %s\n", FormatLastError(g_szLastError, sizeof g_szLastError));
        ok = false;
    }
    std::fflush(stdout);
    velk::CloseServiceHandle(service);
    velk::CloseServiceHandle(manager);
    return ok;
}

int RunAsConsole(int argc, char** argv) {
    std::printf("Running %s.\n", g_serviceName);
    std::fflush(stdout);
    if (argc < 3) {
        // The workers then read the key named after the program: say so, it is rarely meant.
        std::fprintf(stderr, "No key after -run: the settings come from the registry keys VELK and %s.\n",
                     argc > 0 && argv[0] ? argv[0] : "");
        std::fflush(stderr);
    }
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

namespace {
std::string g_endReason;
}

void SetServiceEndReason(const std::string& reason) { g_endReason = reason; }

int RunServiceWorker(int argc, char** argv) {
    // The stop event already exists (it lives with the process) and is not reset here:
    // a stop that came in during the start must still end the worker.
    int result = 0;
    if (ReportServiceStatus(velk::SERVICE_START_PENDING, velk::NO_ERROR, 3000) &&
        ReportServiceStatus(velk::SERVICE_START_PENDING, velk::NO_ERROR, 3000) &&
        ReportServiceStatus(velk::SERVICE_RUNNING, velk::NO_ERROR, 0)) {
        // From here on a registry key that cannot be read is said, once per key.
        ReportRegistryProblems(true);
        if (g_worker) result = g_worker(argc, argv);
    } else {
        g_dwServiceExitCode = velk::GetLastError();
    }
    // An end on an error names its exit code and reason: the event log is where an operator
    // looks first.
    const int exitCode = ServiceExitCode(result);
    if (exitCode != 0) {
        std::string text = "Service Stopped, exit code " + std::to_string(exitCode);
        if (!g_endReason.empty()) text += ": " + g_endReason;
        // A configuration error and the failures of the exit-code table need an operator.
        const bool error = exitCode == kExitConfiguration || (exitCode >= 31 && exitCode <= 34);
        LogEvent(text.c_str(), error ? velk::EVENTLOG_ERROR_TYPE : velk::EVENTLOG_WARNING_TYPE);
    } else {
        LogEvent("Service Stopped", velk::EVENTLOG_WARNING_TYPE);
    }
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
