/*
 * Runs shell command lines through popen, collecting their standard output and exit code;
 * CopyFolder builds one such line, either a plain copy command or a tar round trip.
 */
#include "velktest/command.h"

#include <cstdio>
#include <sys/wait.h>

namespace velktest {

CommandResult RunCommand(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {-1, "cannot start: " + command};
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = pclose(pipe);
    // Gives -1 unless the shell exited normally, for example when a signal ended it.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

CommandResult CopyFolder(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& way) {
    const std::string source = "'" + from.string() + "'", target = "'" + to.string() + "'";
    // Any way starting with "tar" writes the contents of `from` to to.tar, makes `to`, extracts
    // into it and removes the archive, each step only after the previous one succeeded.
    if (way.starts_with("tar")) {
        const std::string archive = "'" + to.string() + ".tar'";
        return RunCommand(way + " -cf " + archive + " -C " + source + " . 2>&1 && mkdir " + target + " && tar -xf " +
                          archive + " -C " + target + " 2>&1 && rm " + archive);
    }
    return RunCommand(way + " " + source + " " + target + " 2>&1");
}

}  // namespace velktest
