#pragma once
// The service manager on systemd. A service is a unit file <name>.service in
// /etc/systemd/system (VELK_UNIT_DIR overrides): Type=notify, ExecStart=<exe> <name>,
// WorkingDirectory=/var/lib/velk/<name> (VELK_STATE_DIR overrides the folder; created),
// StandardInput=null, restarted after a failure but not after a configuration error
// (Restart=on-failure, RestartSec=, RestartPreventExitStatus=, no start limit), no core
// files (LimitCORE=0), no [Install] section (demand start). systemctl is the command
// named by VELK_SYSTEMCTL, else "systemctl" where systemd runs. Status reports are
// sd_notify datagrams to NOTIFY_SOCKET.
#include <cstdint>
#include <string>

namespace velk {

constexpr uint32_t NO_ERROR = 0;
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_DEMAND_START = 3;
constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;

constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;

constexpr size_t kMaxServiceNameLength = 60;
// The unit's RestartSec= (seconds) and the exit code it does not restart: the services' code
// for a configuration error.
constexpr int kUnitRestartSec = 5;
constexpr int kUnitConfigurationExit = 1;

struct SERVICE_STATUS {
    uint32_t dwServiceType;
    uint32_t dwCurrentState;
    uint32_t dwControlsAccepted;
    uint32_t dwWin32ExitCode;
    uint32_t dwServiceSpecificExitCode;
    uint32_t dwCheckPoint;
    uint32_t dwWaitHint;
};

struct ScHandle;
using SC_HANDLE = ScHandle*;
using SERVICE_STATUS_HANDLE = uintptr_t;
using LPSERVICE_MAIN_FUNCTIONA = void (*)(uint32_t argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(uint32_t control);

struct SERVICE_TABLE_ENTRYA {
    const char* lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// Service names become unit-file names and unit text: [A-Za-z0-9_.-], 1 to 60
// characters, not starting with '.' or '-'.
bool IsValidServiceName(const std::string& name);

// The folder where unit files are written: VELK_UNIT_DIR, else /etc/systemd/system.
std::string UnitFolder();

SC_HANDLE OpenSCManagerA(const char* machine, const char* database, uint32_t access);
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* displayName, uint32_t access,
                         uint32_t serviceType, uint32_t startType, uint32_t errorControl, const char* binaryPath,
                         const char* loadOrderGroup, uint32_t* tagId, const char* dependencies,
                         const char* account, const char* password);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, uint32_t access);
bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status);
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
bool DeleteService(SC_HANDLE service);
bool CloseServiceHandle(SC_HANDLE handle);

// Runs the table's first service main when systemd started the process (NOTIFY_SOCKET
// or INVOCATION_ID set), with argument 0 the unit's service name (the first word after
// the executable on the command line, else the table's name); false otherwise.
bool StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
// Stop signals reach `handler` from now on. Never 0.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler);
// Sends the status to NOTIFY_SOCKET: START_PENDING "STATUS=Start pending, check point N",
// RUNNING "READY=1", STOP_PENDING "STOPPING=1", STOPPED "STATUS=Stopped, exit code N";
// a wait hint becomes EXTEND_TIMEOUT_USEC. True without a socket.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// Path of the running executable; the length written, or `size` with
// ERROR_INSUFFICIENT_BUFFER when it does not fit, 0 on failure.
uint32_t GetModuleFileNameA(void* module, char* buffer, uint32_t size);

}  // namespace velk
