// scripts/setup.sh against stand-ins for id, dpkg-query, sudo and apt-get: what it
// installs, and what it says when it cannot.
#include "velktest/command.h"
#include "velktest/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

void WriteTool(const velktest::TempDir& dir, const std::string& name, const std::string& body) {
    dir.write("bin/" + name, "#!/bin/bash\n" + body);
    chmod((dir / "bin" / name).c_str(), 0755);
}

struct SetupRun {
    int status;
    std::string output;
    std::string calls;  // one line per apt-get call, "sudo " before those run through sudo
};

// Runs setup.sh as user `uid`, with sudo present or not, where `missing` names the packages
// that dpkg reports as not installed.
SetupRun RunSetup(const std::string& uid, bool withSudo, const std::string& missing) {
    velktest::TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_symlink("/bin/grep", dir / "bin" / "grep");
    WriteTool(dir, "id", "echo " + uid + "\n");
    WriteTool(dir, "dpkg-query",
              "for m in " + missing + "; do [ \"$m\" = \"${@: -1}\" ] && exit 1; done\necho 'install ok installed'\n");
    WriteTool(dir, "apt-get", "echo \"${SUDO_MARK}apt-get $*\" >> \"$CALLS\"\n");
    if (withSudo) WriteTool(dir, "sudo", "SUDO_MARK='sudo ' \"$@\"\n");
    std::string command = "env -i PATH='" + (dir / "bin").string() + "' CALLS='" + (dir / "calls").string() +
                          "' /bin/bash '" + (velktest::SourceDir() / "scripts" / "setup.sh").string() + "' 2>&1";
    const velktest::CommandResult run = velktest::RunCommand(command);
    return {run.status, run.output, dir.read("calls")};
}

}  // namespace

TEST(SetupScript, InstallsWhatIsMissingOrSaysWhyItCannot) {
    struct Case {
        const char* uid;
        bool sudo;
        const char* missing;
        int status;
        const char* says;   // in the output
        const char* calls;  // apt-get calls, in order
    };
    const Case cases[] = {
        {"0", false, "", 0, "", ""},
        {"0", false, "systemd", 0, "setup: installing systemd",
         "apt-get update -q\napt-get install -y -q --no-install-recommends systemd\n"},
        {"1000", true, "systemd tzdata", 0, "setup: installing tzdata systemd",
         "sudo apt-get update -q\nsudo apt-get install -y -q --no-install-recommends tzdata systemd\n"},
        {"1000", false, "systemd", 1, "not running as root and sudo is not available", ""},
        {"1000", false, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("uid ") + c.uid + (c.sudo ? " with sudo" : " without sudo") + ", missing: " +
                     c.missing);
        SetupRun run = RunSetup(c.uid, c.sudo, c.missing);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        EXPECT_EQ(run.calls, c.calls) << run.output;
    }
}
