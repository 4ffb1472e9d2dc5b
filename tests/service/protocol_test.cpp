#include "protocol.h"
#include "settings.h"
#include "velk/clock.h"
#include "velktest/await.h"
#include "velktest/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Fixed local time 2008-03-02 14:03:09, fresh settings, protocol file in a temp folder.
class ProtocolWriter : public testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        g_Settings = CServiceSettings{};
        CopySetting(g_Settings.m_szProtFile, (dir / "prot.txt").c_str());
    }
    void TearDown() override { g_Settings = CServiceSettings{}; }

    std::string Written() const { return dir.read("prot.txt"); }

    velktest::TempDir dir;
    velk::FakeClock clock;
    velk::ScopedClock scope{clock};
};

// A concatenated text must not silently reach the script runner's format.
template <class M, class L>
constexpr bool kWriteProtocolTakes = requires(M m, L l) { WriteProtocol(m, l); };
static_assert(kWriteProtocolTakes<const char*, const char*>);
static_assert(kWriteProtocolTakes<char*, const char*>);
static_assert(!kWriteProtocolTakes<std::string, const char*>);
static_assert(!kWriteProtocolTakes<const char*, std::string>);
static_assert(!kWriteProtocolTakes<std::string, std::string>);

struct RouteCase {
    const char* debugLevel;
    const char* level;
    bool console;
    bool file;
};

}  // namespace

TEST_F(ProtocolWriter, DebugLevelDecidesConsoleAndFile) {
    const RouteCase cases[] = {
        {"0", "A", true, true},   {"0", "D", true, false},  {"0", "E", false, false}, {"0", "I", false, false},
        {"1", "E", true, true},   {"1", "D", true, true},   {"1", "W", false, false},
        {"2", "W", true, true},   {"2", "I", false, false},
        {"3", "I", true, true},   {"3", "N", false, false},
        {"4", "N", true, true},   {"4", "X", false, false},
        {"5", "X", true, true},   {"9", "X", true, true},   {"x", "N", true, true},
        {"", "X", true, true},    {"2", "Warning", true, true},  // only the first letter counts
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(std::string("DEBUGLEVEL '") + c.debugLevel + "' level " + c.level);
        CopySetting(g_Settings.m_szDebugLevel, c.debugLevel);
        std::filesystem::remove(dir / "prot.txt");
        testing::internal::CaptureStdout();
        WriteProtocol("Wait", c.level);
        std::string out = testing::internal::GetCapturedStdout();
        std::string line = std::string(c.level) + "20080302140309 Wait\n";
        EXPECT_EQ(out, c.console ? line : "");
        EXPECT_EQ(Written(), c.file ? line : "");
    }
}

// A line that answers another keeps its letter and is written wherever the line it answers
// is, and wherever its own letter goes further.
TEST_F(ProtocolWriter, AnAnswerIsWrittenWhereverTheLineItAnswersIs) {
    struct Case {
        const char* debugLevel;
        const char* level;
        const char* answered;
        bool console;
        bool file;
    };
    const Case cases[] = {
        {"0", "I", "E", false, false},  // the failure is not written either
        {"0", "W", "A", true, true},    {"0", "I", "D", true, false},
        {"1", "I", "E", true, true},    {"1", "W", "A", true, true},    {"1", "N", "W", false, false},
        {"2", "I", "E", true, true},    {"2", "I", "W", true, true},    {"2", "N", "I", false, false},
        {"3", "I", "N", true, true},    // its own letter goes further
        {"5", "I", "E", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("DEBUGLEVEL '") + c.debugLevel + "' " + c.level + " answering " + c.answered);
        CopySetting(g_Settings.m_szDebugLevel, c.debugLevel);
        std::filesystem::remove(dir / "prot.txt");
        testing::internal::CaptureStdout();
        WriteProtocolAnswer("Stored after 2 failed calls", c.level, c.answered);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string line = std::string(c.level) + "20080302140309 Stored after 2 failed calls\n";
        EXPECT_EQ(out, c.console ? line : "");
        EXPECT_EQ(Written(), c.file ? line : "");
    }
}

// The details of a repeat are left out; an answer among them only when the lines it answers
// are left out too. A hold that is dropped passes it as it passes those lines.
TEST_F(ProtocolWriter, AnAnswerIsLeftOutOnlyWithTheLinesItAnswers) {
    CopySetting(g_Settings.m_szDebugLevel, "5");
    testing::internal::CaptureStdout();
    {
        ProtocolDetailsMuted muted(true, "IN");
        WriteProtocolAnswer("muted: answers an E line", "I", "E");
        WriteProtocolAnswer("muted: answers an N line", "I", "N");
    }
    {
        ProtocolLinesHeld held("DINX");
        WriteProtocol("held: a detail", "N");
        WriteProtocolAnswer("held: answers an E line", "I", "E");
        WriteProtocolAnswer("held: answers an N line", "I", "N");
        held.Drop();
        WriteProtocolAnswer("dropped: answers an E line", "I", "E");
        WriteProtocol("dropped: a detail", "I");
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Written(),
              "I20080302140309 muted: answers an E line\n"
              "I20080302140309 held: answers an E line\n"
              "I20080302140309 dropped: answers an E line\n");
}

TEST_F(ProtocolWriter, FormatCharactersInMessageStayUnchanged) {
    testing::internal::CaptureStdout();
    WriteProtocol("value %d%s %n", "E");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "E20080302140309 value %d%s %n\n");
    EXPECT_EQ(Written(), "E20080302140309 value %d%s %n\n");
}

TEST_F(ProtocolWriter, AppendsLinesAndCreatesThePrivateFile) {
    testing::internal::CaptureStdout();
    WriteProtocol("one", "A");
    clock.Advance(std::chrono::seconds(61));
    WriteProtocol("two", "E");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Written(), "A20080302140309 one\nE20080302140410 two\n");
    struct stat st{};
    ASSERT_EQ(stat((dir / "prot.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A protocol file that cannot be opened costs eleven attempts once; then it is left alone
// for a minute, the lines stay on the console (failures and warnings also go to the event
// log), and one attempt a minute tells whether it is back.
TEST_F(ProtocolWriter, UnopenableFileIsGivenUpForAMinute) {
    const std::string events = (dir / "events.log").string();
    setenv("VELK_EVENTLOG_FILE", events.c_str(), 1);
    SetProtocolEventSource("ORDVIK");
    const std::filesystem::path folder = dir / "missing";
    const std::string path = (folder / "prot.txt").string();
    CopySetting(g_Settings.m_szProtFile, path.c_str());

    struct Step {
        const char* what;
        long long advanceSeconds;  // before the line
        bool makeFolder;
        const char* level;
        std::string console;
        std::vector<long long> sleeps;
        std::string file;  // the file afterwards
    };
    const std::string gaveUp = "!!!!!!!!!!!Could not open Prot file " + path + ", stop trying!\n"
                               "No such file or directory. For 60 seconds protocol lines stay on the console, "
                               "failures and warnings also go to "
                               "syslog; then the file is tried again.\n";
    const Step steps[] = {
        {"first line", 0, false, "A", "A20080302140309 one\n" + gaveUp, std::vector<long long>(10, 10), ""},
        {"within the minute", 30, false, "E", "E20080302140339 two\n", {}, ""},
        {"info within the minute", 0, false, "I", "I20080302140339 three\n", {}, ""},
        {"after the minute, still away", 31, false, "W", "W20080302140410 four\n", {}, ""},
        {"folder back, within the next minute", 1, true, "A", "A20080302140411 five\n", {}, ""},
        {"after that minute", 60, true, "A",
         "A20080302140511 six\nProt file " + path + " is written again.\n", {}, "A20080302140511 six\n"},
        {"written as before", 0, true, "E", "E20080302140511 seven\n", {}, "A20080302140511 six\nE20080302140511 seven\n"},
    };
    const char* texts[] = {"one", "two", "three", "four", "five", "six", "seven"};
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        clock.Advance(std::chrono::seconds(step.advanceSeconds));
        if (step.makeFolder) std::filesystem::create_directories(folder);
        clock.ClearSleeps();
        testing::internal::CaptureStdout();
        WriteProtocol(texts[n++], step.level);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), step.console);
        EXPECT_EQ(clock.Sleeps(), step.sleeps);
        EXPECT_EQ(std::filesystem::exists(path) ? dir.read("missing/prot.txt") : "", step.file);
    }
    // One note of the outage, and the failures and warnings of the lines it cost the file.
    EXPECT_EQ(dir.read("events.log"), "ORDVIK WARNING Could not open Prot file " + path +
                                          ", stop trying! (No such file or directory)\n"
                                      "ORDVIK ERROR A20080302140309 one\n"
                                      "ORDVIK ERROR E20080302140339 two\n"
                                      "ORDVIK WARNING W20080302140410 four\n"
                                      "ORDVIK ERROR A20080302140411 five\n");
    unsetenv("VELK_EVENTLOG_FILE");
}

// While the file is away, an answer follows the failure it answers into syslog.
TEST_F(ProtocolWriter, AnAnswerFollowsItsFailureIntoSyslogWhileTheFileIsAway) {
    setenv("VELK_EVENTLOG_FILE", (dir / "events.log").c_str(), 1);
    SetProtocolEventSource("ORDVIK");
    CopySetting(g_Settings.m_szDebugLevel, "1");
    const std::string path = (dir / "missing" / "prot.txt").string();
    CopySetting(g_Settings.m_szProtFile, path.c_str());
    testing::internal::CaptureStdout();
    WriteProtocol("IDoc 1 failed", "E");
    WriteProtocolAnswer("IDoc 1 is stored", "I", "E");
    WriteProtocolAnswer("Database is back", "W", "A");
    CopySetting(g_Settings.m_szDebugLevel, "5");
    WriteProtocolAnswer("a detail answering a detail", "I", "N");
    testing::internal::GetCapturedStdout();
    unsetenv("VELK_EVENTLOG_FILE");
    const std::string events = dir.read("events.log");
    EXPECT_EQ(events.substr(events.find('\n') + 1),  // after the note of the outage
              "ORDVIK ERROR E20080302140309 IDoc 1 failed\n"
              "ORDVIK INFORMATION I20080302140309 IDoc 1 is stored\n"
              "ORDVIK WARNING W20080302140309 Database is back\n");
}

// Another file name is tried at once, even while the one before is given up.
TEST_F(ProtocolWriter, AnotherProtocolFileIsTriedAtOnce) {
    setenv("VELK_EVENTLOG_FILE", (dir / "events.log").c_str(), 1);
    const std::string missing = (dir / "missing" / "prot.txt").string();
    CopySetting(g_Settings.m_szProtFile, missing.c_str());
    testing::internal::CaptureStdout();
    WriteProtocol("lost", "A");
    CopySetting(g_Settings.m_szProtFile, (dir / "prot.txt").c_str());
    WriteProtocol("kept", "A");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Written(), "A20080302140309 kept\n");
    unsetenv("VELK_EVENTLOG_FILE");
}

TEST_F(ProtocolWriter, NoProtocolFileMeansConsoleOnly) {
    g_Settings.m_szProtFile[0] = '\0';
    testing::internal::CaptureStdout();
    WriteProtocol("x", "A");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "A20080302140309 x\n");
    EXPECT_TRUE(clock.Sleeps().empty());
}

TEST_F(ProtocolWriter, OverlongMessageIsCutToTheLineBuffer) {
    std::string message(20000, 'm');
    testing::internal::CaptureStdout();
    WriteProtocol(message.c_str(), "A");
    testing::internal::GetCapturedStdout();
    std::string written = Written();
    ASSERT_EQ(written.size(), 9999u);  // 10,000 with the NUL
    EXPECT_EQ(written.substr(0, 16), "A20080302140309 ");
    EXPECT_EQ(written.back(), '\n');
}

// Two processes append long lines to one file: every line arrives whole.
TEST_F(ProtocolWriter, LongLinesOfTwoProcessesNeverTear) {
    constexpr int kLines = 400;
    constexpr size_t kLength = 5000;
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
        children[k] = fork();
        ASSERT_GE(children[k], 0);
        if (children[k] == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            char go;
            close(start[1]);
            if (read(start[0], &go, 1) != 0) _exit(2);  // both start when the pipe closes
            const std::string message(kLength, k == 0 ? 'a' : 'b');
            for (int i = 0; i < kLines; ++i) k == 0 ? WriteProtocol(message.c_str(), "A") : WriteScriptProtocol(message, "A");
            _exit(0);
        }
    }
    close(start[0]);
    close(start[1]);
    for (pid_t child : children) {
        const int status = velktest::AwaitExit(child, "a writing process");
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string lineA = "A20080302140309 " + std::string(kLength, 'a');
    const std::string lineB = "A 20080302140309 " + std::string(kLength, 'b');
    std::istringstream in(Written());
    int a = 0, b = 0, torn = 0;
    for (std::string line; std::getline(in, line);) {
        if (line == lineA) ++a;
        else if (line == lineB) ++b;
        else ++torn;
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(a, kLines);
    EXPECT_EQ(b, kLines);
}

// A file that takes only part of a line (a full disk; here a file size limit, which needs no
// privileges): the piece is taken back, the failure is said once on the console and in
// syslog with its reason, and when the file takes lines again that is said with the count
// of lines it lost, in the file too. At the edge, where one short line would fit and the
// next not, the file waits for room instead of being given up and taken back by turns.
// Every line in the file is whole.
TEST_F(ProtocolWriter, AFullFileLosesWholeLinesOnlyAndSaysSoOnce) {
    const std::string path = (dir / "prot.txt").string();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        // The event log goes to the console pipe: the size limit is on files.
        setenv("VELK_EVENTLOG_FILE", "/dev/stdout", 1);
        SetProtocolEventSource("TALVEX");
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit small{100, limit.rlim_max};
        setrlimit(RLIMIT_FSIZE, &small);
        // 30 bytes a line: the fourth gets 10 of its bytes only.
        for (int i = 1; i <= 4; ++i) WriteProtocol(("line " + std::to_string(i) + " xxxxxxxx").c_str(), "N");
        // Room for the note that the file is written again and one more line, not for two.
        const std::string note = "W20080302140309 Prot file " + path + " is written again; 1 lines could not be written to it.\n";
        const rlimit edge{static_cast<rlim_t>(90 + note.size() + 30 + 10), limit.rlim_max};
        setrlimit(RLIMIT_FSIZE, &edge);
        WriteProtocol("line 5 xxxxxxxx", "W");
        WriteProtocol("line 6 xxxxxxxx", "N");
        setrlimit(RLIMIT_FSIZE, &limit);
        WriteProtocol("line 7 xxxxxxxx", "N");
        std::fflush(stdout);
        _exit(0);
    }
    close(out[1]);
    std::string console;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) console.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    const int status = velktest::AwaitExit(child, "the writing process");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(Written(), "N20080302140309 line 1 xxxxxxxx\nN20080302140309 line 2 xxxxxxxx\n"
                         "N20080302140309 line 3 xxxxxxxx\n"
                         "W20080302140309 Prot file " + path + " is written again; 3 lines could not be written to it.\n"
                         "N20080302140309 line 7 xxxxxxxx\n");
    const std::string failed = "Could not write Prot file " + path + ": File too large;";
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = console.find(what); at != std::string::npos; at = console.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("\n" + failed), 1u) << console;
    EXPECT_EQ(count("TALVEX WARNING " + failed), 1u) << console;
    EXPECT_EQ(count("TALVEX WARNING W20080302140309 line 5 xxxxxxxx\n"), 1u) << console;
    EXPECT_EQ(count("\nProt file " + path + " is written again; 3 lines could not be written to it.\n"), 1u) << console;
    EXPECT_EQ(count("is written again"), 2u) << console;  // the console line and its syslog entry
}

// Progress marks never hold the start of a level line.
TEST_F(ProtocolWriter, ALevelLineAfterProgressMarksStartsALine) {
    g_Settings.m_szProtFile[0] = '\0';
    testing::internal::CaptureStdout();
    WriteProgressMark(".");
    WriteProgressMark(".");
    WriteProtocol("talvex ends", "E");
    WriteProtocol("next", "N");
    WriteProgressMark("#");
    WriteScriptProtocol("script", "E");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "..\nE20080302140309 talvex ends\nN20080302140309 next\n#\nE 20080302140309 script\n");
}

TEST_F(ProtocolWriter, ScriptRunnerFormHasBlankAfterLevel) {
    CopySetting(g_Settings.m_szDebugLevel, "2");
    testing::internal::CaptureStdout();
    WriteScriptProtocol("50%s done", "W");
    WriteScriptProtocol("dropped", "I");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "W 20080302140309 50%s done\n");
    EXPECT_EQ(Written(), "W 20080302140309 50%s done\n");

    std::string path = (dir / "no" / "p.txt").string();
    CopySetting(g_Settings.m_szProtFile, path.c_str());
    testing::internal::CaptureStdout();
    WriteScriptProtocol("x", "A");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("A 20080302140309 x\n!!!!!!!!!!!Could not open Prot file " + path + ", stop trying!\n", 0), 0u)
        << out;
}

TEST(ProtocolTimestamps, FormatAndSeconds) {
    std::tm t{};
    t.tm_year = 2008 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 2;
    t.tm_hour = 4;
    t.tm_min = 3;
    t.tm_sec = 9;
    char buffer[15];
    FormatTimestampOf(buffer, t);
    EXPECT_STREQ(buffer, "20080302040309");

    setenv("TZ", "UTC", 1);
    tzset();
    velk::FakeClock clock;
    velk::ScopedClock scope(clock);
    FormatTimestamp(buffer);
    EXPECT_STREQ(buffer, "20080302140309");
    EXPECT_EQ(SecondsSinceMidnight(), 14 * 3600 + 3 * 60 + 9);
}

TEST(ProtocolTimestamps, TimeTextToSeconds) {
    const std::pair<const char*, int> cases[] = {
        {"000000", 0}, {"235959", 86399}, {"140309xyz", 50589}, {"0130", 5400}, {"1", 3600}, {"", 0},
    };
    for (auto [text, seconds] : cases) EXPECT_EQ(TimeTextToSeconds(text), seconds) << text;
}

TEST(TrimBlanks, OnlyBlanksAtTheEnds) {
    const std::pair<const char*, const char*> cases[] = {
        {"   ", ""}, {"", ""}, {"  a b  ", "a b"}, {"\tx\t", "\tx\t"}, {" \tx ", "\tx"}, {"abc", "abc"},
    };
    for (auto [in, out] : cases) {
        char buffer[32];
        std::strcpy(buffer, in);
        TrimBlanks(buffer);
        EXPECT_STREQ(buffer, out) << '"' << in << '"';
    }
}
