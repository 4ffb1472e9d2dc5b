#pragma once
// Starting a service program of the system in the console (`-run KEY`) for a benchmark: stdin
// from /dev/null, stdout and stderr into a file of the work folder, which is its working
// directory, and the registry store named by VELK_REGISTRY_FILE.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_odbc.h"

extern char** environ;

namespace velkbench {

inline pid_t StartService(const std::filesystem::path& program, const std::string& key,
                          const std::filesystem::path& registry, const std::filesystem::path& work,
                          const std::string& consoleFile) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back("VELK_REGISTRY_FILE=" + registry.string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.string(), run = "-run", name = key;
    char* argv[] = {path.data(), run.data(), name.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (work / consoleFile).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) Fail("cannot start " + path);
    return pid;
}

}  // namespace velkbench
