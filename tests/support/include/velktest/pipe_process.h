#pragma once
// A program of the build as a child whose standard output and standard error go into a pipe
// that the test reads and may close, as `program | head -1` does.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velktest {

class PipeProcess {
public:
    // Starts `program` with `args` in `workDir`, standard input from /dev/null, with the test's
    // environment plus `env` (NOTIFY_SOCKET and INVOCATION_ID left out).
    PipeProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::filesystem::path& workDir, const std::map<std::string, std::string>& env);
    ~PipeProcess();  // kills a child still running
    PipeProcess(const PipeProcess&) = delete;
    PipeProcess& operator=(const PipeProcess&) = delete;

    // Reads until the output holds a line end; false when the output ends first or nothing
    // comes within `limit`.
    bool ReadFirstLine(std::chrono::seconds limit);
    // Closes the reading end: every later write of the child meets a closed pipe.
    void CloseOutput();
    const std::string& Output() const { return m_text; }

    void Signal(int sig);
    // The wait status; the child is killed and the test fails when it has not ended within `limit`.
    int Wait(std::chrono::seconds limit);

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
};

}  // namespace velktest
