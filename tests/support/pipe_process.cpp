/*
 * Runs a child with stdin from /dev/null and with stdout and stderr both going into one pipe that
 * the test reads. If the child is still known when the object goes, it is killed and reaped. Wait
 * hands the reaping to AwaitExit and forgets the pid, so the destructor then leaves the child
 * alone.
 */
#include "velktest/pipe_process.h"

#include "velktest/await.h"
#include "velktest/spawn_args.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace velktest {

PipeProcess::PipeProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workDir, const std::map<std::string, std::string>& env) {
    const SpawnArgs spawn(program.string(), args, env);
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except as descriptors 1 and 2, which dup2
    // leaves open.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // The child starts with SIGPIPE at its default action, as under a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&m_pid, spawn.Program().c_str(), &actions, &attr, spawn.Argv(), spawn.Envp());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent drops its write end, so read returns 0 once the child, and anything it started,
    // have closed theirs.
    close(fds[1]);
    m_out = fds[0];
    if (rc != 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start " + spawn.Program());
    }
}

PipeProcess::~PipeProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    CloseOutput();
}

bool PipeProcess::ReadFirstLine(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Reads until the collected text holds a newline, recomputing the time left before each poll;
    // it returns false on timeout, at the end of the output or on a read error. m_text may then
    // hold more than the first line.
    while (m_text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_out < 0) return false;
        pollfd ready{m_out, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        char buf[4096];
        const ssize_t n = read(m_out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        m_text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

void PipeProcess::CloseOutput() {
    if (m_out >= 0) close(m_out);
    m_out = -1;
}

void PipeProcess::Signal(int sig) {
    if (m_pid > 0) kill(m_pid, sig);
}

int PipeProcess::Wait(std::chrono::seconds limit) {
    if (m_pid <= 0) return -1;
    const int status = AwaitExit(m_pid, "the child with its output in a pipe", limit);
    // Cleared so that the destructor does not signal or wait for a pid that has already been
    // reaped.
    m_pid = -1;
    return status;
}

}  // namespace velktest
