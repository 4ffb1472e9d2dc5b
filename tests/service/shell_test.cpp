// The service shell run as a real process: command words, install and remove against a
// temporary unit folder and a fake systemctl, console runs stopped by signals, and a
// service run reporting to a notify socket of the test.
#include "velktest/spawn_args.h"
#include "velktest/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child process with standard input from /dev/null and its output in a pipe; standard
// error goes there too, or into `errorFile` when one is named.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::filesystem::path& errorFile = {}) {
        const velktest::SpawnArgs spawn(args.at(0), std::vector<std::string>(args.begin() + 1, args.end()), env);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (errorFile.empty())
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        int rc = posix_spawn(&m_pid, spawn.Program().c_str(), &actions, nullptr, spawn.Argv(), spawn.Envp());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_out = fds[0];
        if (rc != 0) throw std::runtime_error("spawn failed");
    }
    ~Child() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_out);
    }

    // Reads output until `text` appears; false at the end of the output, or when a minute
    // passes without output (the output then says so).
    bool WaitFor(const std::string& text) {
        while (m_text.find(text) == std::string::npos)
            if (!ReadMore()) return false;
        return true;
    }
    // Reads all output and returns the exit code (-1 when killed by a signal, also when it
    // had to be killed because a minute passed without output or end).
    int Finish() {
        while (ReadMore()) {
        }
        if (m_stalled) kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Signal(int sig) { kill(m_pid, sig); }
    const std::string& Output() const { return m_text; }

private:
    bool ReadMore() {
        pollfd ready{m_out, POLLIN, 0};
        int polled;
        do {
            polled = poll(&ready, 1, 60000);
        } while (polled < 0 && errno == EINTR);
        if (polled == 0) {
            m_stalled = true;
            m_text += "\n[no output and no end within 60 seconds]\n";
            return false;
        }
        char buf[4096];
        ssize_t n;
        do {
            n = read(m_out, buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        m_text.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
    bool m_stalled = false;
};

std::string Worker() { return SHELL_WORKER_PATH; }

class Shell : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "units");
        std::filesystem::create_directories(dir / "state");
        dir.write("registry.reg", "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VELK]\n\"DSN\"=\"velkdsn\"\n");
        chmod((dir / "registry.reg").c_str(), 0600);
        // systemctl stand-in: logs its arguments; is-active answers the lines of "states"
        // in turn and then repeats the last one.
        std::string d = dir.path().string();
        dir.write("systemctl",
                  "#!/bin/sh\n"
                  "echo \"$*\" >> '" + d + "/systemctl.log'\n"
                  "if [ \"$1\" = is-active ]; then\n"
                  "  n=$(cat '" + d + "/count' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + d + "/count'\n"
                  "  line=$(sed -n \"${n}p\" '" + d + "/states'); [ -n \"$line\" ] || line=$(tail -n 1 '" + d + "/states')\n"
                  "  echo \"$line\"\n"
                  "fi\n"
                  "exit 0\n");
        chmod((dir / "systemctl").c_str(), 0755);
        dir.write("states", "inactive\n");
    }

    std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> env = {
            {"VELK_REGISTRY_FILE", (dir / "registry.reg").string()},
            {"VELK_UNIT_DIR", (dir / "units").string()},
            {"VELK_STATE_DIR", (dir / "state").string()},
            {"VELK_SYSTEMCTL", (dir / "systemctl").string()},
            {"VELK_EVENTLOG_FILE", (dir / "events.log").string()},
            {"VELK_TEST_FAKE_CLOCK", "1"},
        };
        for (auto& [k, v] : extra) env[k] = v;
        return env;
    }

    void Registry(const std::string& args) {
        dir.write("registry.reg", "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VELK]\n\"DSN\"=\"velkdsn\"\n"
                                  "\"ARGS\"=\"" + args + "\"\n");
        chmod((dir / "registry.reg").c_str(), 0600);
    }

    int Run(const std::vector<std::string>& words, std::string& out) {
        std::vector<std::string> args = {Worker()};
        args.insert(args.end(), words.begin(), words.end());
        Child child(args, Env());
        int rc = child.Finish();
        out = child.Output();
        return rc;
    }

    // Standard output and standard error apart.
    struct Outcome {
        int rc;
        std::string out;
        std::string err;
    };
    Outcome RunApart(const std::vector<std::string>& words, const std::map<std::string, std::string>& env) {
        std::vector<std::string> args = {Worker()};
        args.insert(args.end(), words.begin(), words.end());
        Child child(args, env, dir / "stderr.txt");
        const int rc = child.Finish();
        return {rc, child.Output(), dir.read("stderr.txt")};
    }
    Outcome RunApart(const std::vector<std::string>& words) { return RunApart(words, Env()); }

    velktest::TempDir dir;
};

}  // namespace

TEST_F(Shell, FirstArgumentChoosesTheCommand) {
    const std::pair<const char*, bool> cases[] = {
        {"-INSTALL", true}, {"/install", true}, {"-Install", true}, {"-installx", false}, {"install", false},
    };
    for (auto [word, installs] : cases) {
        SCOPED_TRACE(word);
        std::filesystem::remove_all(dir / "units" / "ORDVIK.service");
        std::filesystem::remove(dir / "events.log");
        auto [rc, out, err] = RunApart({word});
        EXPECT_EQ(std::filesystem::exists(dir / "units" / "ORDVIK.service"), installs) << out;
        if (installs) {
            EXPECT_EQ(rc, 0);
            EXPECT_NE(out.find("ORDVIK installed.\n"), std::string::npos) << out;
            EXPECT_EQ(err, "");
        } else {
            // Not a command: the dispatcher, which fails outside the service manager, and a
            // person at the console is told what to type instead.
            EXPECT_EQ(rc, 1);
            const std::string program = std::filesystem::path(Worker()).filename().string();
            EXPECT_EQ(err, "ORDVIK was started neither by systemd nor with -run.\n"
                           "In the console: " + program + " -run [<key>]\n"
                           "As a service:   " + program + " -install [<instance>], then systemctl start "
                           "ORDVIK[-<instance>]\n"
                           "All commands:   " + program + " --help\n");
            EXPECT_NE(out.find("ORDVIK -install [<instance>] to install the service\n"
                               "ORDVIK -remove  [<instance>] to remove the service\n"
                               "ORDVIK -run\t              to run as a console app (for debugging)\n"
                               "\nStartServiceCtrlDispatcher being called.\n"
                               "This may take several seconds.  Please wait.\n"),
                      std::string::npos)
                << out;
            EXPECT_NE(dir.read("events.log").find("ORDVIK ERROR ORDVIK Message: 1063|StartServiceCtrlDispatcher failed."),
                      std::string::npos)
                << dir.read("events.log");
        }
    }
}

TEST_F(Shell, HelpWordsPrintTheUsage) {
    const std::string program = std::filesystem::path(Worker()).filename().string();
    for (const char* word : {"--help", "-?", "/?", "-h", "-HELP"}) {
        SCOPED_TRACE(word);
        auto [rc, out, err] = RunApart({word});
        EXPECT_EQ(rc, 0) << out << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(out.find("StartServiceCtrlDispatcher"), std::string::npos) << out;
        for (const std::string& line : std::vector<std::string>{program + " -install [<instance>]   writes the systemd unit ORDVIK[-<instance>]",
                                        program + " -remove  [<instance>]", program + " -run [<key>]",
                                        program + " --help", "systemctl start ORDVIK[-<instance>]",
                                        "registry store " + (dir / "registry.reg").string()})
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        EXPECT_FALSE(std::filesystem::exists(dir / "events.log"));
    }
}

TEST_F(Shell, InstallWritesADemandStartUnit) {
    std::string out;
    EXPECT_EQ(Run({"-install", "north"}, out), 0);
    EXPECT_EQ(out.substr(out.find("ORDVIK-north")), "ORDVIK-north installed.\n");
    std::string unit = dir.read("units/ORDVIK-north.service");
    // Restarted after an outage for as long as it lasts, never after a configuration error
    // (exit code 1); no core file holds a password.
    EXPECT_EQ(unit, "[Unit]\nDescription=ORDVIK-north\nStartLimitIntervalSec=0\n\n[Service]\nType=notify\nExecStart=\"" +
                        Worker() + "\" ORDVIK-north\nWorkingDirectory=" + (dir / "state" / "ORDVIK-north").string() +
                        "\nStandardInput=null\nRestart=on-failure\nRestartSec=5\nRestartPreventExitStatus=1\n"
                        "LimitCORE=0\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "state" / "ORDVIK-north"));
    EXPECT_EQ(dir.read("systemctl.log"), "daemon-reload\n");

    // A second install fails, and says so where a script looks.
    auto again = RunApart({"-install", "north"});
    EXPECT_EQ(again.rc, 1);
    EXPECT_EQ(again.err, "CreateService failed - The specified service already exists. (0x431)\n");
    EXPECT_EQ(again.out.find("installed"), std::string::npos) << again.out;
}

// Without its folder neither command can work: both fail and name the folder.
TEST_F(Shell, MissingUnitFolderFailsInstallAndRemove) {
    const std::filesystem::path missing = dir / "no-units";
    for (const char* word : {"-install", "-remove"}) {
        SCOPED_TRACE(word);
        auto [rc, out, err] = RunApart({word, "north"}, Env({{"VELK_UNIT_DIR", missing.string()}}));
        EXPECT_EQ(rc, 1) << out;
        EXPECT_EQ(err, "OpenSCManager failed - The system cannot find the file specified. (0x2)\n"
                       "The unit folder " + missing.string() + " must exist and be writable (VELK_UNIT_DIR names "
                       "another).\n");
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
}

// The unit must load under systemd as written: a quoted WorkingDirectory= is no absolute
// path to it, and a '%' in a path would be read as a specifier.
TEST_F(Shell, InstalledUnitPassesSystemdVerification) {
    std::string analyze;
    for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (access((std::string(folder) + "/systemd-analyze").c_str(), X_OK) == 0) {
            analyze = std::string(folder) + "/systemd-analyze";
            break;
        }
    if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
    auto verify = [&](const std::filesystem::path& unit) {
        Child child({analyze, "verify", unit.string()}, {});
        int rc = child.Finish();
        return std::make_pair(rc, child.Output());
    };
    dir.write("reference.service", "[Service]\nType=oneshot\nExecStart=/bin/true\n");
    if (verify(dir / "reference.service").first != 0) GTEST_SKIP() << "systemd-analyze cannot verify units here";

    std::filesystem::path state = dir / "st %i ate";
    auto env = Env({{"VELK_STATE_DIR", state.string()}});
    Child install({Worker(), "-install", "north"}, env);
    ASSERT_EQ(install.Finish(), 0) << install.Output();
    std::string unit = dir.read("units/ORDVIK-north.service");
    EXPECT_NE(unit.find("\nWorkingDirectory=" + (dir / "st %%i ate" / "ORDVIK-north").string() + "\n"),
              std::string::npos)
        << unit;
    EXPECT_TRUE(std::filesystem::is_directory(state / "ORDVIK-north"));
    auto [rc, out] = verify(dir / "units" / "ORDVIK-north.service");
    EXPECT_EQ(rc, 0) << out << unit;

    // A line end in a path would start a setting of its own: refused before anything is made.
    Child injected({Worker(), "-install", "south"},
                   Env({{"VELK_STATE_DIR", (dir / "x\nExecStartPre=/bin/sh").string()}}));
    ASSERT_EQ(injected.Finish(), 1) << injected.Output();
    EXPECT_NE(injected.Output().find("CreateService failed - The filename, directory name, or volume label syntax is "
                                     "incorrect. (0x7b)\n"),
              std::string::npos)
        << injected.Output();
    EXPECT_FALSE(std::filesystem::exists(dir / "units" / "ORDVIK-south.service"));
    EXPECT_FALSE(std::filesystem::exists(dir / "x\nExecStartPre="));
}

// systemd will not start a program whose path holds a backslash or a quote: such a program
// is not installed, and says why.
TEST_F(Shell, ProgramPathThatSystemdRefusesIsNotInstalled) {
    for (const char* folder : {"back\\slash", "double\"quote", "single'quote"}) {
        SCOPED_TRACE(folder);
        std::filesystem::path copy = dir / folder / "worker";
        std::filesystem::create_directories(copy.parent_path());
        std::filesystem::copy_file(Worker(), copy);
        Child install({copy.string(), "-install", "north"}, Env());
        ASSERT_EQ(install.Finish(), 1) << install.Output();
        EXPECT_NE(install.Output().find("systemd cannot start a program whose path holds"), std::string::npos)
            << install.Output();
        EXPECT_NE(install.Output().find("CreateService failed - "), std::string::npos) << install.Output();
        EXPECT_EQ(install.Output().find("installed."), std::string::npos) << install.Output();
        EXPECT_FALSE(std::filesystem::exists(dir / "units" / "ORDVIK-north.service"));
    }
}

TEST_F(Shell, InstanceNamesThatCannotBeUnitNamesAreRefused) {
    // The last one makes 61 characters with "ORDVIK-".
    const std::string names[] = {"../evil", "a b", "x;rm", "n\nExecStartPre=/bin/sh", "\xc3\xa4", std::string(54, 'n')};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        for (const char* word : {"-install", "-remove"}) {
            auto [rc, out, err] = RunApart({word, name});
            EXPECT_EQ(rc, 1) << out;
            EXPECT_EQ(err.rfind("Invalid instance name: ", 0), 0u) << err;
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir / "units"));
        EXPECT_TRUE(std::filesystem::is_empty(dir / "state"));
    }
    std::string out;
    EXPECT_EQ(Run({"-install", std::string(53, 'n')}, out), 0);  // exactly 60
    EXPECT_NE(out.find(" installed.\n"), std::string::npos) << out;
}

TEST_F(Shell, RemoveStopsWithABoundedWait) {
    struct Case {
        const char* name;
        const char* states;
        const char* expected;
        bool stopSent;
        int rc;
    };
    std::string thirtyDots(30, '.');
    std::string neverStops = "Stopping ORDVIK." + thirtyDots + "\nORDVIK failed to stop.\nORDVIK-north removed.\n";
    const Case cases[] = {
        {"stopped", "inactive\n", "ORDVIK-north removed.\n", false, 0},
        {"stops", "active\ndeactivating\ndeactivating\ninactive\n",
         "Stopping ORDVIK...\nORDVIK stopped.\nORDVIK-north removed.\n", true, 0},
        // The unit is gone but its process may run on: a failure.
        {"never stops", "active\ndeactivating\n", neverStops.c_str(), true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        ASSERT_EQ(Run({"-install", "north"}, out), 0);
        dir.write("states", c.states);
        std::filesystem::remove(dir / "count");
        std::filesystem::remove(dir / "systemctl.log");
        EXPECT_EQ(Run({"/Remove", "north"}, out), c.rc);
        std::string expected = c.expected;
        ASSERT_GE(out.size(), expected.size()) << out;
        EXPECT_EQ(out.substr(out.size() - expected.size()), expected) << out;
        EXPECT_EQ(out.find("Stopping"), out.rfind("Stopping")) << out;
        EXPECT_FALSE(std::filesystem::exists(dir / "units" / "ORDVIK-north.service"));
        std::string log = dir.read("systemctl.log");
        EXPECT_EQ(log.find("stop --no-block ORDVIK-north.service\n") != std::string::npos, c.stopSent) << log;
        EXPECT_NE(log.find("daemon-reload\n"), std::string::npos) << log;
    }
    auto missing = RunApart({"-remove", "north"});
    EXPECT_EQ(missing.rc, 1);
    EXPECT_EQ(missing.err,
              "OpenService failed - The specified service does not exist as an installed service. (0x424)\n");
}

TEST_F(Shell, RunStopsOnConsoleSignals) {
    struct Case {
        int sig;
        const char* args;  // registry ARGS
        bool logged;       // "Service Stopped" in the event log
    };
    const Case cases[] = {{SIGINT, "-D 0", false}, {SIGQUIT, "-D 1", true}, {SIGTERM, "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sig);
        Registry(c.args);
        std::filesystem::remove(dir / "events.log");
        Child child({Worker(), "-run", "north"}, Env({{"VELK_TEST_FAKE_CLOCK", "0"}}));
        ASSERT_TRUE(child.WaitFor("worker: ready\n")) << child.Output();
        child.Signal(c.sig);
        EXPECT_EQ(child.Finish(), 0) << child.Output();
        const std::string& out = child.Output();
        EXPECT_NE(out.find("Running ORDVIK.\n"), std::string::npos) << out;
        EXPECT_NE(out.find("worker: args " + Worker() + "|-run|north\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Stopping ORDVIK.\n"), std::string::npos) << out;
        EXPECT_NE(out.find("worker: stop seen\n"), std::string::npos) << out;
        std::string events = dir.read("events.log");
        if (c.logged) {
            EXPECT_NE(events.find("ORDVIK WARNING ORDVIK Message: "), std::string::npos) << events;
            EXPECT_NE(events.find("|Service Stopped\n"), std::string::npos) << events;
        } else {
            EXPECT_EQ(events, "");
        }
    }
}

// A missing store or key is named, with the store, in one line on standard error and in the
// protocol file; once per key, though the worker reads its keys at every pass. A service key
// that is missing while VELK gave the DSN is no warning, only an information line, and so is a
// missing VELK while the service key gives the DSN. Without a
// key after -run the key named after the program is read, and the console says so.
TEST_F(Shell, UnreadableRegistryKeysAreNamedOnce) {
    const std::string store = (dir / "registry.reg").string();
    const std::string services = "SYSTEM\\CurrentControlSet\\Services\\";
    struct Case {
        const char* name;
        const char* storeText;  // nullptr: no store
        std::vector<std::string> words;
        std::vector<std::string> errors;  // the messages on standard error, in order
        std::string protocol;             // what the protocol file holds
        const char* dsn;
    };
    const std::string args = "\"ARGS\"=\"-P " + (dir / "prot.txt").string() + "\"\n";
    const std::string velk =
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VELK]\n\"DSN\"=\"velkdsn\"\n" + args;
    const std::string velkWithoutDsn = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VELK]\n" + args;
    const std::string covered = "; the DSN of key VELK is used";
    const std::string north =
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\north]\n\"DSN\"=\"northdsn\"\n" + args;
    const std::string northWithoutDsn = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\north]\n" + args;
    const Case cases[] = {
        {"no store", nullptr, {"-run", "north"},
         {"Registry store " + store + " not found: key " + services + "VELK not read (VELK_REGISTRY_FILE names another store)",
          "Registry store " + store + " not found: key " + services + "north not read (VELK_REGISTRY_FILE names another store)"},
         "", ""},
        {"no instance key, VELK without DSN", velkWithoutDsn.c_str(), {"-run", "north"},
         {"Registry key " + services + "north not found in " + store}, "Registry key " + services + "north not found in " + store,
         ""},
        {"no instance key, DSN from VELK", velk.c_str(), {"-run", "north"}, {},
         "Registry key " + services + "north not found in " + store + covered, "velkdsn"},
        {"no key after -run", velk.c_str(), {"-run"}, {},
         "Registry key " + services + Worker() + " not found in " + store + covered, "velkdsn"},
        {"no VELK key, DSN from the instance key", north.c_str(), {"-run", "north"}, {},
         "Registry key " + services + "VELK not found in " + store + "; the DSN of key north is used", "northdsn"},
        {"no VELK key, instance key without DSN", northWithoutDsn.c_str(), {"-run", "north"},
         {"Registry key " + services + "VELK not found in " + store}, "Registry key " + services + "VELK not found in " + store,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "registry.reg");
        std::filesystem::remove(dir / "prot.txt");
        if (c.storeText) {
            dir.write("registry.reg", c.storeText);
            chmod(store.c_str(), 0600);
        }
        auto [rc, out, err] = RunApart(c.words, Env({{"VELK_TEST_WORKER", "registry"}}));
        EXPECT_EQ(rc, 0) << out << err;
        std::vector<std::string> lines;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("No key after -run: ", 0) == 0) {
                EXPECT_EQ(line, "No key after -run: the settings come from the registry keys VELK and " + Worker() + ".");
                continue;
            }
            // "W<timestamp> <message>"
            ASSERT_GT(line.size(), 16u) << line;
            EXPECT_EQ(line[0], 'W') << line;
            lines.push_back(line.substr(16));
        }
        EXPECT_EQ(lines, c.errors) << err;
        EXPECT_EQ(err.find("No key after -run") != std::string::npos, c.words.size() == 1) << err;
        const std::string protocol = std::filesystem::exists(dir / "prot.txt") ? dir.read("prot.txt") : "";
        EXPECT_EQ(protocol.empty() ? std::string() : protocol.substr(16), c.protocol.empty() ? "" : c.protocol + "\n");
        EXPECT_NE(out.find("worker: dsn '" + std::string(c.dsn) + "'\n"), std::string::npos) << out;
    }
}

// A datagram socket bound to `path`, where a service reports its status; -1 on failure.
int NotifySocket(const std::string& path) {
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

TEST_F(Shell, ServiceModeReportsToTheNotifySocket) {
    std::string socketPath = (dir / "notify").string();
    int sock = NotifySocket(socketPath);
    ASSERT_GE(sock, 0);
    auto next = [&]() {
        char buf[1024];
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };

    Child child({Worker(), "ORDVIK-north"},
                Env({{"NOTIFY_SOCKET", socketPath},
                     {"INVOCATION_ID", "0123456789abcdef"},
                     {"VELK_TEST_FAKE_CLOCK", "0"},
                     {"VELK_TEST_LAST_ERROR", "5"}}));
    std::vector<std::string> messages;
    for (std::string m; (m = next()) != "";) {
        messages.push_back(m);
        if (m.rfind("READY=1", 0) == 0) break;
    }
    ASSERT_TRUE(child.WaitFor("worker: ready\n")) << child.Output();
    child.Signal(SIGTERM);
    for (std::string m; (m = next()) != "";) {
        messages.push_back(m);
        if (m.rfind("STATUS=Stopped", 0) == 0) break;
    }
    EXPECT_EQ(child.Finish(), 0) << child.Output();
    close(sock);

    const std::vector<std::string> expected = {
        "STATUS=Start pending, check point 1\nEXTEND_TIMEOUT_USEC=3000000",
        "STATUS=Start pending, check point 2\nEXTEND_TIMEOUT_USEC=3000000",
        "STATUS=Start pending, check point 3\nEXTEND_TIMEOUT_USEC=3000000",
        "READY=1\nSTATUS=Running",
        "STOPPING=1\nSTATUS=Stop pending, check point 4",
        "STATUS=Stopped, exit code 0",
    };
    EXPECT_EQ(messages, expected);
    EXPECT_NE(child.Output().find("worker: args ORDVIK-north\n"), std::string::npos) << child.Output();
    EXPECT_NE(child.Output().find("worker: stop seen\n"), std::string::npos) << child.Output();
    std::string events = dir.read("events.log");
    EXPECT_NE(events.find("ORDVIK INFORMATION ORDVIK Message: "), std::string::npos) << events;
    EXPECT_NE(events.find("|\\nInstance ORDVIK-north \\nParameter-DSN velkdsn   \n"), std::string::npos) << events;
    // The system error that the event log read last is no exit code of a clean stop.
    EXPECT_NE(events.find("ORDVIK WARNING ORDVIK Message: 5|Service Stopped\n"), std::string::npos) << events;
}

// The process holds passwords: it cannot be dumped or attached to by its user, in the
// console and as a service, from the start of main.
TEST_F(Shell, ProcessIsNotDumpable) {
    for (bool service : {false, true}) {
        SCOPED_TRACE(service ? "service" : "-run");
        std::string socketPath = (dir / "notify").string();
        int sock = service ? NotifySocket(socketPath) : -1;
        auto env = Env({{"VELK_TEST_WORKER", "dumpable"}});
        if (service) {
            env["NOTIFY_SOCKET"] = socketPath;
            env["INVOCATION_ID"] = "0123456789abcdef";
        }
        Child child(service ? std::vector<std::string>{Worker(), "ORDVIK"} : std::vector<std::string>{Worker(), "-run"},
                    env);
        EXPECT_EQ(child.Finish(), 0) << child.Output();
        EXPECT_NE(child.Output().find("worker: dumpable 0\n"), std::string::npos) << child.Output();
        if (sock >= 0) close(sock);
        std::filesystem::remove(socketPath);
    }
}

// A worker that ends on its own gives its result as the exit code, so systemd restarts it;
// a requested stop gives 0 (the stop cases above).
TEST_F(Shell, WorkerEndingOnAnErrorGivesItsResultAsExitCode) {
    Child run({Worker(), "-run"}, Env({{"VELK_TEST_WORKER", "fail"}}));
    EXPECT_EQ(run.Finish(), 33) << run.Output();

    std::string socketPath = (dir / "notify").string();
    int sock = NotifySocket(socketPath);
    ASSERT_GE(sock, 0);
    Child service({Worker(), "ORDVIK"},
                  Env({{"NOTIFY_SOCKET", socketPath}, {"INVOCATION_ID", "0123456789abcdef"}, {"VELK_TEST_WORKER", "fail"}}));
    EXPECT_EQ(service.Finish(), 33) << service.Output();
    std::string last;
    char buf[1024];
    for (ssize_t n; (n = recv(sock, buf, sizeof buf, MSG_DONTWAIT)) > 0;) last.assign(buf, static_cast<size_t>(n));
    close(sock);
    EXPECT_EQ(last, "STATUS=Stopped, exit code 33");
    // The event log gives the exit code and the reason, not only that the service stopped.
    const std::string events = dir.read("events.log");
    EXPECT_NE(events.find("|Service Stopped, exit code 33: the test worker failed\n"), std::string::npos) << events;
    EXPECT_EQ(events.find("|Service Stopped\n"), std::string::npos) << events;
}
