// cmake --install into a temporary root (DESTDIR): the programs, the schema and the
// documentation where GNUInstallDirs puts them under /usr/local, and a service unit written
// by the installed talvex that starts it from there.
#include "velktest/command.h"
#include "velktest/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

std::string Quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

TEST(Install, ProgramsSchemaAndDocsLandUnderThePrefixAndUnitsStartTheInstalledProgram) {
    velktest::TempDir root;
    const velktest::CommandResult install = velktest::RunCommand(
        "DESTDIR=" + Quoted(root.path()) + " " + VELK_CMAKE_COMMAND + " --install " + Quoted(VELK_BINARY_DIR) + " 2>&1");
    ASSERT_EQ(install.status, 0) << install.output;
    const std::filesystem::path prefix = root.path() / "usr" / "local";

    // Every program the build made, executable, in bin.
    int programs = 0;
    for (const char* program : {"ordvik", "talvex", "skelmo", "sapsim", "pindral"}) {
        if (!std::filesystem::exists(std::filesystem::path(VELK_BINARY_DIR) / "bin" / program)) continue;
        ++programs;
        struct stat st {};
        ASSERT_EQ(stat((prefix / "bin" / program).c_str(), &st), 0) << program;
        EXPECT_TRUE(st.st_mode & S_IXUSR) << program;
    }
    EXPECT_GE(programs, 3) << "talvex, skelmo and sapsim at least";
    EXPECT_EQ(velktest::ReadFile(prefix / "share" / "velk" / "schema.sql"),
              velktest::ReadFile(velktest::SourceDir() / "demo" / "schema.sql"));
    // The sample repository that sapsim --help names.
    EXPECT_EQ(velktest::ReadFile(prefix / "share" / "velk" / "sapsim-repo.json"),
              velktest::ReadFile(velktest::SourceDir() / "demo" / "sapsim-repo.json"));
    const velktest::CommandResult sapsimHelp = velktest::RunCommand(Quoted(prefix / "bin" / "sapsim") + " --help 2>&1");
    EXPECT_NE(sapsimHelp.output.find("share/velk/sapsim-repo.json"), std::string::npos) << sapsimHelp.output;
    // Asked for help, pindral prints its options and ends instead of opening its window.
    if (std::filesystem::exists(prefix / "bin" / "pindral")) {
        const velktest::CommandResult help =
            velktest::RunCommand("timeout 60 " + Quoted(prefix / "bin" / "pindral") + " --help </dev/null 2>&1");
        EXPECT_EQ(help.status, 0) << help.output;
        EXPECT_NE(help.output.find("-T dd.mm.yyyy"), std::string::npos) << help.output;
    }
    for (const char* doc : {"README.md", "service.md", "database.md", "sapsim.md"})
        EXPECT_TRUE(std::filesystem::is_regular_file(prefix / "share" / "doc" / "velk" / doc)) << doc;
    // pindral's PDF with the documentation, where pindral looks from its bin folder; bin holds programs only.
    if (std::filesystem::exists(std::filesystem::path(VELK_BINARY_DIR) / "bin" / "pindral.pdf")) {
        EXPECT_TRUE(std::filesystem::is_regular_file(prefix / "share" / "doc" / "velk" / "pindral.pdf"));
        EXPECT_FALSE(std::filesystem::exists(prefix / "bin" / "pindral.pdf"));
    }

    // The installed talvex writes a unit that starts it where it is installed.
    velktest::TempDir system;
    std::filesystem::create_directories(system / "units");
    const std::filesystem::path talvex = prefix / "bin" / "talvex";
    const velktest::CommandResult unit = velktest::RunCommand(
        "VELK_UNIT_DIR=" + Quoted(system / "units") + " VELK_STATE_DIR=" + Quoted(system / "state") +
        " VELK_SYSTEMCTL=true VELK_REGISTRY_FILE=" + Quoted(system / "registry.reg") + " " + Quoted(talvex) +
        " -install north </dev/null 2>&1");
    ASSERT_EQ(unit.status, 0) << unit.output;
    const std::string text = system.read("units/TALVEX-north.service");
    EXPECT_NE(text.find("ExecStart=\"" + talvex.string() + "\" TALVEX-north\n"), std::string::npos) << text;
    EXPECT_NE(text.find("WorkingDirectory=" + (system / "state" / "TALVEX-north").string() + "\n"), std::string::npos)
        << text;
}

}  // namespace
