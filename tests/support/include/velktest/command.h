#pragma once
// Runs a shell command line for tests of scripts and build files.
#include <filesystem>
#include <string>

namespace velktest {

struct CommandResult {
    int status;          // the exit code, or -1 when the command did not end normally
    std::string output;  // standard output (and standard error where the command sends it there)
};

// Runs `command` through /bin/sh and collects its standard output.
CommandResult RunCommand(const std::string& command);

// Copies the folder `from` to `to` (not there yet) the way `way` names, as an operator copies or
// restores one: "cp -a", or a round trip through an archive written by GNU tar as
// `way` says ("tar", its default format; "tar --format=ustar"; ...) and extracted by tar.
CommandResult CopyFolder(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& way);

}  // namespace velktest
