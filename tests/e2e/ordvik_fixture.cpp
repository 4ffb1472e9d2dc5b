/*
 * Runs the ordvik binary as a child process whose output goes to a log file in its working
 * directory, and prepares each test's database, an in-process sapsim server and a registry file
 * that the child finds through the environment from Env. SetUp loads the demo schema and rules,
 * starts sapsim on a free port, stores a SYSTEM setting naming that port, then writes the
 * registry; only after that can Start spawn a converter in a numbered work folder. Sends go to
 * sapsim under kProgram. TearDown stops sapsim before the database fixture ends.
 */
#include "ordvik_fixture.h"

#include "velktest/spawn_args.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace e2e {

// ---- OrdvikProcess ----

OrdvikProcess::OrdvikProcess(const std::filesystem::path& work, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env)
    : m_log(work / "ordvik.out") {
    const velktest::SpawnArgs spawn((velktest::BinDir() / "ordvik").string(), args, env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child runs inside `work`, so the files it opens by relative path land in that folder.
    posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // O_APPEND keeps the output of earlier processes started in the same folder, for example a
    // converter restarted after a kill.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Stderr is a copy of the log descriptor, so both streams end up in one file in the order they
    // were written.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // posix_spawn reports failure through its return value, not errno, so only rc is checked.
    const int rc = posix_spawn(&m_pid, spawn.Program().c_str(), &actions, nullptr, spawn.Argv(), spawn.Envp());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + spawn.Program());
}

OrdvikProcess::~OrdvikProcess() {
    if (m_pid > 0) {
        // The process is killed and then reaped so that no zombie outlives the test; after Wait
        // has reaped it, m_pid is -1 and this is skipped.
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

void OrdvikProcess::Signal(int signal) {
    if (m_pid > 0) kill(m_pid, signal);
}

bool OrdvikProcess::Running() {
    if (m_pid <= 0) return false;
    return waitpid(m_pid, nullptr, WNOHANG) == 0;
}

int OrdvikProcess::Wait(std::chrono::seconds limit) {
    // There is no child to wait for, so this reports the same -2 as a timeout.
    if (m_pid <= 0) return -2;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // The loop polls every 10 ms instead of blocking, so it can stop at `limit`.
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) break;
        if (std::chrono::steady_clock::now() > end) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
    // A process ended by SIGKILL fails WIFEXITED and yields -1; a normal exit with 33 yields 33.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string OrdvikProcess::Output() const { return velktest::ReadFile(m_log); }

// ---- OrdvikTest ----

void OrdvikTest::SetUp() {
    DbTest::SetUp();
    // When the backend is unavailable the test is skipped, so nothing else is set up.
    if (IsSkipped()) return;
    ExecScript(velktest::ReadFile(velktest::SourceDir() / "demo" / "schema.sql"));
    ExecScript(velktest::ReadFile(velktest::SourceDir() / "demo" / "rules.sql"));
    StartSap(0);
    // The setting carries kProgram, the loopback address and the port sapsim actually bound, which
    // differs from the 0 that was requested.
    Setting("SYSTEM", "-a " + std::string(kProgram) + " -g 127.0.0.1 -x " + std::to_string(m_sap->Port()));
    WriteRegistry();
}

void OrdvikTest::StartSap(std::uint16_t port) {
    sapsim::ServeOptions o;
    o.port = port;
    o.repo = "demo";
    o.logLinesInMemory = 200000;
    o.replyTimeoutMilliseconds = 20000;
    // One attempt per call: the tests repeat a call themselves, under its TID.
    m_sap = std::make_unique<sapsim::Server>(
        sapsim::Repository::Load((velktest::SourceDir() / "demo" / "sapsim-repo.json").string()), o,
        sapsim::SendOptions{1, std::chrono::milliseconds(0), [](std::chrono::milliseconds) {}});
    m_sap->Start();
}

void OrdvikTest::RestartSap() {
    // The port is read before the server is destroyed, so that converters can reconnect to the
    // same address.
    const std::uint16_t port = m_sap->Port();
    m_sap->Stop();
    m_sap.reset();
    StartSap(port);
}

void OrdvikTest::WriteRegistry(const std::string& values, const std::string& args, const std::string& dsn) {
    const std::string registry = (m_dir / "registry.reg").string();
    // An empty `dsn` falls back to the fixture's DSN. `values` gets a newline only when it is
    // non-empty, and the ARGS line is left out when `args` is empty.
    std::ofstream(registry) << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VELK]\n\"DSN\"=\""
                            << (dsn.empty() ? Db().Dsn() : dsn) << "\"\n\"USER\"=\"" << Db().User() << "\"\n\"PASSWORD\"=\""
                            << Db().Password() << "\"\n" << values << (values.empty() ? "" : "\n")
                            << (args.empty() ? "" : "\"ARGS\"=\"" + args + "\"\n");
    // Owner-only permissions, because the file holds the database password.
    chmod(registry.c_str(), 0600);
}

void OrdvikTest::TearDown() {
    if (m_sap) m_sap->Stop();
    DbTest::TearDown();
}

std::map<std::string, std::string> OrdvikTest::Env() const {
    return {{"VELK_REGISTRY_FILE", (m_dir / "registry.reg").string()},
            {"VELK_EVENTLOG_FILE", (m_dir / "events.log").string()}};
}

std::filesystem::path OrdvikTest::WorkDir(int n) {
    const std::filesystem::path dir = m_dir / ("work" + std::to_string(n));
    std::filesystem::create_directories(dir);
    return dir;
}

std::unique_ptr<OrdvikProcess> OrdvikTest::Start(int n, std::vector<std::string> args) {
    return std::make_unique<OrdvikProcess>(WorkDir(n), args, Env());
}

void OrdvikTest::Setting(const std::string& key, const std::string& value) {
    // Deleting first keeps at most one row for each key.
    Exec("delete from ordvik_config where key = '" + key + "'");
    Exec("insert into ordvik_config (key, value) values ('" + key + "', '" + value + "')");
}

bool OrdvikTest::WaitForRegistrations(std::size_t count, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Only an exact match ends the wait, so a count above `count` also keeps waiting until
    // `limit`.
    while (m_sap->RegistrationCount(kProgram) != count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

sapsim::FlatIdoc OrdvikTest::Flat(const velktest::DemoOrder& order) {
    return {"ZVKORD01", "", "46C", order.Control(), order.Data()};
}

sapsim::IdocSender::Outcome OrdvikTest::SendOnce(const std::vector<velktest::DemoOrder>& orders,
                                                 const std::string& tid) {
    std::vector<sapsim::FlatIdoc> idocs;
    for (const auto& o : orders) idocs.push_back(Flat(o));
    return m_sap->SendIdocs(kProgram, idocs, sapsim::kRecords40, tid);
}

sapsim::IdocSender::Outcome OrdvikTest::SendUntilSent(const std::vector<velktest::DemoOrder>& orders,
                                                      std::chrono::seconds limit, const std::string& tid) {
    const auto end = std::chrono::steady_clock::now() + limit;
    sapsim::IdocSender::Outcome out = SendOnce(orders, tid);
    // Each retry passes out.tid, so a first call made with an empty tid is repeated under the TID
    // it was given, not under a new one.
    while (!out.sent && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        out = SendOnce(orders, out.tid);
    }
    return out;
}

std::vector<std::string> OrdvikTest::Rows(const std::string& sql) {
    return velktest::JoinRows(Query(sql));
}

}  // namespace e2e
