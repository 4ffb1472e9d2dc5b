#pragma once
// Runs a program of the build as a child process, for tests that need real processes.
#include <filesystem>
#include <string>
#include <vector>

namespace sktest {

struct ProcessResult {
    int exitCode = -1;  // -1 when the child did not end by itself
    std::string output; // standard output and standard error
};

// Runs `program` with `args` in `workDir`, standard input from /dev/null (no terminal).
// A child still running after `guardSeconds` is killed: the guard keeps a hang from
// blocking the suite, it measures nothing.
ProcessResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workDir, int guardSeconds = 120);

// A child that runs until Stop(); its output goes to a file.
class Child {
public:
    Child(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::filesystem::path& outputFile);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool Running();
    void Stop();

private:
    int m_pid = -1;
};

}  // namespace sktest
