// The skelmo executable as a process, without a partner: console, key waits, exit code.
#include "process.h"
#include "protocol_capture.h"

#include "velktest/await.h"
#include "velktest/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using sktest::Entry;

// An absolute path, because Spawn changes into the test folder before execv and a relative path
// would then resolve there.
std::filesystem::path Skelmo() { return std::filesystem::absolute(velktest::BinDir() / "skelmo"); }

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aaa" holds
    // "aa" twice.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// `skelmo $UNSET_VARIABLE` names no script: a failure a cron job must see.
TEST(SkelmoProcess, WithoutArgumentsPrintsUsageAndDoesNotWaitWithoutTerminal) {
    velktest::TempDir dir;
    const sktest::ProcessResult r = sktest::RunProcess(Skelmo(), {}, dir.path());
    // Exit code 5 means no script was named. The run ending within the guard shows that skelmo did
    // not wait for a key on the /dev/null input.
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_NE(r.output.find("skelmo 2003 Version 0.22\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n" + std::string(25, ' ') + "https://"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("skelmo <script file> \n"), std::string::npos) << r.output;
}

// PAUSE is compared over its five characters: PAUSED pauses, PA, PAUS and PAUSING do not.
// With DEBUG above 4 the call prints its progress marks and the end waits for a key; none
// of these waits blocks without a terminal.
TEST(SkelmoProcess, HelpPrintsTheUsageWithTheExitCodes) {
    velktest::TempDir dir;
    // Each of the four help words must give exit code 0 and must not be tried as a script file.
    for (const char* word : {"--help", "-h", "-?", "/?"}) {
        SCOPED_TRACE(word);
        const sktest::ProcessResult r = sktest::RunProcess(Skelmo(), {word}, dir.path());
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.output.find("skelmo <script file> [argument ...]"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Exit codes: 0 "), std::string::npos) << r.output;
        // "was not opened" in the output would mean the help word had been opened as a script.
        EXPECT_EQ(r.output.find("was not opened"), std::string::npos) << r.output;
    }
}

// Without a partner: a script that cannot run, and a call without a logon.
TEST(SkelmoProcess, ExitCodeTellsAScriptThatCouldNotRunOrAFailedCall) {
    velktest::TempDir dir;
    // Every script lives in the one folder that each case runs in, so the bare names resolve
    // there.
    dir.write("run.txt", "FM:STFC_CONNECTION!RUN!REM after!");
    // A logon to port 1 on loopback, where no partner listens, so the logon fails.
    dir.write("logon.txt", "LOGIN: ASHOST=127.0.0.1 GWSERV=1 CLIENT=100 USER=X PASSWD=y!RUN!");
    dir.write("nofolder.txt", "FILE=/nonexistent/dir/out.txt!WRITE=x!");
    // /dev/full takes the open and refuses the data with ENOSPC, as a full disk does.
    dir.write("full.txt", "FILE=/dev/full,w!WRITE=result!CR!");
    dir.write("good.txt", "FILE=out.txt!WRITE=result!CR!");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
    };
    // The expected codes are 1 for a script that cannot run, 2 for a failed logon, 3 for a failed
    // call, 4 for a result file not written, and 0 otherwise. Twenty arguments are too many, and
    // an 80-character argument is too long.
    const Case cases[] = {
        {"no such script", {"missing.txt"}, 1},
        {"a folder as script", {dir.path().string()}, 1},
        {"too many arguments", std::vector<std::string>(20, "run.txt"), 1},
        {"an overlong argument", {"run.txt", std::string(80, 'a')}, 1},
        {"a call without a logon", {"run.txt"}, 3},
        {"a logon that fails, and its call", {"logon.txt"}, 2},
        {"a result file whose folder is missing", {"nofolder.txt"}, 4},
        {"a result file on a full disk", {"full.txt"}, 4},
        {"a result file that went through", {"good.txt"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const sktest::ProcessResult r = sktest::RunProcess(Skelmo(), c.args, dir.path());
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    }
    // The reason is named, once.
    const sktest::ProcessResult full = sktest::RunProcess(Skelmo(), {"full.txt"}, dir.path());
    // Count checks that the reason appears exactly once, not once per write.
    EXPECT_EQ(Count(full.output, "The output file /dev/full was not written whole: No space left on device"), 1u)
        << full.output;
    const sktest::ProcessResult missing = sktest::RunProcess(Skelmo(), {"nofolder.txt"}, dir.path());
    EXPECT_NE(missing.output.find("was not opened: No such file or directory"), std::string::npos) << missing.output;
}

TEST(SkelmoProcess, PausesAndKeyWaitsNeverBlockWithoutTerminal) {
    velktest::TempDir dir;
    // Only PAUSE and PAUSED pause, so two key prompts are expected. DEBUG=5 makes the RUN print
    // its progress marks before it fails without a logon.
    dir.write("s.txt", "PROTFILE=prot.txt!PA!PAUSE!PAUSED!PAUS!PAUSING!DEBUG=5!RUN!");
    const sktest::ProcessResult r = sktest::RunProcess(Skelmo(), {"s.txt"}, dir.path());
    EXPECT_EQ(r.exitCode, 3) << "the RUN without a logon fails: " << r.output;
    EXPECT_EQ(Count(r.output, "Press key to continue.\n"), 2u) << r.output;
    EXPECT_NE(r.output.find("RfcCall*"), std::string::npos) << r.output;
    const std::vector<Entry> entries = sktest::ParseProtocol(dir.read("prot.txt"));
    for (const char* ignored : {"PA", "PAUS", "PAUSING"})
        EXPECT_NE(std::find(entries.begin(), entries.end(), Entry{'E', std::string("Command ") + ignored + " ignored!"}),
                  entries.end())
            << ignored;
    EXPECT_NE(std::find(entries.begin(), entries.end(), Entry{'E', "Problem bei RFC-Aufruf"}), entries.end());
    ASSERT_FALSE(entries.empty());
    // The protocol must end with "Ende", so the run got through every statement.
    EXPECT_EQ(entries.back(), (Entry{'I', "Ende"}));
}

// A console that goes away (skelmo script | head) ends neither the run nor the output file.
TEST(SkelmoProcess, ClosedConsoleLosesNothingButConsoleLines) {
    velktest::TempDir dir;
    std::string script = "DEBUG=9!FILE=out.txt!";
    std::string expected;
    // 2000 statements write far more than the 64 bytes read below, so skelmo keeps writing to the
    // console after its reader is gone.
    for (int i = 0; i < 2000; ++i) {
        script += "REM line " + std::to_string(i) + " of a script whose console went away!WRITE=" + std::to_string(i) +
                  "!CR!";
        expected += std::to_string(i) + "\n";
    }
    dir.write("s.txt", script);
    // A pipe rather than a file, so the read end can be closed while skelmo still writes.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0) _exit(126);
        dup2(in, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        // After dup2 the child keeps the write end only as its standard output; standard error
        // stays the test's own.
        close(out[0]);
        close(out[1]);
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        execl(Skelmo().c_str(), "skelmo", "s.txt", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent keeps only the read end.
    close(out[1]);
    char head[64];
    // Waiting for the first output makes the console close while the run is under way.
    EXPECT_GT(read(out[0], head, sizeof head), 0);
    close(out[0]);  // as head does after its lines
    const int status = velktest::AwaitExit(pid, "skelmo with a closed console");
    // Death by a signal, such as SIGPIPE from writing to the closed pipe, fails this check.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    // The result file must hold all 2000 lines, 0 through 1999, each on its own line.
    EXPECT_EQ(dir.read("out.txt"), expected);
}

// The script's path is opened as it stands, whatever its length.
TEST(SkelmoProcess, LongScriptPathRuns) {
    velktest::TempDir dir;
    // A 120-character folder name makes the script path longer than the 80-character limit that
    // applies to arguments; the assertion below confirms it.
    const std::filesystem::path deep = dir / std::string(120, 'd');
    std::filesystem::create_directories(deep);
    const std::string script = (deep / "s.txt").string();
    ASSERT_GE(script.size(), 80u);
    // $ARG(2) is the first argument after the script, so the result file should hold "arg".
    std::ofstream(script) << "FILE=out.txt!WRITE=$ARG(2)!";
    const sktest::ProcessResult r = sktest::RunProcess(Skelmo(), {script, "arg"}, dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(dir.read("out.txt"), "arg") << r.output;
}

TEST(SkelmoProcess, DirectoryAsScriptEnds) {
    velktest::TempDir dir;
    const sktest::ProcessResult r = sktest::RunProcess(Skelmo(), {dir.path().string()}, dir.path());
    EXPECT_EQ(r.exitCode, 1);
    // The script sets no protocol file, so the protocol lines arrive on the console output and are
    // parsed from there.
    const std::vector<Entry> entries = sktest::ParseProtocol(r.output);
    ASSERT_GE(entries.size(), 2u) << r.output;
    EXPECT_EQ(entries[entries.size() - 2],
              (Entry{'E', "Error reading the script file " + dir.path().string() + ": Is a directory"}));
    EXPECT_EQ(entries.back(), (Entry{'I', "Ende"}));
}

}  // namespace
