// The list of source folders: a listed folder without its CMakeLists.txt stops the
// configuration unless it is one still being written.
#include "velktest/command.h"
#include "velktest/tempdir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Configures a small project that lists `dirs` (with `upcoming`) through the project's own
// function; only the folder "present" exists.
velktest::CommandResult Configure(const velktest::TempDir& dir, const std::string& dirs, const std::string& upcoming) {
    std::filesystem::create_directories(dir / "src" / "present");
    dir.write("src/present/CMakeLists.txt", "message(STATUS \"present added\")\n");
    dir.write("src/CMakeLists.txt", "cmake_minimum_required(VERSION 3.25)\nproject(t NONE)\ninclude(\"" +
                                        (velktest::SourceDir() / "cmake" / "VelkSourceDirs.cmake").string() +
                                        "\")\nvelk_add_source_dirs(DIRS " + dirs + " UPCOMING " + upcoming + ")\n");
    std::filesystem::remove_all(dir / "b");
    std::string command = std::string(VELK_CMAKE_COMMAND) + " -S '" + (dir / "src").string() + "' -B '" +
                          (dir / "b").string() + "' 2>&1";
    return velktest::RunCommand(command);
}

}  // namespace

TEST(SourceFolders, AMissingFolderStopsTheConfigurationUnlessItIsUpcoming) {
    struct Case {
        const char* dirs;
        const char* upcoming;
        bool ok;
        const char* says;
    };
    const Case cases[] = {
        {"present", "later", true, "present added"},
        {"present later", "later", true, "Source folder later does not exist yet: not built"},
        {"present presnet", "later", false, "Source folder presnet has no CMakeLists.txt"},
        {"later present", "", false, "Source folder later has no CMakeLists.txt"},
    };
    velktest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("DIRS ") + c.dirs + " UPCOMING " + c.upcoming);
        velktest::CommandResult result = Configure(dir, c.dirs, c.upcoming);
        EXPECT_EQ(result.status == 0, c.ok) << result.output;
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
    }
}
