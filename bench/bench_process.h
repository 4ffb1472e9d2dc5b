#pragma once
// Starting a service program of the system in the console (`-run KEY`) for a benchmark: stdin
// from /dev/null, stdout and stderr into a file of the work folder, which is its working
// directory, and the registry store named by VELK_REGISTRY_FILE. And reading its memory and CPU time.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench_odbc.h"

extern char** environ;

namespace velkbench {

// `wrap`: a command put in front of the program, for profiling (perf, strace, valgrind), found
// on the PATH.
inline pid_t StartService(const std::filesystem::path& program, const std::string& key,
                          const std::filesystem::path& registry, const std::filesystem::path& work,
                          const std::string& consoleFile, std::vector<std::string> wrap = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back("VELK_REGISTRY_FILE=" + registry.string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = std::move(wrap);
    args.insert(args.end(), {program.string(), "-run", key});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (work / consoleFile).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) Fail("cannot start " + args[0]);
    return pid;
}

// A value of /proc/<pid>/status in kB (VmRSS, VmHWM); 0 when the process is gone.
inline long StatusKb(pid_t pid, const char* key) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(st, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// The CPU time the process has used so far (user and system), in seconds.
inline double CpuSeconds(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace velkbench
