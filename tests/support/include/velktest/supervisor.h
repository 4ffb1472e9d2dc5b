#pragma once
// A service manager for tests that starts and restarts a service as systemd does, from the
// unit file that the program's -install wrote: ExecStart= (run in WorkingDirectory= with
// INVOCATION_ID set, so the program runs in service mode), Restart=on-failure with
// RestartSec=, RestartPreventExitStatus=, and the start limit (StartLimitIntervalSec=,
// StartLimitBurst=; systemd's defaults of 10 s and 5 starts where the unit sets none, 0
// switches it off). Once a restart would exceed the limit the unit is failed and no longer
// started. Every time of the unit is multiplied by `timeScale`, so a test restarts quickly
// while starts and the limit keep their proportions. The outputs of all runs go to one file,
// as to the journal.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace velktest {

struct UnitFile {
    std::vector<std::string> execStart;  // the program and its arguments
    std::string workingDirectory;
    std::string restart = "no";
    double restartSec = 0.1;  // systemd's default
    std::vector<int> preventExitStatus;
    double startLimitIntervalSec = 10;
    int startLimitBurst = 5;

    // Reads the settings above; throws std::runtime_error when ExecStart= is missing.
    static UnitFile Read(const std::filesystem::path& path);
};

// Runs `program -install instance` with its unit and state folders in `folder` (and a
// systemctl that does nothing) and reads the unit `fullName`.service it wrote.
UnitFile InstallUnit(const std::filesystem::path& program, const std::string& instance, const std::string& fullName,
                     const std::filesystem::path& folder);

class Supervisor {
public:
    Supervisor(UnitFile unit, std::map<std::string, std::string> env, std::filesystem::path journal,
               double timeScale);
    // Stops the unit (SIGTERM, then SIGKILL after a while) if it still runs.
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    void Start();
    // systemctl stop: SIGTERM to the running process, no restart; its exit code, or -1.
    int Stop();

    // Exit codes of the runs that ended, in order (-1: ended by a signal).
    std::vector<int> ExitCodes() const;
    int Starts() const;
    // The unit hit its start limit, or ended with an exit code that is not restarted.
    bool Failed() const;
    bool Inactive() const;  // not running and not about to be restarted
    std::string Journal() const;

private:
    void Run();

    UnitFile m_unit;
    std::map<std::string, std::string> m_env;
    std::filesystem::path m_journal;
    double m_scale;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_thread;
    pid_t m_pid = -1;
    bool m_stopping = false;
    bool m_failed = false;
    bool m_inactive = true;
    std::vector<int> m_exitCodes;
    std::vector<std::chrono::steady_clock::time_point> m_starts;
};

}  // namespace velktest
