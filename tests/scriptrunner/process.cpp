/*
 * Starts built programs as child processes for tests, with standard input from /dev/null and
 * standard output and error sent to one file. RunProcess spawns into a scratch file and polls for
 * the exit every 5 ms until a deadline. On timeout it kills the child, then returns the exit code
 * and the file's text. Child spawns into a file the caller names and keeps the pid until Running
 * sees the child reaped or Stop ends it, first with SIGTERM and then with SIGKILL; the destructor
 * calls Stop. A pid of -1 marks a child that is already reaped.
 */
#include "process.h"

#include "velktest/tempdir.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sktest {

namespace {

// fork + exec with stdin from /dev/null and stdout/stderr into `output`.
int Spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::filesystem::path& workDir, const std::filesystem::path& output) {
    // argv[0] is the program path itself; the strings in `all` own the buffers argv points to, and
    // the forked child has its own copy of them when it calls execv.
    std::vector<std::string> all = {program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    // execv needs the array ended by a null pointer.
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Exit code 126 means the child could not set up its descriptors or folder, and 127 that
        // execv failed; RunProcess reports either as an ordinary exit code.
        if (in < 0 || out < 0) _exit(126);
        dup2(in, 0);
        // Standard output and standard error share one descriptor, so their writes land in the
        // file in the order they were made.
        dup2(out, 1);
        dup2(out, 2);
        // An empty workDir keeps the parent's folder. chdir runs before execv, so a relative
        // program path would resolve against workDir.
        if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        // _exit rather than exit, so the forked copy runs none of the parent's exit handlers and
        // flushes none of its copied stdio buffers.
        _exit(127);
    }
    return pid;
}

}  // namespace

ProcessResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workDir, int guardSeconds) {
    velktest::TempDir scratch;
    const std::filesystem::path output = scratch / "output.txt";
    const pid_t pid = Spawn(program, args, workDir, output);
    ProcessResult result;
    // Uses a steady clock, so changes to the wall clock do not move the deadline.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(guardSeconds);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // A child ended by a signal leaves exitCode at -1.
            if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
            break;
        }
        if (std::chrono::steady_clock::now() > giveUp) {
            kill(pid, SIGKILL);
            // After SIGKILL the blocking waitpid reaps the child, so no zombie is left; exitCode
            // stays -1.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Read only after the child is reaped, so everything it wrote is in the file.
    result.output = velktest::ReadFile(output);
    return result;
}

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::filesystem::path& outputFile)
    : m_pid(Spawn(program, args, {}, outputFile)) {}

Child::~Child() { Stop(); }

bool Child::Running() {
    if (m_pid < 0) return false;
    int status = 0;
    // Reaping here discards the exit status; afterwards Stop returns at once.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

void Child::Stop() {
    if (m_pid < 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    // Gives the child up to 1000 × 5 ms, about five seconds, to end on SIGTERM.
    for (int i = 0; i < 1000 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // If the loop reaped the child, this waitpid fails with -1 rather than 0, so SIGKILL goes only
    // to a child that is still running.
    if (waitpid(m_pid, &status, WNOHANG) == 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
}

}  // namespace sktest
