/*
 * Tests how service settings are split, parsed and read from a registry export file: SplitArgs
 * cuts an ARGS string into tokens, ParseOptions applies argv-style options to the global
 * g_Settings, and ReadRegistrySettings reads one key of the store that VELK_REGISTRY_FILE names.
 * The Settings fixture points that variable at a temporary folder and resets g_Settings around
 * each test. Store writes the store and Read reads a key while capturing standard output. Each
 * test then checks fields of g_Settings, the text TakeRefusedSetting returns, and the error lines
 * on standard error.
 */
#include "settings.h"
#include "velk/signals.h"
#include "velktest/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

namespace {

class Settings : public testing::Test {
protected:
    void SetUp() override {
        // g_Settings is global, so without this reset one test's values would carry into the next.
        g_Settings = CServiceSettings{};
        // Only the path is set here; the file is written later by Store, so a test that never
        // calls Store reads with no store present.
        setenv("VELK_REGISTRY_FILE", (dir / "registry.reg").c_str(), 1);
    }
    void TearDown() override { g_Settings = CServiceSettings{}; }

    // Writes the store: one section per key, values as "NAME"="value" lines.
    void Store(const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& keys) {
        std::string text = "Windows Registry Editor Version 5.00\n";
        for (auto& [key, values] : keys) {
            text += "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + key + "]\n";
            for (auto& [name, value] : values) {
                std::string quoted;
                for (char c : value) {
                    // Backslashes and quotes are escaped so the value reads back unchanged, e.g.
                    // C:\a is written as "C:\\a".
                    if (c == '"' || c == '\\') quoted += '\\';
                    quoted += c;
                }
                text += "\"" + name + "\"=\"" + quoted + "\"\n";
            }
        }
        dir.write("registry.reg", text);
        // The mode is set after writing, so the store has owner-only permissions whatever the
        // umask.
        chmod((dir / "registry.reg").c_str(), 0600);
    }

    bool Read(const char* key) {
        // Standard output is captured so m_out holds what the read printed, such as the "Read
        // registry ..." line.
        testing::internal::CaptureStdout();
        bool ok = ReadRegistrySettings(key);
        m_out = testing::internal::GetCapturedStdout();
        return ok;
    }

    velktest::TempDir dir;
    std::string m_out;
};

}  // namespace

TEST(SplitArgs, FollowsTheArgsFormat) {
    using V = std::vector<std::string>;
    // A quoted value is followed by an empty token, and each blank beyond one separator gives an
    // empty token: "-d  x" gives "-d", "", "x", and a trailing blank gives a final "".
    const std::pair<const char*, V> cases[] = {
        {"-d MYDSN -D 4", V{"-d", "MYDSN", "-D", "4"}},
        {"-P \"C:\\my prot.txt\"", V{"-P", "C:\\my prot.txt", ""}},
        {"-P \"/var/log/velk/prot.txt\" -D 3", V{"-P", "/var/log/velk/prot.txt", "", "-D", "3"}},
        {"-P \"\" -D 3", V{"-P", "", "", "-D", "3"}},
        {"-P a\"b c\"", V{"-P", "a b c", ""}},  // a quote inside a word keeps its blank
        {"", V{}},
        {"-ms", V{"-ms"}},
        {"-d  x", V{"-d", "", "x"}},
        {"\"a b\" c", V{"\"a", "b  c"}},  // position 0 is never a quote
        {"-d x ", V{"-d", "x", ""}},
    };
    for (auto& [args, tokens] : cases) EXPECT_EQ(SplitArgs(args), tokens) << '[' << args << ']';
}

TEST_F(Settings, OptionsTable) {
    std::vector<std::string> args = {"prog", "-d", "DSN1", "-u", "usr", "-p", "pw", "-1", "-ms", "-f", "-n",
                                     "-s",   "SYS", "-l", "7x", "-st", "ST", "-P", "prot.txt", "-D", "4", "-unknown"};
    // Set first so the test can see -f clear it.
    g_Settings.m_bManualCommit = true;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ParseOptions(static_cast<int>(argv.size()), argv.data());
    EXPECT_STREQ(g_Settings.m_szDsn, "DSN1");
    EXPECT_STREQ(g_Settings.m_szDbUser, "usr");
    EXPECT_STREQ(g_Settings.m_szDbPassword, "pw");
    EXPECT_FALSE(g_Settings.m_bLoop);
    EXPECT_TRUE(g_Settings.m_bOwnConnection);
    EXPECT_FALSE(g_Settings.m_bManualCommit);
    EXPECT_TRUE(g_Settings.m_bNoSapLogon);
    EXPECT_STREQ(g_Settings.m_szSystem, "SYS");
    // Only the leading digits of "7x" are used, giving 7.
    EXPECT_EQ(g_Settings.m_nDbReconnect, 7);
    EXPECT_STREQ(g_Settings.m_szStOption, "ST");
    EXPECT_STREQ(g_Settings.m_szProtFile, "prot.txt");
    EXPECT_STREQ(g_Settings.m_szDebugLevel, "4");

    // A value token is compared with the options too; an option without its value is ignored.
    std::vector<std::string> more = {"prog", "-d", "-ms", "-D"};
    argv.clear();
    for (auto& a : more) argv.push_back(a.data());
    // g_Settings is not reset here, so values from the first call remain unless overwritten: the
    // debug level stays "4" because this "-D" has no value, and m_bLoop is true again because "-1"
    // is absent.
    ParseOptions(static_cast<int>(argv.size()), argv.data());
    // "-d" takes "-ms" as its DSN, yet "-ms" is still matched as an option, so own connection is
    // set too.
    EXPECT_STREQ(g_Settings.m_szDsn, "-ms");
    EXPECT_TRUE(g_Settings.m_bOwnConnection);
    EXPECT_TRUE(g_Settings.m_bLoop);
    EXPECT_STREQ(g_Settings.m_szDebugLevel, "4");
}

// The value name "dsn" is lower case here but still replaces DSN. Values that north leaves out
// (user, password, protocol file) keep what VELK gave.
TEST_F(Settings, DefaultKeyFirstThenOwnKey) {
    Store({{"VELK", {{"DSN", "shared"}, {"USER", "u1"}, {"PASSWORD", "pw1"}, {"ARGS", "-D 3 -P shared.txt"}}},
           {"ORDVIK-north", {{"dsn", "north"}, {"ARGS", "-D 4"}}}});
    EXPECT_TRUE(Read("VELK"));
    // Only the VELK read's output line is checked; m_out is overwritten by each Read.
    EXPECT_EQ(m_out, "Read registry SYSTEM\\CurrentControlSet\\Services\\VELK.\n");
    EXPECT_TRUE(Read("ORDVIK-north"));
    EXPECT_STREQ(g_Settings.m_szDsn, "north");
    EXPECT_STREQ(g_Settings.m_szDbUser, "u1");
    EXPECT_STREQ(g_Settings.m_szDbPassword, "pw1");
    EXPECT_STREQ(g_Settings.m_szDebugLevel, "4");
    EXPECT_STREQ(g_Settings.m_szProtFile, "shared.txt");
    EXPECT_TRUE(Read(""));  // the empty name reads the default key
}

// Within a key the ARGS options come after the values; the service's own key comes after
// the shared key VELK, so each later source wins.
TEST_F(Settings, LaterSourceWins) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> velk, own;
        const char* dsn;
        const char* protFile;
    };
    const Case cases[] = {
        {"option over value in one key", {{"DSN", "A"}, {"ARGS", "-d B"}}, {}, "B", ""},
        {"own key over VELK", {{"DSN", "A"}, {"ARGS", "-P shared.txt"}}, {{"DSN", "C"}, {"ARGS", "-P own.txt"}}, "C",
         "own.txt"},
        {"own value over a VELK option", {{"ARGS", "-d B"}}, {{"DSN", "C"}}, "C", ""},
        {"quoted path of the documentation", {{"ARGS", "-D 3 -P \"/var/log/velk/prot.txt\""}}, {}, "",
         "/var/log/velk/prot.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store({{"VELK", c.velk}, {"ORDVIK", c.own}});
        // Reset per case so an earlier case's DSN or protocol file cannot satisfy a later one.
        g_Settings = CServiceSettings{};
        EXPECT_TRUE(Read("VELK"));
        EXPECT_TRUE(Read("ORDVIK"));
        EXPECT_STREQ(g_Settings.m_szDsn, c.dsn);
        EXPECT_STREQ(g_Settings.m_szProtFile, c.protFile);
    }
}

TEST_F(Settings, ModeValues) {
    struct Case {
        const char* mode;
        const char* args;  // nullptr: no ARGS value
        bool own;
        bool manual;
    };
    // Only "M" and "F" change the flags; "m" and "MF" leave manual commit at its preset true. Any
    // ARGS value, even an empty one, clears own connection unless it holds "-ms".
    const Case cases[] = {
        {"M", nullptr, true, true}, {"F", nullptr, false, false}, {"m", nullptr, false, true},
        {"MF", nullptr, false, true}, {"M", "-D 1", false, true}, {"M", "-ms", true, true},
        {"M", "", false, true},  // an empty ARGS still runs the parser, which clears it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + (c.args ? c.args : "(no ARGS)"));
        std::vector<std::pair<std::string, std::string>> values = {{"MODE", c.mode}};
        if (c.args) values.push_back({"ARGS", c.args});
        Store({{"VELK", values}});
        g_Settings = CServiceSettings{};
        // The preset shows which modes clear manual commit and which leave it alone.
        g_Settings.m_bManualCommit = true;
        EXPECT_TRUE(Read("VELK"));
        EXPECT_EQ(g_Settings.m_bOwnConnection, c.own);
        EXPECT_EQ(g_Settings.m_bManualCommit, c.manual);
    }
}

TEST_F(Settings, MissingKeyOrStoreChangesNothing) {
    CopySetting(g_Settings.m_szDsn, "before");
    // A missing store and a missing key both return false and leave g_Settings as it was.
    EXPECT_FALSE(Read("VELK"));  // no store at all
    Store({{"VELK", {{"DSN", "x"}}}});
    EXPECT_FALSE(Read("TALVEX"));
    // m_out holds only the second read's output; a key that is not found prints nothing.
    EXPECT_EQ(m_out, "");
    EXPECT_STREQ(g_Settings.m_szDsn, "before");
}

// n times a character given as UTF-8.
std::string Letters(const std::string& letter, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += letter;
    return out;
}

// A field holds its width in characters, whatever their bytes: a value of exactly that many
// is kept whole, one character more is refused (never cut, which could name another data
// source, file or system), with one E line that names the setting and not the value. An ARGS
// longer than 255 characters is refused whole: none of its options is applied.
TEST_F(Settings, AValueLongerThanItsFieldIsRefusedByName) {
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\VELK";
    struct Case {
        const char* name;    // the registry value
        std::string prefix;  // before the letters
        char* field;
        size_t limit;
        bool wholeArgs;       // the limit is the ARGS value's, not the field's
        std::string refused;  // the setting's name in the refusal
    };
    // DSN and PASSWORD hold 254 characters and -D holds 19. For -P the limit is that of the whole
    // ARGS value, 255 characters including the "-P " prefix.
    const Case cases[] = {
        {"DSN", "", g_Settings.m_szDsn, 254, false, "Registry value DSN of key " + key},
        {"PASSWORD", "", g_Settings.m_szDbPassword, 254, false, "Registry value PASSWORD of key " + key},
        {"ARGS", "-D ", g_Settings.m_szDebugLevel, 19, false, "Option -D (DEBUGLEVEL) in ARGS of key " + key},
        {"ARGS", "-P ", g_Settings.m_szProtFile, 255, true, "Registry value ARGS of key " + key},
    };
    for (const Case& c : cases) {
        // Letters of two, three and four UTF-8 bytes show that limits count characters, not bytes.
        for (const std::string letter : {"\u00E4", "\u20AC", "\U0001D11E"}) {
            // For -P the three prefix characters take part of the 255, so 252 letters fit; the
            // other cases fit exactly their limit.
            const size_t fit = c.wholeArgs ? c.limit - c.prefix.size() : c.limit;
            for (const size_t letters : {fit, fit + 1}) {
                SCOPED_TRACE(std::string(c.name) + " " + letter + " " + std::to_string(letters));
                Store({{"VELK", {{c.name, c.prefix + Letters(letter, letters)}}}});
                g_Settings = CServiceSettings{};
                // "before" marks the field, so a refusal can be told apart from a value that was
                // cut or cleared.
                std::strcpy(c.field, "before");
                testing::internal::CaptureStderr();
                EXPECT_TRUE(Read("VELK"));
                const std::string err = testing::internal::GetCapturedStderr();
                const std::string refused = TakeRefusedSetting();
                if (letters == fit) {
                    EXPECT_EQ(std::string(c.field), Letters(letter, letters));
                    EXPECT_EQ(refused, "");
                    EXPECT_EQ(err, "");
                    continue;
                }
                // Refusals report whole characters, e.g. -P with 253 letters gives 256.
                const size_t chars = letters + (c.wholeArgs ? c.prefix.size() : 0);
                EXPECT_STREQ(c.field, "before");
                EXPECT_EQ(refused, c.refused + " refused: " + std::to_string(chars) + " characters, more than the " +
                                       std::to_string(c.limit) + " its field holds");
                // "E<timestamp> <reason>", the value left out (it may be a password)
                ASSERT_GT(err.size(), 16u);
                EXPECT_EQ(err[0], 'E') << err;
                // The first 16 characters are the 'E' and the timestamp prefix; the rest must be
                // the refusal text, with no part of the value.
                EXPECT_EQ(err.substr(16), refused + (c.wholeArgs ? "; none of its options is applied" : "") + "\n");
            }
        }
    }
}

TEST_F(Settings, PasswordsAreNeverPrinted) {
    Store({{"VELK", {{"ARGS", "-p s3cret -D 4"}}}});
    EXPECT_TRUE(Read("VELK"));
    EXPECT_STREQ(g_Settings.m_szDbPassword, "s3cret");
    EXPECT_STREQ(g_Settings.m_szDebugLevel, "4");
    // The password is applied, yet the captured output never contains it.
    EXPECT_EQ(m_out.find("s3cret"), std::string::npos) << m_out;
}

// ARGS takes 20 words, the empty tokens of doubled blanks and quoted values not counted; one
// word more is refused whole, as options left out (the protocol file, say) would leave the
// worker without them.
TEST_F(Settings, ArgsOfMoreThanTwentyWordsAreRefusedWhole) {
    auto words = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "-n ";
        return out;
    };
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\VELK";
    struct Case {
        const char* what;
        std::string args;
        size_t refusedWords;  // 0: applied
    } cases[] = {
        {"20 words", "-D 4 " + words(14) + "-P p.txt -d last", 0},
        {"20 words, more tokens", "-D 4 -P \"my p.txt\"  " + words(14) + " -d last", 0},
        {"21 words", "-D 4 " + words(15) + "-P p.txt -d last", 21},
        {"21 words, -P at 20 and 21", "-D 4 " + words(15) + "-d last -P p.txt", 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store({{"VELK", {{"ARGS", c.args}}}});
        g_Settings = CServiceSettings{};
        testing::internal::CaptureStderr();
        EXPECT_TRUE(Read("VELK"));
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string refused = TakeRefusedSetting();
        if (c.refusedWords == 0) {
            EXPECT_EQ(refused, "");
            EXPECT_EQ(err, "");
            EXPECT_STREQ(g_Settings.m_szDsn, "last");
            EXPECT_STREQ(g_Settings.m_szDebugLevel, "4");
            EXPECT_NE(std::string(g_Settings.m_szProtFile), "");
            continue;
        }
        EXPECT_EQ(refused, "Registry value ARGS of key " + key + " refused: " + std::to_string(c.refusedWords) +
                               " words, more than the 20 it takes");
        ASSERT_GT(err.size(), 16u);
        EXPECT_EQ(err[0], 'E') << err;
        EXPECT_EQ(err.substr(16), refused + "; none of its options is applied\n");
        // A refused ARGS applies none of its options, not even those among the first 20 words.
        EXPECT_STREQ(g_Settings.m_szDsn, "");
        EXPECT_STREQ(g_Settings.m_szDebugLevel, "");
        EXPECT_STREQ(g_Settings.m_szProtFile, "");
        EXPECT_FALSE(g_Settings.m_bNoSapLogon);
    }
}

TEST_F(Settings, CommandOptionRunsAtOnceWithAClearSignalMask) {
    // The signal thread is started first, yet the command's marker file must show an empty mask of
    // blocked signals.
    velk::StartSignalThread();
    std::string marker = (dir / "marker").string();
    Store({{"VELK", {{"ARGS", "-x \"grep SigBlk /proc/self/status > " + marker + "\" -d after"}}}});
    EXPECT_TRUE(Read("VELK"));
    // The marker is read right after Read returns, so the command has already finished by then.
    EXPECT_EQ(velktest::ReadFile(marker), "SigBlk:\t0000000000000000\n");
    // "-d after" follows the command in ARGS, so option parsing continues past -x.
    EXPECT_STREQ(g_Settings.m_szDsn, "after");
}

TEST_F(Settings, SyntaxOption) {
    std::vector<std::string> args = {"prog", "-?"};
    std::vector<char*> argv = {args[0].data(), args[1].data()};
    testing::internal::CaptureStdout();
    ParseOptions(2, argv.data());
    // "-?" prints the syntax line with no trailing newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n    Syntax program -d <dsn> [-u <user> [-p <passw>]] [-ms] [-f]");
}
