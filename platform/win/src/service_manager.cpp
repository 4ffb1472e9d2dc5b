/*
 * Emulates a service control manager on top of systemd. Creating a service writes a unit file into
 * the unit folder and reloads systemd. State queries and stop requests run the systemctl command.
 * A running service reports its status over the notify socket. Manager and service handles are
 * both heap ScHandle objects told apart by the manager flag, and only a manager handle can open or
 * create services. StartServiceCtrlDispatcherA calls the service's main function directly, and
 * SetServiceStatus turns each status into notify messages.
 */
#include "velk/service_manager.h"

#include "velk/winerror.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "velk/signals.h"

extern char** environ;

namespace velk {

// Each call checks manager before it uses name.
struct ScHandle {
    bool manager = false;
    std::string name;  // service name (not for the manager)
};

namespace {

std::string EnvOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

std::string UnitDir() { return UnitFolder(); }
std::string StateDir() { return EnvOr("VELK_STATE_DIR", "/var/lib/velk"); }
std::string UnitPath(const std::string& name) { return UnitDir() + "/" + name + ".service"; }

// The systemctl command, or empty where there is none.
std::string Systemctl() {
    // VELK_SYSTEMCTL overrides the command. Otherwise systemctl is used only where
    // /run/systemd/system is a directory.
    const char* v = std::getenv("VELK_SYSTEMCTL");
    if (v && *v) return v;
    struct stat st{};
    if (stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) return "systemctl";
    return std::string();
}

// Runs systemctl with `args`, collecting its standard output; the exit status, or -1.
int RunSystemctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string cmd = Systemctl();
    if (cmd.empty()) return -1;
    std::vector<char*> argv;
    argv.push_back(cmd.data());
    // The arguments are copied because posix_spawnp takes non-const char pointers into them.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // Both pipe ends are close-on-exec. The dup2 action gives the child its own stdout copy of the
    // write end, without the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // Stdin is /dev/null, so systemctl never reads the caller's input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty;
    sigemptyset(&empty);
    // The child gets an empty signal mask instead of inheriting the calling thread's mask.
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, cmd.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent closes its write end before reading; otherwise the read would never see end of
    // file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    std::string text;
    char buf[512];
    // All output is read before waitpid, so a child that writes more than the pipe holds cannot
    // stall on a full pipe.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (out) *out = text;
    // A child ended by a signal counts as -1, like a failure to start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only warns. The unit file has already been written or removed, and a failed reload does not undo
// that.
void DaemonReload() {
    if (Systemctl().empty()) {
        std::fprintf(stderr, "Warning: systemd is not running here; run 'systemctl daemon-reload' where it does.\n");
        return;
    }
    if (RunSystemctl({"daemon-reload"}) != 0) std::fprintf(stderr, "Warning: systemctl daemon-reload failed.\n");
}

// Maps the output of systemctl is-active to service states; "activating" gives
// SERVICE_START_PENDING. is-active exits nonzero for inactive units, so only a failure to run (-1)
// goes straight to stopped. Output such as "inactive" or "failed" also maps to stopped.
uint32_t QueryState(const std::string& name) {
    std::string out;
    if (RunSystemctl({"is-active", name + ".service"}, &out) < 0) return SERVICE_STOPPED;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (out == "active" || out == "reloading") return SERVICE_RUNNING;
    if (out == "activating") return SERVICE_START_PENDING;
    if (out == "deactivating") return SERVICE_STOP_PENDING;
    return SERVICE_STOPPED;
}

// A word of a command line (ExecStart=): systemd's specifiers (%) doubled, quoted as one word.
std::string UnitWord(const std::string& s) {
    // For example, /opt/a%b becomes "/opt/a%%b", quotes included.
    std::string out = "\"";
    for (char c : s) {
        if (c == '%') out += "%%";
        else if (c == '"' || c == '\\') out += '\\', out += c;
        else out += c;
    }
    return out + "\"";
}

// A unit-file setting is one line: a control character would end it early and let the
// rest of the text become settings of its own.
bool HasControlCharacter(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Text of a setting that systemd takes as it stands (WorkingDirectory=, Description=):
// quotes would become part of the value, so only the specifiers (%) are doubled.
std::string UnitText(const std::string& s) {
    // For example, 50% ready becomes 50%% ready.
    std::string out;
    for (char c : s) {
        if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

// Writes a pid-suffixed temporary file beside path and renames it over path, so readers see either
// the old file or the new one whole. fchmod sets the exact mode, since the umask reduces open's
// mode. On failure the temporary file is removed, and errno is kept across the unlink for the
// caller.
bool WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode) {
    std::string temp = path + ".tmp." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = fchmod(fd, mode) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
    int err = errno;
    unlink(temp.c_str());
    errno = err;
    return false;
}

// Creates each ancestor in turn. For "/var/lib/velk/svc" it tries /var, /var/lib, /var/lib/velk,
// then the full path. Existing folders are accepted, and the final stat confirms the result is a
// directory. mode applies only to folders it creates.
bool MakeDirs(const std::string& path, mode_t mode) {
    std::string part;
    for (size_t i = 0; i <= path.size(); ++i) {
        // i > 0 skips the leading slash, which would give an empty prefix.
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            part = path.substr(0, i);
            if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sends one datagram to the socket named in NOTIFY_SOCKET. With no socket set it does nothing and
// reports success. A leading @ names an abstract socket: its address starts with a NUL byte, and
// the length counts only the bytes used.
bool SendNotify(const std::string& message) {
    std::string path = EnvOr("NOTIFY_SOCKET", "");
    if (path.empty()) return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit in sun_path with a byte to spare, and must be absolute or abstract.
    if (path.size() >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE. A partial datagram counts as failure.
    ssize_t n = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(message.size())) {
        SetLastError(ErrorFromErrno(err));
        return false;
    }
    return true;
}

// Reads the process's own argument vector from /proc, where arguments are separated by NUL bytes.
std::vector<std::string> ProcessArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

}  // namespace

std::string UnitFolder() {
    // VELK_UNIT_DIR overrides where unit files go; an empty value falls back to the default.
    const char* v = std::getenv("VELK_UNIT_DIR");
    return v && *v ? std::string(v) : std::string("/etc/systemd/system");
}

bool IsValidServiceName(const std::string& name) {
    // Only letters, digits, _, . and - are allowed, with neither . nor - first, up to
    // kMaxServiceNameLength characters. The name goes unquoted into the unit file's name and the
    // ExecStart line.
    if (name.empty() || name.size() > kMaxServiceNameLength || name[0] == '.' || name[0] == '-') return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-'))
            return false;
    return true;
}

// Succeeds only if the unit folder can be written and searched, as access reports for the real
// user ID. The machine, database and access arguments are ignored.
SC_HANDLE OpenSCManagerA(const char*, const char*, uint32_t) {
    std::string dir = UnitDir();
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
    }
    return new ScHandle{true, std::string()};
}

// Validates every text that goes into the unit and creates the service's working folder under the
// state folder. It then resolves that folder to an absolute path and writes the unit. An existing
// unit file makes it fail with ERROR_SERVICE_EXISTS.
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* displayName, uint32_t, uint32_t,
                         uint32_t startType, uint32_t, const char* binaryPath, const char*, uint32_t*, const char*,
                         const char*, const char*) {
    if (!manager || !manager->manager || !binaryPath || !*binaryPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string n = name ? name : "";
    if (!IsValidServiceName(n)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // A null or empty display name falls back to the service name.
    std::string display = displayName && *displayName ? displayName : n;
    std::string workDir = StateDir() + "/" + n;
    if (HasControlCharacter(display) || HasControlCharacter(binaryPath) || HasControlCharacter(workDir)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // systemd refuses to start an executable whose name holds a backslash or a quote.
    if (std::strpbrk(binaryPath, "\\\"'")) {
        std::fprintf(stderr, "systemd cannot start a program whose path holds \\, \" or ': %s\n", binaryPath);
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    std::string unit = UnitPath(n);
    if (access(unit.c_str(), F_OK) == 0) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    // The working folder is created with mode 0700 and may already exist.
    if (!MakeDirs(workDir, 0700)) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
    }
    // systemd takes only an absolute working directory.
    char resolved[PATH_MAX];
    if (!realpath(workDir.c_str(), resolved)) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
    }
    // Checked again because symbolic links in the path can resolve to a name with control
    // characters.
    if (HasControlCharacter(resolved)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // The service name follows the program path in ExecStart, and StartServiceCtrlDispatcherA
    // reads it back as the first argument. Type=notify makes systemd wait for the READY=1 that
    // SetServiceStatus sends.
    std::ostringstream text;
    // An outage of SAP or the database ends the service with an error; it is started again
    // every few seconds for as long as the outage lasts, so no start limit may give up on it.
    // A configuration error (exit code 1) is not repeated. Core files would hold passwords.
    text << "[Unit]\n"
         << "Description=" << UnitText(display) << "\n"
         << "StartLimitIntervalSec=0\n"
         << "\n[Service]\n"
         << "Type=notify\n"
         << "ExecStart=" << UnitWord(binaryPath) << " " << n << "\n"
         << "WorkingDirectory=" << UnitText(resolved) << "\n"
         << "StandardInput=null\n"
         << "Restart=on-failure\n"
         << "RestartSec=" << kUnitRestartSec << "\n"
         << "RestartPreventExitStatus=" << kUnitConfigurationExit << "\n"
         << "LimitCORE=0\n";
    // Demand start: no [Install] section, so the unit is started by name only.
    if (startType != SERVICE_DEMAND_START) text << "\n[Install]\nWantedBy=multi-user.target\n";
    // systemd is reloaded only after the unit is written in full.
    if (!WriteFileAtomic(unit, text.str(), 0644)) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
    }
    DaemonReload();
    // The handle holds only the name, and CloseServiceHandle frees it.
    return new ScHandle{false, n};
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, uint32_t) {
    if (!manager || !manager->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::string n = name ? name : "";
    if (!IsValidServiceName(n)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // A service exists when its unit file is in the unit folder; systemd's own view is not
    // consulted.
    if (access(UnitPath(n).c_str(), F_OK) != 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return new ScHandle{false, n};
}

// Every control reports the current state. Only SERVICE_CONTROL_STOP acts; other controls return
// true and do nothing.
bool ControlService(SC_HANDLE service, uint32_t control, SERVICE_STATUS* status) {
    if (!service || service->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    uint32_t state = QueryState(service->name);
    if (status) {
        *status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    }
    if (control != SERVICE_CONTROL_STOP) return true;
    if (state == SERVICE_STOPPED) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return false;
    }
    // --no-block returns once the stop job is queued, not when the service has stopped, so the
    // state returned is SERVICE_STOP_PENDING.
    if (RunSystemctl({"stop", "--no-block", service->name + ".service"}) != 0) {
        SetLastError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
        return false;
    }
    if (status) status->dwCurrentState = SERVICE_STOP_PENDING;
    return true;
}

// The state comes fresh from systemctl on each call, and without systemd it reads as stopped.
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    if (!service || service->manager || !status) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    *status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, QueryState(service->name), SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    return true;
}

// Only the unit file is removed and systemd reloaded; the service is not stopped first.
bool DeleteService(SC_HANDLE service) {
    if (!service || service->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (unlink(UnitPath(service->name).c_str()) != 0) {
        SetLastError(errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : ErrorFromErrno(errno));
        return false;
    }
    DaemonReload();
    return true;
}

// Deletes either kind of handle.
bool CloseServiceHandle(SC_HANDLE handle) {
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    delete handle;
    return true;
}

// Refuses to run unless NOTIFY_SOCKET or INVOCATION_ID is set, as systemd sets them for the
// processes it starts. The service name is the first program argument, as written into ExecStart,
// with the table's name as fallback. Only the first table entry is used. Its main function runs on
// this thread, and the call returns when that function does.
bool StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
    if (!table || !table->lpServiceName || !table->lpServiceProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (EnvOr("NOTIFY_SOCKET", "").empty() && EnvOr("INVOCATION_ID", "").empty()) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return false;
    }
    std::vector<std::string> args = ProcessArguments();
    std::string name = args.size() >= 2 && !args[1].empty() ? args[1] : table->lpServiceName;
    char* argv[] = {name.data(), nullptr};
    table->lpServiceProc(1, argv);
    return true;
}

// The handler goes to SetServiceControlRoute. The returned 1 is only a nonzero token, which
// SetServiceStatus requires.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char*, LPHANDLER_FUNCTION handler) {
    SetServiceControlRoute(handler);
    return 1;
}

// Maps each state to notify text; SERVICE_RUNNING sends READY=1, and SERVICE_STOP_PENDING sends
// STOPPING=1 with its check point.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    if (handle == 0 || !status) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::string msg;
    switch (status->dwCurrentState) {
        case SERVICE_START_PENDING:
            msg = "STATUS=Start pending, check point " + std::to_string(status->dwCheckPoint);
            break;
        case SERVICE_RUNNING: msg = "READY=1\nSTATUS=Running"; break;
        case SERVICE_STOP_PENDING:
            msg = "STOPPING=1\nSTATUS=Stop pending, check point " + std::to_string(status->dwCheckPoint);
            break;
        case SERVICE_STOPPED:
            msg = "STATUS=Stopped, exit code " + std::to_string(status->dwWin32ExitCode);
            break;
        default: msg = "STATUS=State " + std::to_string(status->dwCurrentState); break;
    }
    // The wait hint is in milliseconds and the notify field in microseconds. The multiply by 1000
    // is done in 64 bits, so a hint of 30000 gives EXTEND_TIMEOUT_USEC=30000000.
    if (status->dwWaitHint > 0) msg += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status->dwWaitHint} * 1000);
    return SendNotify(msg);
}

// Reads the executable's path from /proc/self/exe. readlink adds no NUL, so one byte of the local
// buffer is kept free.
uint32_t GetModuleFileNameA(void*, char* buffer, uint32_t size) {
    if (!buffer || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0) {
        SetLastError(ErrorFromErrno(errno));
        return 0;
    }
    // A path that does not fit is cut to size-1 characters, NUL-terminated, and size is returned
    // with ERROR_INSUFFICIENT_BUFFER. For example, a 20-byte path with size 8 leaves 7 characters.
    if (static_cast<size_t>(n) >= size) {
        std::memcpy(buffer, path, size - 1);
        buffer[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, path, static_cast<size_t>(n));
    buffer[n] = '\0';
    return static_cast<uint32_t>(n);
}

}  // namespace velk
