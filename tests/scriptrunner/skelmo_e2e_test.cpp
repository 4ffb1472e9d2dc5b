// skelmo and sapsim as separate processes over loopback, with the demo repository.
#include "process.h"
#include "protocol_capture.h"

#include "velktest/tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using sktest::Entry;
using E = std::vector<Entry>;

std::filesystem::path Bin(const char* name) { return std::filesystem::absolute(velktest::BinDir() / name); }

std::string DemoPassword() {
    const std::string repo = velktest::ReadFile(velktest::SourceDir() / "demo" / "sapsim-repo.json");
    std::smatch m;
    if (!std::regex_search(repo, m, std::regex("\"password\"\\s*:\\s*\"([^\"]*)\""))) return {};
    return m[1];
}

class SkelmoAgainstSapsim : public ::testing::Test {
protected:
    void SetUp() override {
        StartSapsim({});
        if (HasFatalFailure()) return;
        m_password = DemoPassword();
        ASSERT_FALSE(m_password.empty());
    }

    // (Re)starts sapsim with the demo repository, or the one named, and further options.
    void StartSapsim(const std::vector<std::string>& options,
                     const std::filesystem::path& repo = velktest::SourceDir() / "demo" / "sapsim-repo.json") {
        m_sapsim.reset();
        m_port = 0;
        std::filesystem::remove(dir / "sapsim.log");
        std::filesystem::remove(dir / "calls.log");
        // Port 0: sapsim takes a free port and names it in its first line.
        std::vector<std::string> args{"serve", "--listen", "127.0.0.1:0", "--log", (dir / "calls.log").string(),
                                      "--repo", repo.string()};
        args.insert(args.end(), options.begin(), options.end());
        m_sapsim = std::make_unique<sktest::Child>(Bin("sapsim"), args, dir / "sapsim.log");
        const std::regex serving("sapsim: serving .* on 127\\.0\\.0\\.1:(\\d+)");
        for (int i = 0; i < 4000 && m_port == 0 && m_sapsim->Running(); ++i) {
            std::smatch m;
            const std::string log = dir.read("sapsim.log");
            if (std::regex_search(log, m, serving))
                m_port = std::stoi(m[1]);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_NE(m_port, 0) << dir.read("sapsim.log");
    }

    std::string Login(const std::string& password = "$ARG(2)") const {
        return "LOGIN: TYPE=3 ASHOST=127.0.0.1 SYSNR=00 GWSERV=" + std::to_string(m_port) +
               " CLIENT=100 USER=DEMO PASSWD=" + password + " LANG=E!\n";
    }

    // Runs a script with DEBUG=9 into prot.txt; the password is the script's second argument,
    // `more` the ones after it.
    E RunScript(const std::string& body, int exitCode = 0, const std::vector<std::string>& more = {}) {
        dir.write("script.txt", "PROTFILE=prot.txt!DEBUG=9!\n" + body);
        std::vector<std::string> args{"script.txt", m_password};
        args.insert(args.end(), more.begin(), more.end());
        m_run = sktest::RunProcess(Bin("skelmo"), args, dir.path());
        EXPECT_EQ(m_run.exitCode, exitCode) << m_run.output;
        return sktest::ParseProtocol(dir.read("prot.txt"));
    }

    static bool Has(const E& entries, const Entry& e) {
        return std::find(entries.begin(), entries.end(), e) != entries.end();
    }

    velktest::TempDir dir;
    std::unique_ptr<sktest::Child> m_sapsim;
    int m_port = 0;
    std::string m_password;
    sktest::ProcessResult m_run;
};

TEST_F(SkelmoAgainstSapsim, LogonOkAndRefused) {
    const E entries = RunScript(Login() + Login("wrong-password"), 2);
    EXPECT_TRUE(Has(entries, {'I', "Login SAP - ok"}));
    const auto failed = std::find(entries.begin(), entries.end(), Entry{'E', "Error RFC Login"});
    ASSERT_NE(failed, entries.end());
    ASSERT_GE(entries.end() - failed, 4);
    EXPECT_EQ(failed[1].level, 'E');
    EXPECT_TRUE(std::regex_match(failed[1].message, std::regex("Key: RFC_ERROR_\\w+"))) << failed[1].message;
    EXPECT_EQ(failed[2].level, 'E');
    EXPECT_TRUE(std::regex_match(failed[2].message, std::regex("Message: .+"))) << failed[2].message;
    EXPECT_EQ(failed[3], (Entry{'E', "Login SAP failed!"}));
}

// The receive buffers are exactly as long as declared: a longer answer is cut, a shorter
// one padded with blanks, and values follow each other with nothing between them.
TEST_F(SkelmoAgainstSapsim, ConnectionEchoIsWrittenWithExactWidths) {
    const E entries = RunScript(Login() +
                                "FM:STFC_CONNECTION!EXPORT:REQUTEXT=hello skelmo!"
                                "IMPORT:ECHOTEXT=20,RESPTEXT=300!RUN!"
                                "FILE=out.txt!OUTPUT:IMPORT=ECHOTEXT,RESPTEXT!CR!"
                                "IMPORT:ECHOTEXT=5!RUN!OUTPUT:IMPORT=ECHOTEXT!WRITE=|!CR!");
    const std::string out = dir.read("out.txt");
    const std::string resp = "sapsim VK1 release 46C client 100 user DEMO language E";
    EXPECT_EQ(out, "hello skelmo        " + resp + std::string(300 - resp.size(), ' ') + "\nhello|\n");
    EXPECT_FALSE(Has(entries, {'E', "Problem bei RFC-Aufruf"}));
}

// sapsim plays code page 1100: a script's UTF-8 reaches SAP as its letters in that code page
// and comes back into the result file as UTF-8, LEN characters wide; a character 1100 cannot
// hold fails its call with the reason, and the run with exit code 3.
TEST_F(SkelmoAgainstSapsim, ValuesTravelInSapsCodePage) {
    const E entries = RunScript(Login() +
                                    "FM:STFC_CONNECTION!EXPORT:REQUTEXT=Gr\xC3\xBC\xC3\x9F" "e \xC3\xA4!"
                                    "IMPORT:ECHOTEXT=10!RUN!FILE=out.txt!OUTPUT:IMPORT=ECHOTEXT!CR!"
                                    "EXPORT:REQUTEXT=\xC5\x81\xC3\xB3" "d\xC5\xBA!RUN!",
                                3);
    EXPECT_EQ(dir.read("out.txt"), "Gr\xC3\xBC\xC3\x9F" "e \xC3\xA4   \n");
    const std::string calls = dir.read("calls.log");
    EXPECT_NE(calls.find("VALUE REQUTEXT \"Gr\\xFC\\xDFe \\xE4\""), std::string::npos) << calls;
    EXPECT_EQ(calls.find("\\xC5"), std::string::npos) << "the call that cannot be sent is not made";
    EXPECT_TRUE(Has(entries, {'E', "Export parameter REQUTEXT holds the character '\xC5\x81' (U+0141), which SAP's "
                                    "code page 1100 cannot hold: the call is not made"}));
}

TEST_F(SkelmoAgainstSapsim, ReadTableRowsAreWidthCharactersAndALineEnd) {
    RunScript(Login() +
              "FM:RFC_READ_TABLE!EXPORT:QUERY_TABLE=ZVKCUST,DELIMITER=;!"
              "TABLE,72:OPTIONS MANDT = '100'!TABLE,103:FIELDS KUNNR,NAME1!TABLE,50:DATA!RUN!"
              "FILE=rows.txt!OUTPUT:TABLE=DATA!OUTPUT:TABLE=FIELDS!");
    const std::string rows = dir.read("rows.txt");
    auto row = [](std::string text, size_t width) {
        text.resize(width, ' ');
        return text + "\n";
    };
    // KUNNR (10) ; NAME1 (35) = 46 characters, padded to the declared 50.
    const std::string expected = row("0000001000;Harbour Tools Ltd", 50) + row("0000001001;Nordlicht Maschinen", 50) +
                                 row("0000001002;Atelier Brume", 50);
    ASSERT_GE(rows.size(), expected.size()) << rows;
    EXPECT_EQ(rows.substr(0, expected.size()), expected);
    // FIELDS came back with the layout of the partner, cut to the 103 characters declared.
    const std::string fields = rows.substr(expected.size());
    ASSERT_EQ(fields.size(), 2u * 104) << fields;
    EXPECT_EQ(fields.substr(0, 5), "KUNNR");
    EXPECT_EQ(fields[103], '\n');
    EXPECT_EQ(fields.substr(104, 5), "NAME1");
}

TEST_F(SkelmoAgainstSapsim, ExceptionsAndSystemFailures) {
    const E entries = RunScript(Login() + "FM:Z_SAPSIM_RAISE!RUN!FM:Z_SAPSIM_ABORT!RUN!RUN!", 3);
    std::vector<Entry> errors;
    for (const Entry& e : entries)
        if (e.level == 'E') errors.push_back(e);
    ASSERT_EQ(errors.size(), 7u) << ::testing::PrintToString(entries);
    EXPECT_EQ(errors[0], (Entry{'E', "SAPSIM_TEST_EXCEPTION"}));
    // A system failure says what failed, with the library's key and message.
    EXPECT_EQ(errors[1], (Entry{'E', "SYSTEM_FAILURE"}));
    EXPECT_TRUE(std::regex_match(errors[2].message, std::regex("Key: \\S+"))) << errors[2].message;
    EXPECT_TRUE(std::regex_match(errors[3].message, std::regex("Message: .+"))) << errors[3].message;
    // The system failure closed the connection: the next call fails in the library.
    EXPECT_EQ(errors[4], (Entry{'E', "Problem bei RFC-Aufruf"}));
    EXPECT_TRUE(std::regex_match(errors[5].message, std::regex("Key: RFC_ERROR_\\w+"))) << errors[5].message;
    EXPECT_TRUE(std::regex_match(errors[6].message, std::regex("Message: .+"))) << errors[6].message;
}

// The exit code tells a cron job whether the script could log on and whether its calls
// succeeded; the script runs to its end in every case.
TEST_F(SkelmoAgainstSapsim, ExitCodeTellsAFailedLogonOrCall) {
    const std::string echo = "FM:STFC_CONNECTION!EXPORT:REQUTEXT=x!IMPORT:ECHOTEXT=5!RUN!";
    struct Case {
        const char* what;
        std::string body;
        int exitCode;
    };
    const Case cases[] = {
        {"logon and call succeed", Login() + echo, 0},
        {"an ABAP exception", Login() + "FM:Z_SAPSIM_RAISE!RUN!" + echo, 3},
        {"a system failure", Login() + "FM:Z_SAPSIM_ABORT!RUN!", 3},
        {"an unknown module", Login() + "FM:Z_NO_SUCH_MODULE!RUN!", 3},
        {"a failed logon, then its call fails too", Login("wrong-password") + echo, 2},
        {"a failed logon, then one that works", Login("wrong-password") + Login() + echo, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunScript(c.body + "REM end!", c.exitCode);
        EXPECT_NE(dir.read("prot.txt").find("Remark: end"), std::string::npos) << "the script did not run to its end";
    }
}

TEST_F(SkelmoAgainstSapsim, PasswordNeverReachesTheProtocol) {
    const E entries = RunScript(Login() + "REM done!");
    EXPECT_TRUE(Has(entries, {'I', "Login SAP - ok"}));
    const std::string prot = dir.read("prot.txt");
    EXPECT_EQ(prot.find(m_password), std::string::npos);
    EXPECT_EQ(m_run.output.find(m_password), std::string::npos);
    EXPECT_NE(prot.find("PASSWD=******** LANG=E"), std::string::npos);
    // Every line is one of the script runner's protocol lines, or the rest of a message.
    for (const Entry& e : entries) EXPECT_NE(e.level, '?') << e.message;
}

TEST_F(SkelmoAgainstSapsim, DemoScriptWritesItsResultFiles) {
    // Run in a scratch folder, as scripts/demo.sh does, on the script where it lies.
    const std::string script = (velktest::SourceDir() / "demo" / "skelmo" / "demo-script.txt").string();
    const sktest::ProcessResult r =
        sktest::RunProcess(Bin("skelmo"), {script, "127.0.0.1", std::to_string(m_port), m_password}, dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string connection = dir.read("connection.txt");
    EXPECT_EQ(connection.substr(0, 31), "Echo:     Hello from skelmo on ") << connection;
    std::string customers;
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        if (f.path().filename().string().starts_with("customers-")) customers = velktest::ReadFile(f.path());
    auto pad = [](std::string text, size_t width) {
        text.resize(width, ' ');
        return text;
    };
    EXPECT_EQ(customers.substr(0, 83), "0000001000;" + pad("Harbour Tools Ltd", 35) + ";" + pad("Portsmouth", 35) + "\n")
        << customers;
    const std::string prot = dir.read("skelmo-demo.prot");
    EXPECT_EQ(prot.find("Problem bei RFC-Aufruf"), std::string::npos) << prot;
    EXPECT_EQ(prot.find(m_password), std::string::npos);
}

// The demo repository with the first customer's name replaced by `name`, written into `dir`.
std::filesystem::path RepositoryWithName(const velktest::TempDir& dir, const std::string& name) {
    nlohmann::json repo =
        nlohmann::json::parse(velktest::ReadFile(velktest::SourceDir() / "demo" / "sapsim-repo.json"));
    repo["tables"]["ZVKCUST"]["rows"][0]["NAME1"] = name;
    const std::filesystem::path path = dir / "repo.json";
    dir.write("repo.json", repo.dump(2));
    return path;
}

// A script's bytes as sapsim's call log shows them.
std::string Logged(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
}

// The first `n` characters of UTF-8 text, padded with blanks to `width` characters.
std::string Chars(const std::string& text, size_t n, size_t width) {
    std::string out;
    size_t count = 0;
    for (size_t i = 0; i < text.size() && count < n; ++count) {
        size_t len = 1;
        while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
        out += text.substr(i, len);
        i += len;
    }
    return out + std::string(width > count ? width - count : 0, ' ');
}

// At every code page sapsim knows, letters travel whole both ways: values cut after a letter
// (in 4110 a character takes up to 4 bytes, so LEN characters are more than LEN bytes), table
// rows that sapsim reads from its repository and sends in its code page (a condition on them
// too), rows the script sends, and an argument of 79 letters.
TEST_F(SkelmoAgainstSapsim, LettersTravelWholeAtEveryCodePage) {
    struct Case {
        const char* codePage;
        std::string text;      // letters the code page holds
        std::string sapBytes;  // the text in the code page
        size_t cut;            // characters taken: the last one a letter
        std::string letter;    // 79 of it are an argument
    };
    const Case cases[] = {
        {"1100", "Grüße Jürgen", "Gr\xFC\xDF" "e J\xFCrgen", 8, "ß"},
        {"1160", "€ Grüße Jürgen", "\x80 Gr\xFC\xDF" "e J\xFCrgen", 10, "€"},
        {"1401", "Łódź Żółć äöü", "\xA3\xF3" "d\xBC \xAF\xF3\xB3\xE6 \xE4\xF6\xFC", 12, "Ł"},
        {"1500", "Москва Жуков", "\xBC\xDE\xE1\xDA\xD2\xD0 \xB6\xE3\xDA\xDE\xD2", 9, "Ж"},
        {"1700", "Αθήνα Ωμέγα", "\xC1\xE8\xDE\xED\xE1 \xD9\xEC\xDD\xE3\xE1", 9, "Ω"},
        {"4110", "Łódź € 😀 Żółć", "Łódź € 😀 Żółć", 8, "Ż"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        StartSapsim({"--codepage", c.codePage}, RepositoryWithName(dir, c.text));
        if (HasFatalFailure()) return;
        std::string letters;
        for (int i = 0; i < 79; ++i) letters += c.letter;
        RunScript(Login() +
                      "FILE=out.txt!FM:STFC_CONNECTION!EXPORT:REQUTEXT=" + c.text + "!"
                      "IMPORT:ECHOTEXT=" + std::to_string(c.cut) + "!RUN!OUTPUT:IMPORT=ECHOTEXT!CR!"
                      "IMPORT:ECHOTEXT=20!RUN!OUTPUT:IMPORT=ECHOTEXT!CR!"
                      "EXPORT:REQUTEXT=$ARG(3)!IMPORT:ECHOTEXT=79!RUN!OUTPUT:IMPORT=ECHOTEXT!CR!"
                      "REFRESH!FM:RFC_READ_TABLE!EXPORT:QUERY_TABLE=ZVKCUST,DELIMITER=;!"
                      "TABLE,72:OPTIONS NAME1 = '" + c.text + "'!TABLE,103:FIELDS KUNNR,NAME1!"
                      "TABLE," + std::to_string(11 + c.cut) + ":DATA!RUN!OUTPUT:TABLE=DATA!"
                      "REFRESH!FM:Z_SAPSIM_ECHO!TABLE,80:LINES " + c.text + "!RUN!OUTPUT:TABLE=LINES!",
                  0, {letters});
        const std::string expected = Chars(c.text, c.cut, c.cut) + "\n" + Chars(c.text, 20, 20) + "\n" + letters +
                                     "\n" + "0000001000;" + Chars(c.text, c.cut, c.cut) + "\n" +
                                     Chars(c.text, 80, 80) + "\n" + Chars("ROWS 1", 80, 80) + "\n";
        EXPECT_EQ(dir.read("out.txt"), expected);
        const std::string calls = dir.read("calls.log");
        EXPECT_NE(calls.find("VALUE REQUTEXT \"" + Logged(c.sapBytes) + "\""), std::string::npos) << calls;
        EXPECT_NE(calls.find("ROW LINES 1 \"" + Logged(c.sapBytes) + " "), std::string::npos) << calls;
    }
}

// In 4110 a table's WIDTH is SAP's row width in bytes: a row that takes more is refused whole,
// never cut inside a character, its call is not made and nothing of it is written; one that
// takes exactly WIDTH bytes goes. A character SAP cut at the end of its field is written as
// '?' alone, and the run says so.
TEST_F(SkelmoAgainstSapsim, At4110RowsAreCountedInBytesAndACutCharacterIsMarked) {
    StartSapsim({"--codepage", "4110"});
    if (HasFatalFailure()) return;
    struct Case {
        int width;
        bool refused;
    };
    for (const Case& c : {Case{5, true}, Case{6, false}}) {
        SCOPED_TRACE(c.width);
        const E entries = RunScript(Login() + "FM:Z_SAPSIM_ECHO!TABLE," + std::to_string(c.width) +
                                        ":LINES äöü!RUN!FILE=out.txt!OUTPUT:TABLE=LINES!WRITE=|!",
                                    c.refused ? 3 : 0);
        const bool refusal = Has(entries, {'E', "Table LINES, row 1 takes 6 bytes in SAP's code page 4110, more than "
                                                "the table's width of " + std::to_string(c.width) +
                                                " bytes: the call is not made"});
        EXPECT_EQ(refusal, c.refused);
        EXPECT_EQ(dir.read("calls.log").find("Z_SAPSIM_ECHO") == std::string::npos, c.refused);
        EXPECT_EQ(dir.read("out.txt"),
                  c.refused ? "|" : Chars("äöü", 3, c.width) + "\n" + Chars("ROWS 1", 6, c.width) + "\n|");
    }

    // ECHOTEXT holds 255 bytes: sapsim cuts the euro sign after its second byte, which the file
    // gets as one '?'.
    const E entries = RunScript(Login() + "FM:STFC_CONNECTION!EXPORT:REQUTEXT=" + std::string(253, 'a') +
                                    "€!IMPORT:ECHOTEXT=255!RUN!FILE=out.txt!OUTPUT:IMPORT=ECHOTEXT!",
                                4);
    EXPECT_EQ(dir.read("out.txt"), std::string(253, 'a') + "? ");
    EXPECT_TRUE(Has(entries, {'E', "Import parameter ECHOTEXT holds 0xe2 0x82 that are no text of SAP's code page "
                                    "4110: written as '?'"}));
}

}  // namespace
