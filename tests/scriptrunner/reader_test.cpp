// The statement reader and the script loop.
#include "protocol_capture.h"

#include <cstdio>
#include <memory>

namespace {

using sktest::Entry;

// Only reads that return more than zero are kept, so empty statements such as "!!" add nothing.
// The guard of 100 reads stops a reader that never reaches end of file.
std::vector<std::string> Statements(const velktest::TempDir& dir, const std::string& script) {
    dir.write("script.txt", script);
    // The unique_ptr closes the file with fclose on every return.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen((dir / "script.txt").c_str(), "r"), &std::fclose);
    std::vector<std::string> out;
    std::string statement;
    for (int guard = 0; guard < 100; ++guard) {
        if (ReadStatement(f.get(), statement) > 0) out.push_back(statement);
        // The end test comes after the read, so a last statement without '!' that ends at end of
        // file is still kept, as in "REM a!RUN\n".
        if (std::feof(f.get()) || std::ferror(f.get())) break;
    }
    return out;
}

struct ReaderCase {
    const char* script;
    std::vector<std::string> statements;
};

TEST(ReadStatement, CutsTheScriptIntoStatements) {
    // The cases cover '!' as the end of a statement, "\!" as a literal '!', and line ends dropped
    // from inside a statement. They also cover a lone '\r' kept, leading blanks kept, and empty
    // input giving nothing.
    const ReaderCase cases[] = {
        {"REM a!RUN!\n", {"REM a", "RUN"}},
        {"REM a!RUN\n", {"REM a", "RUN"}},
        {"WRITE=a\\!b!", {"WRITE=a!b"}},
        {"WRITE=a\\!!b!", {"WRITE=a!b"}},
        {"LOGIN: X=1\nY=2!", {"LOGIN: X=1Y=2"}},
        {"LOGIN: X=1\r\nY=2!\r\nRUN!\r\n", {"LOGIN: X=1Y=2", "RUN"}},
        {"REM a!\r\n\r\n!!\n!RUN", {"REM a", "RUN"}},
        {"WRITE=a\rb!", {"WRITE=a\rb"}},
        {" REM x!", {" REM x"}},
        {"", {}},
    };
    velktest::TempDir dir;
    // One folder serves every case; each case writes script.txt over the one before.
    for (const ReaderCase& c : cases) EXPECT_EQ(Statements(dir, c.script), c.statements) << "script: " << c.script;
}

class ScriptLoop : public sktest::ScriptTest {};

TEST_F(ScriptLoop, RunsEveryStatementAndEnds) {
    dir.write("s.txt", "REM one!\r\nREM two!\n");
    RunScriptFile((dir / "s.txt").string());
    const std::string name = (dir / "s.txt").string();
    // The opening message ends in "\n" because the blank line after it in the protocol continues
    // that entry.
    const std::vector<Entry> expected = {
        {'I', "The script file " + name + " Filename was opened\n"},
        {'N', "Command: REM one"},
        {'N', "Remark: one"},
        {'N', "Command: REM two"},
        {'N', "Remark: two"},
        {'I', "Ende"},
    };
    EXPECT_EQ(Protocol(), expected);
}

TEST_F(ScriptLoop, MissingScriptIsReported) {
    const std::string name = (dir / "none.txt").string();
    RunScriptFile(name);
    EXPECT_EQ(Protocol(), (std::vector<Entry>{{'E', "The script file " + name + " was not opened\n"}}));
}

// A directory opens for reading but every read fails: the loop has to stop on the error.
TEST_F(ScriptLoop, DirectoryAsScriptStopsWithAnError) {
    // The test folder itself is passed as the script.
    const std::string name = dir.path().string();
    RunScriptFile(name);
    const std::vector<Entry> expected = {
        {'I', "The script file " + name + " Filename was opened\n"},
        {'E', "Error reading the script file " + name + ": Is a directory"},
        {'I', "Ende"},
    };
    EXPECT_EQ(Protocol(), expected);
}

}  // namespace
