// The skelmo executable as a process, without a partner: console, key waits, exit code.
#include "process.h"
#include "protocol_capture.h"

#include "velktest/tempdir.h"

#include <gtest/gtest.h>

namespace {

using sktest::Entry;

std::filesystem::path Skelmo() { return std::filesystem::absolute(velktest::BinDir() / "skelmo"); }

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(SkelmoProcess, WithoutArgumentsPrintsUsageAndDoesNotWaitWithoutTerminal) {
    velktest::TempDir dir;
    const sktest::ProcessResult r = sktest::RunProcess(Skelmo(), {}, dir.path());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.output.find("skelmo 2003 Version 0.22\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n" + std::string(25, ' ') + "https://"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("skelmo <script file> \n"), std::string::npos) << r.output;
}

// PAUSE is compared over its five characters: PAUSED pauses, PA, PAUS and PAUSING do not.
// With DEBUG above 4 the call prints its progress marks and the end waits for a key; none
// of these waits blocks without a terminal.
TEST(SkelmoProcess, PausesAndKeyWaitsNeverBlockWithoutTerminal) {
    velktest::TempDir dir;
    dir.write("s.txt", "PROTFILE=prot.txt!PA!PAUSE!PAUSED!PAUS!PAUSING!DEBUG=5!RUN!");
    const sktest::ProcessResult r = sktest::RunProcess(Skelmo(), {"s.txt"}, dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Count(r.output, "Press key to continue.\n"), 2u) << r.output;
    EXPECT_NE(r.output.find("RfcCall*"), std::string::npos) << r.output;
    const std::vector<Entry> entries = sktest::ParseProtocol(dir.read("prot.txt"));
    for (const char* ignored : {"PA", "PAUS", "PAUSING"})
        EXPECT_NE(std::find(entries.begin(), entries.end(), Entry{'E', std::string("Command ") + ignored + " ignored!"}),
                  entries.end())
            << ignored;
    EXPECT_NE(std::find(entries.begin(), entries.end(), Entry{'E', "Problem bei RFC-Aufruf"}), entries.end());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), (Entry{'I', "Ende"}));
}

TEST(SkelmoProcess, DirectoryAsScriptEnds) {
    velktest::TempDir dir;
    const sktest::ProcessResult r = sktest::RunProcess(Skelmo(), {dir.path().string()}, dir.path());
    EXPECT_EQ(r.exitCode, 0);
    const std::vector<Entry> entries = sktest::ParseProtocol(r.output);
    ASSERT_GE(entries.size(), 2u) << r.output;
    EXPECT_EQ(entries[entries.size() - 2],
              (Entry{'E', "Error reading the script file " + dir.path().string() + ": Is a directory"}));
    EXPECT_EQ(entries.back(), (Entry{'I', "Ende"}));
}

}  // namespace
