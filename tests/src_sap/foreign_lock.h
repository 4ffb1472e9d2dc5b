#pragma once
// Another program holding a lock file with flock(1) until its input closes: a TID store
// locked by another process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace idoctest {

class ForeignLock {
public:
    explicit ForeignLock(const char* file) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>("flock"), const_cast<char*>(file), const_cast<char*>("sh"),
                        const_cast<char*>("-c"), const_cast<char*>("echo locked; exec cat >/dev/null"), nullptr};
        if (posix_spawnp(&m_pid, "flock", &actions, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        // The holder says so once it has the lock: nothing is assumed of its timing.
        char said[7] = {};
        m_locked = m_pid > 0 && read(out[0], said, sizeof said) == 7 && std::string(said, 7) == "locked\n";
        close(out[0]);
    }
    ~ForeignLock() { Release(); }
    ForeignLock(const ForeignLock&) = delete;
    ForeignLock& operator=(const ForeignLock&) = delete;

    bool Locked() const { return m_locked; }
    // Ends the holder and waits for it, so the lock is free on return.
    void Release() {
        if (m_input >= 0) close(m_input);
        m_input = -1;
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    bool m_locked = false;
};

}  // namespace idoctest
