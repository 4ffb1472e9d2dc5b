#pragma once
// talvex as a real process on the test database and sapsim in-process: its registry store,
// its settings table, its working folder, and the running process with its output in a file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sap_fixture.h"
#include "sender_db.h"
#include "velktest/await.h"
#include "velktest/spawn_args.h"
#include "velktest/tempdir.h"

namespace sendertest {

// One talvex process (or another program of the build); its standard input is /dev/null, its
// output goes to a file.
class TalvexProcess {
public:
    // `env`: names set for the child besides the registry store's.
    TalvexProcess(const std::vector<std::string>& args, const std::filesystem::path& workDir,
                  const std::filesystem::path& registry, const std::filesystem::path& output,
                  const std::string& program = "talvex", std::map<std::string, std::string> env = {})
        : m_output(output) {
        env["VELK_REGISTRY_FILE"] = registry.string();
        const velktest::SpawnArgs spawn((velktest::BinDir() / program).string(), args, env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
        const int rc = posix_spawn(&m_pid, spawn.Program().c_str(), &actions, nullptr, spawn.Argv(), spawn.Envp());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) m_pid = -1;
    }
    ~TalvexProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    TalvexProcess(const TalvexProcess&) = delete;
    TalvexProcess& operator=(const TalvexProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    void Signal(int sig) {
        if (m_pid > 0) kill(m_pid, sig);
    }
    // The exit code; -1 when it ended by a signal or had to be killed after `limit`.
    int Exit(std::chrono::seconds limit = velktest::kWaitLimit) {
        if (m_pid <= 0) return -1;
        const int status = velktest::AwaitExit(m_pid, "talvex: " + Output(), limit);
        m_pid = -1;
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Output() const { return velktest::ReadFile(m_output); }
    // Waits until the output holds `text`; false (and a failure) after the limit.
    bool WaitForOutput(const std::string& text, std::chrono::seconds limit = velktest::kWaitLimit) {
        return WaitUntil([&] { return Output().find(text) != std::string::npos; }, limit,
                         "talvex never wrote '" + text + "'");
    }

    template <class Pred>
    static bool WaitUntil(Pred pred, std::chrono::seconds limit, const std::string& what) {
        return velktest::WaitUntilOrFail(pred, what, limit);
    }

private:
    pid_t m_pid = -1;
    std::filesystem::path m_output;
};

// The sender's tables on the test database, sapsim in-process, and what talvex needs to run
// as "talvex -run <key>": a registry store with the key, the settings table, a working folder.
class TalvexE2E : public SenderDb {
protected:
    void SetUp() override {
        SenderDb::SetUp();
        if (IsSkipped()) return;
        m_sap = std::make_unique<saptest::Sapsim>();
        const std::pair<const char*, std::string> settings[] = {
            {"USER", "DEMO"},
            {"PASSWORD", "demo-only-1"},
            {"CLIENT", "100"},
            {"LANGUAGE", "E"},
            {"SAPLOGIN", "ASHOST=127.0.0.1 GWSERV=" + std::to_string(m_sap->Port())},
            {"WAIT", "50"},
            {"PROTFILE", (m_work.path() / "prot.txt").string()},
        };
        for (const auto& [key, value] : settings) SetConfig(key, value);
        Exec("insert into talvburtype values ('ORD', 'ZVKORD01', 'ZVKORD', 'DEMOCLNT')");
        Exec("insert into talvidocstr values ('ZVKORD01', 'Z1VKHDR', 1)");
        Exec("insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) values "
             "('ORD', 'Z1VKHDR', 'ORDERNO', 10, '1', NULL, NULL), ('ORD', 'Z1VKHDR', 'REMARK', 0, 'K', '#STATION', NULL)");
    }
    void TearDown() override {
        m_sap.reset();
        SenderDb::TearDown();
    }

    void SetConfig(const std::string& key, const std::string& value) {
        Exec("delete from kesk_config where key = '" + key + "'");
        Exec("insert into kesk_config (key, value) values ('" + key + "', '" + Doubled(value) + "')");
    }
    // The registry store with one key per name, each with the test database (or `dsn`) and `args`.
    void WriteRegistry(const std::vector<std::string>& keys, const std::string& args, const std::string& dsn = "") {
        std::vector<std::pair<std::string, std::string>> keyArgs;
        for (const std::string& key : keys) keyArgs.emplace_back(key, args);
        WriteRegistryKeys(keyArgs, dsn);
    }
    // The same with the ARGS of each key.
    void WriteRegistryKeys(const std::vector<std::pair<std::string, std::string>>& keyArgs, const std::string& dsn = "") {
        auto quoted = [](std::string v) {
            std::string out;
            for (char c : v) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            return "\"" + out + "\"";
        };
        std::string text = "Windows Registry Editor Version 5.00\n";
        for (const auto& [key, args] : keyArgs)
            text += "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + key + "]\n\"DSN\"=" + quoted(dsn.empty() ? Dsn() : dsn) +
                    "\n\"USER\"=" + quoted(Db().User()) + "\n\"PASSWORD\"=" + quoted(Db().Password()) +
                    "\n\"ARGS\"=" + quoted(args) + "\n";
        m_registryDir.write("registry.reg", text);
        chmod((m_registryDir.path() / "registry.reg").c_str(), 0600);
    }
    std::unique_ptr<TalvexProcess> Start(const std::string& key, const std::string& outputName = "out.txt",
                                         const std::map<std::string, std::string>& env = {}) {
        auto p = std::make_unique<TalvexProcess>(std::vector<std::string>{"-run", key}, m_work.path(),
                                                 m_registryDir.path() / "registry.reg", m_work.path() / outputName,
                                                 "talvex", env);
        EXPECT_TRUE(p->Started());
        return p;
    }
    // One unit of the demo type ORD; the order number is its data.
    void AddOrder(int number, const std::string& station = "S") {
        char no[16];
        std::snprintf(no, sizeof no, "ORDER%05d", number);
        AddUnit("ORD", "01", number, "20080302140000", no, station);
    }
    std::size_t CountStatus(const std::string& status) {
        return std::stoul(*Query("select count(*) from talvbuffer where sstatus = '" + status + "'").at(0).at(0));
    }
    std::vector<sapsim::Inbound::Received> Received() { return m_sap->Server().Received().ReceivedIdocs(); }
    // sapsim holds `units` IDocs, each of another order: no unit was sent twice, none left out.
    void ExpectEachOrderOnce(std::size_t units) {
        const auto received = Received();
        std::set<std::string> orders;
        for (const auto& r : received) orders.insert(r.idoc.data.at(0).substr(63, 10));
        EXPECT_EQ(received.size(), units) << "no unit twice";
        EXPECT_EQ(orders.size(), units) << "every unit once";
    }

    velktest::TempDir m_work;
    velktest::TempDir m_registryDir;
    std::unique_ptr<saptest::Sapsim> m_sap;
};

}  // namespace sendertest
