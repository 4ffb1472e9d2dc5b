#pragma once
// Runs a shell command line for tests of scripts and build files.
#include <string>

namespace velktest {

struct CommandResult {
    int status;          // the exit code, or -1 when the command did not end normally
    std::string output;  // standard output (and standard error where the command sends it there)
};

// Runs `command` through /bin/sh and collects its standard output.
CommandResult RunCommand(const std::string& command);

}  // namespace velktest
