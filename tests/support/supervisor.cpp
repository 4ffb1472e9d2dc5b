/*
 * Parses the service unit that the program installs and replays it. Start launches a thread
 * running Run, which spawns the program, waits for it with the mutex released, records its exit
 * code, and then restarts it, fails the unit on the start limit or ends. The pid, flags, exit
 * codes and start times are guarded by m_mutex, and m_changed wakes both Stop and the restart
 * delay. Stop sets m_stopping, signals the running child and joins the thread; the destructor
 * calls it.
 */
#include "velktest/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "velktest/command.h"
#include "velktest/spawn_args.h"
#include "velktest/tempdir.h"

namespace velktest {

namespace {

// ExecStart=: a first word in double quotes, then words apart by blanks.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        // A quoted word runs to the next double quote, or to the end of the text when none
        // follows: "/opt/a b" -x y gives /opt/a b, -x and y.
        if (text[at] == '"') {
            const std::size_t end = text.find('"', at + 1);
            out.push_back(text.substr(at + 1, end - at - 1));
            at = end == std::string::npos ? text.size() : end + 1;
        } else {
            const std::size_t end = std::min(text.find(' ', at), text.size());
            out.push_back(text.substr(at, end - at));
            at = end;
        }
    }
    return out;
}

// "5", "5s" or "500ms" in seconds.
double Seconds(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Only an "ms" suffix scales the number: "500ms" is 0.5, while "5" and "5s" are both 5.
    return std::string(end) == "ms" ? value / 1000 : value;
}

}  // namespace

// Starts from the defaults of UnitFile. A later line with the same key replaces an earlier one,
// except for RestartPreventExitStatus, whose codes add up across lines until the first word that
// is not a number.
UnitFile UnitFile::Read(const std::filesystem::path& path) {
    UnitFile unit;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "ExecStart") unit.execStart = Words(value);
        else if (key == "WorkingDirectory") unit.workingDirectory = value;
        else if (key == "Restart") unit.restart = value;
        else if (key == "RestartSec") unit.restartSec = Seconds(value);
        else if (key == "StartLimitIntervalSec") unit.startLimitIntervalSec = Seconds(value);
        else if (key == "StartLimitBurst") unit.startLimitBurst = std::atoi(value.c_str());
        else if (key == "RestartPreventExitStatus") {
            std::istringstream codes(value);
            for (int code; codes >> code;) unit.preventExitStatus.push_back(code);
        }
    }
    if (unit.execStart.empty()) throw std::runtime_error("no ExecStart= in " + path.string());
    return unit;
}

UnitFile InstallUnit(const std::filesystem::path& program, const std::string& instance, const std::string& fullName,
                     const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "units");
    std::filesystem::create_directories(folder / "state");
    // The variables redirect where -install writes and turn its systemctl calls into /bin/true;
    // the paths are single-quoted for the shell, and stderr joins the output shown in the error.
    const CommandResult r = RunCommand("VELK_UNIT_DIR='" + (folder / "units").string() + "' VELK_STATE_DIR='" +
                                       (folder / "state").string() + "' VELK_SYSTEMCTL=/bin/true '" + program.string() +
                                       "' -install " + instance + " </dev/null 2>&1");
    if (r.status != 0) throw std::runtime_error("-install failed: " + r.output);
    return UnitFile::Read(folder / "units" / (fullName + ".service"));
}

Supervisor::Supervisor(UnitFile unit, std::map<std::string, std::string> env, std::filesystem::path journal,
                       double timeScale)
    : m_unit(std::move(unit)), m_env(std::move(env)), m_journal(std::move(journal)), m_scale(timeScale) {
    // What tells the program that systemd started it.
    m_env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::Start() {
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable()) return;
    // Marked active before the thread exists, so Inactive() never reports true between Start and
    // the first spawn; a second Start does nothing while the thread is joinable.
    m_inactive = false;
    m_thread = std::thread([this] { Run(); });
}

void Supervisor::Run() {
    const std::vector<std::string> args(m_unit.execStart.begin() + 1, m_unit.execStart.end());
    const auto interval = std::chrono::duration<double>(m_unit.startLimitIntervalSec * m_scale);
    const auto restartSec = std::chrono::duration<double>(m_unit.restartSec * m_scale);
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        const auto now = std::chrono::steady_clock::now();
        // Before each spawn, counts the starts within the scaled interval: with the defaults and
        // timeScale 0.01, a sixth start within 0.1 s of five others fails the unit instead. An
        // unscaled interval of 0 switches the check off.
        if (m_unit.startLimitIntervalSec > 0) {
            const long recent = std::count_if(m_starts.begin(), m_starts.end(),
                                               [&](auto t) { return now - t < interval; });
            if (recent >= m_unit.startLimitBurst) {
                m_failed = true;  // "Start request repeated too quickly."
                break;
            }
        }
        const SpawnArgs spawn(m_unit.execStart.front(), args, m_env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // Every run appends to the journal, and stderr is a copy of the same descriptor, so all
        // outputs interleave in one file.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_journal.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (!m_unit.workingDirectory.empty())
            posix_spawn_file_actions_addchdir_np(&actions, m_unit.workingDirectory.c_str());
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, spawn.Program().c_str(), &actions, nullptr, spawn.Argv(), spawn.Envp());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_failed = true;
            break;
        }
        m_pid = pid;
        m_starts.push_back(now);
        m_changed.notify_all();
        // The mutex is free during waitpid, so Stop and the accessors are not blocked while the
        // child lives.
        lock.unlock();
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        lock.lock();
        m_pid = -1;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_exitCodes.push_back(code);
        m_changed.notify_all();
        if (m_stopping) break;
        // Any nonzero code, including -1 for a signal, is restarted under on-failure or always
        // unless it is listed. An end that is not restarted stops the loop, and it marks the unit
        // failed only when the code is nonzero.
        const bool prevented = std::find(m_unit.preventExitStatus.begin(), m_unit.preventExitStatus.end(), code) !=
                               m_unit.preventExitStatus.end();
        const bool restart = code != 0 && !prevented && (m_unit.restart == "on-failure" || m_unit.restart == "always");
        if (!restart) {
            m_failed = code != 0;
            break;
        }
        // The restart delay ends early when Stop sets m_stopping, and the loop then exits without
        // spawning.
        m_changed.wait_for(lock, restartSec, [&] { return m_stopping; });
    }
    m_inactive = true;
    m_changed.notify_all();
}

int Supervisor::Stop() {
    std::unique_lock lock(m_mutex);
    if (!m_thread.joinable()) return -1;
    m_stopping = true;
    // Counting the runs that had already ended lets the result be the code of the run this call
    // stopped; when nothing ran, it is -1.
    const std::size_t ended = m_exitCodes.size();
    const bool running = m_pid > 0;
    if (running) kill(m_pid, SIGTERM);
    m_changed.notify_all();
    // systemd's TimeoutStopSec= of 90 s, then SIGKILL.
    if (!m_changed.wait_for(lock, std::chrono::seconds(90), [&] { return m_inactive; }) && m_pid > 0)
        kill(m_pid, SIGKILL);
    // After a SIGKILL the thread still has to reap the child, so this wait has no limit.
    m_changed.wait(lock, [&] { return m_inactive; });
    lock.unlock();
    m_thread.join();
    lock.lock();
    return running && m_exitCodes.size() > ended ? m_exitCodes.back() : -1;
}

std::vector<int> Supervisor::ExitCodes() const {
    std::lock_guard lock(m_mutex);
    return m_exitCodes;
}

int Supervisor::Starts() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_starts.size());
}

bool Supervisor::Failed() const {
    std::lock_guard lock(m_mutex);
    return m_failed;
}

bool Supervisor::Inactive() const {
    std::lock_guard lock(m_mutex);
    return m_inactive;
}

std::string Supervisor::Journal() const { return ReadFile(m_journal); }

}  // namespace velktest
