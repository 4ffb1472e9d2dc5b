// talvex as a real process against sapsim: a single pass, stops, a wrong password, two
// senders on one PostgreSQL buffer, and a sender killed between SAP's answer and the 03.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "talvex_process.h"

namespace {

using velktest::DbBackend;

class Talvex : public sendertest::TalvexE2E {};

TEST_P(Talvex, ASinglePassSendsTheUnitsAndEnds) {
    WriteRegistry({"TALVEX-a"}, "-1");
    for (int i = 1; i <= 3; ++i) AddOrder(i);
    auto talvex = Start("TALVEX-a");
    EXPECT_EQ(talvex->Exit(), 0) << talvex->Output();
    EXPECT_EQ(CountStatus("03"), 3u);
    EXPECT_EQ(Received().size(), 3u);
    const std::string out = talvex->Output();
    EXPECT_NE(out.find("TALV Converter V 1.30nuc"), std::string::npos);
    EXPECT_NE(out.find("Setting PASSWORD = ********"), std::string::npos);
    EXPECT_EQ(out.find("demo-only-1"), std::string::npos);
}

// Stops during the ten minutes of WAIT and during the pause after a failed unit (a wrong
// password): only a stop seen within the wait ends it inside the limit, as a stop.
TEST_P(Talvex, AStopDuringAWaitEndsTheProcessWithZero) {
    struct Case { const char* password; const char* waitingAt; const char* status; } cases[] = {
        {"demo-only-1", "Wait", "03"},
        {"Wrong-Secret-0815", "RFC Error!", "07"},
    };
    WriteRegistry({"TALVEX-a"}, "");
    SetConfig("WAIT", "600000");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waitingAt);
        SetConfig("PASSWORD", c.password);
        Exec("delete from talvbuffer");
        AddOrder(1);
        auto talvex = Start("TALVEX-a");
        ASSERT_TRUE(talvex->WaitForOutput(c.waitingAt));
        talvex->Signal(SIGTERM);
        EXPECT_EQ(talvex->Exit(std::chrono::seconds(30)), 0) << talvex->Output();
        EXPECT_EQ(CountStatus(c.status), 1u);
    }
}

// A SAP password that SAP refuses before it ever took a unit is a configuration error: talvex
// ends once with 1 (which its unit does not restart, so the SAP user is not locked by
// retries), in a single pass and as a service, with NOEXITONERROR or without; the unit waits at
// 07 and the password is nowhere. The console's print of the refusal shows the connect string
// masked; the starts after the first find the refusal in the unit's row and print it no more.
TEST_P(Talvex, AWrongSapPasswordEndsItOnceAsAConfigurationErrorAndIsNowhere) {
    const std::string secret = "Wrong-Secret-0815";
    SetConfig("PASSWORD", secret);
    AddOrder(1);
    bool bFirst = true;
    for (const char* args : {"-1", ""}) {
        for (bool noExitOnError : {false, true}) {
            SCOPED_TRACE(std::string(args) + (noExitOnError ? " NOEXITONERROR" : ""));
            WriteRegistry({"TALVEX-a"}, args);
            Exec("delete from kesk_config where key = 'NOEXITONERROR'");
            if (noExitOnError) SetConfig("NOEXITONERROR", "X");
            auto talvex = Start("TALVEX-a");
            EXPECT_EQ(talvex->Exit(), 1) << talvex->Output();
            EXPECT_EQ(CountStatus("07"), 1u);
            const std::string out = talvex->Output();
            EXPECT_NE(out.find("RFC Error!"), std::string::npos);
            EXPECT_EQ(out.find("PASSWD=********") != std::string::npos, bFirst);
            bFirst = false;
            EXPECT_NE(out.find(" talvex ends with exit code 1: SAP refused the logon (check SAPLOGIN, USER and PASSWORD "
                               "in kesk_config): work unit 1 failed: RFC Error! RFC_ERROR_LOGON_FAILURE: "),
                      std::string::npos)
                << out;
        }
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_work.path()))
        EXPECT_EQ(velktest::ReadFile(entry.path()).find(secret), std::string::npos) << entry.path();
}

// Without USER in kesk_config, or without a kesk_config it can read, talvex ends at once with
// a configuration error. Only an entry that is not there is called missing: a table that cannot
// be read is said with the driver's reason.
TEST_P(Talvex, WithoutItsSettingsItEndsAtOnceWithAnErrorCode) {
    WriteRegistry({"TALVEX-a"}, "");
    AddOrder(1);
    const struct {
        const char* what;
        const char* change;
        bool missing;  // "Entry USER missing!"
        const char* end;
    } cases[] = {
        {"no USER", "delete from kesk_config where key = 'USER'", true,
         " talvex ends with exit code 1: USER or PASSWORD could not be read from kesk_config\n"},
        {"no table", "alter table kesk_config rename to kesk_config_gone", false,
         " talvex ends with exit code 1: the settings cannot be read from kesk_config: SQLSTATE="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exec(c.change);
        auto talvex = Start("TALVEX-a");
        EXPECT_EQ(talvex->Exit(), 1) << "no key is awaited without a terminal: " << talvex->Output();
        const std::string out = talvex->Output();
        EXPECT_EQ(out.find("Entry USER missing!") != std::string::npos, c.missing) << out;
        EXPECT_EQ(out.find("Problem reading table kesk_config (no USER or PASSWORD)") != std::string::npos, c.missing)
            << out;
        EXPECT_NE(out.find(c.end), std::string::npos) << out;
        EXPECT_EQ(CountStatus("01"), 1u);
    }
}

// Ends that are no database outage (a configuration error, SAP away, a stop) leave no record of
// one in the working folder, and the start after each says nothing of a database connected again.
TEST_P(Talvex, AnEndThatIsNoDatabaseOutageLeavesNoRecordOfOne) {
    WriteRegistry({"TALVEX-a"}, "");
    const std::filesystem::path record = m_work.path() / "TALVEX-a.dboutage";
    const struct {
        const char* what;
        std::function<void()> begin, end;  // what makes it end, and what undoes that
        const char* stopAt;                // the output at which it is stopped, if it is
        int code;
    } cases[] = {
        {"a configuration error", [&] { Exec("delete from kesk_config where key = 'USER'"); },
         [&] { SetConfig("USER", "DEMO"); }, nullptr, 1},
        {"SAP away", [&] { m_sap->Stop(); }, [&] { m_sap->Restart(); }, nullptr, 33},
        {"a stop", [] {}, [] {}, "Wait", 0},
    };
    auto freshUnit = [&] {
        Exec("delete from talvbuffer");
        Exec("delete from talvex_unit_tid");
        AddOrder(1);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        freshUnit();
        c.begin();
        auto talvex = Start("TALVEX-a", std::string(c.what) + ".txt");
        if (c.stopAt) {
            ASSERT_TRUE(talvex->WaitForOutput(c.stopAt));
            talvex->Signal(SIGTERM);
        }
        EXPECT_EQ(talvex->Exit(), c.code) << talvex->Output();
        c.end();
        EXPECT_EQ(talvex->Output().find("is connected again"), std::string::npos) << talvex->Output();
        EXPECT_FALSE(std::filesystem::exists(record)) << talvex->Output();
    }
    freshUnit();
    auto talvex = Start("TALVEX-a", "after.txt");
    sendertest::TalvexProcess::WaitUntil([&] { return CountStatus("03") == 1; }, std::chrono::seconds(60),
                                         "the unit was not sent");
    talvex->Signal(SIGTERM);
    EXPECT_EQ(talvex->Exit(), 0) << talvex->Output();
    EXPECT_EQ(talvex->Output().find("is connected again"), std::string::npos) << talvex->Output();
}

// A data source whose name carries a password (a connect string given as DSN) and a registry
// with USER and PASSWORD, through an outage: the record, the protocol, the console and every
// other file of the working folder never hold either password. The record and the answer name
// the data source with PWD=********.
TEST_P(Talvex, TheRecordOfAnOutageHoldsNoPassword) {
    const std::string secret = "Dsn-Secret-4711", registrySecret = "Registry-Secret-0815";
    const std::string dsn = "velkpw;PWD=" + secret, shown = "velkpw;PWD=********";
    // The test database's data source under that name: first one that cannot be reached (a
    // server nobody listens for, a folder in the SQLite file's place), then the test database.
    const std::filesystem::path ini = Db().OdbcDir() / "odbc.ini";
    std::string reachable, unreachable;
    {
        std::ifstream in(ini);
        bool inSection = false;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] == '[') inSection = line == "[" + Dsn() + "]";
            if (!inSection || line.empty() || line[0] == '[') continue;
            reachable += line + "\n";
            if (line.rfind("Port=", 0) == 0)
                line = "Port=1";
            else if (line.rfind("Database=", 0) == 0 && GetParam() == DbBackend::SQLite)
                line = "Database=" + (m_work.path() / "away.db").string();
            unreachable += line + "\n";
        }
    }
    std::filesystem::create_directory(m_work.path() / "away.db");
    const auto size = std::filesystem::file_size(ini);
    std::ofstream(ini, std::ios::app) << "\n[" << dsn << "]\n" << unreachable;
    const std::string registry = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TALVEX-a]\n\"DSN\"=\"" + dsn +
                                 "\"\n\"USER\"=\"" + Db().User() + "\"\n\"PASSWORD\"=\"" + registrySecret + "\"\n";
    m_registryDir.write("registry.reg", registry);
    chmod((m_registryDir.path() / "registry.reg").c_str(), 0600);

    auto first = Start("TALVEX-a", "first.txt");
    EXPECT_EQ(first->Exit(), 34) << first->Output();
    const std::filesystem::path record = m_work.path() / "TALVEX-a.dboutage";
    EXPECT_EQ(velktest::ReadFile(record), "velk database outage\nlevel=A\ndsn=" + shown + "\n");

    std::filesystem::resize_file(ini, size);
    std::ofstream(ini, std::ios::app) << "\n[" << dsn << "]\n" << reachable;
    AddOrder(1);
    auto second = Start("TALVEX-a", "second.txt");
    sendertest::TalvexProcess::WaitUntil([&] { return CountStatus("03") == 1; }, std::chrono::seconds(60),
                                         "the unit was not sent");
    second->Signal(SIGTERM);
    EXPECT_EQ(second->Exit(), 0) << second->Output();
    std::filesystem::resize_file(ini, size);
    EXPECT_NE(second->Output().find(" Database " + shown + " is connected again\n"), std::string::npos)
        << second->Output();
    EXPECT_FALSE(std::filesystem::exists(record));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_work.path())) {
        if (!entry.is_regular_file()) continue;
        const std::string text = velktest::ReadFile(entry.path());
        EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << ":\n" << text;
        EXPECT_EQ(text.find(registrySecret), std::string::npos) << entry.path() << ":\n" << text;
    }
}

// A single pass in which a unit failed (SAP refused its call; the units after it are sent)
// tells a scheduler so by its exit code whatever NOEXITONERROR says, and one E line gives the
// reason and the code. Without -1 such a unit ends nothing (talvex_supervised_test.cpp).
TEST_P(Talvex, APassThatDidNotFinishEndsWithAnErrorCodeAndItsReason) {
    struct Case { const char* args; bool noExitOnError; const char* line; } cases[] = {
        {"-1", true, "talvex ends with exit code 33: the single pass did not finish: work unit 1 failed: RFC Error! "},
        {"-1", false, "talvex ends with exit code 33: the single pass did not finish: work unit 1 failed: RFC Error! "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.args) + (c.noExitOnError ? " NOEXITONERROR" : ""));
        WriteRegistry({"TALVEX-a"}, c.args);
        Exec("delete from kesk_config where key = 'NOEXITONERROR'");
        if (c.noExitOnError) SetConfig("NOEXITONERROR", "X");
        Exec("delete from talvbuffer");
        for (int i = 1; i <= 3; ++i) AddOrder(i);
        m_sap->Server().FaultSwitches().Arm(sapsim::Fault::FailBeforeExecute, 1, "IDOC_INBOUND_ASYNCHRONOUS");
        auto talvex = Start("TALVEX-a");
        EXPECT_EQ(talvex->Exit(), 33) << talvex->Output();
        EXPECT_EQ(CountStatus("07"), 1u);
        EXPECT_EQ(CountStatus("03"), 2u) << "the unit failed alone";
        const std::string out = talvex->Output();
        EXPECT_NE(out.find(std::string(" ") + c.line), std::string::npos) << out;
    }
}

// Why SAP could not be reached is in the protocol file, with its level: in the unit's W line,
// in the line that ends the unit and in the one that ends the worker. A SAPLOGIN that cannot
// be read is named as such (SAP never saw a logon, so the unit stays as it was), its items
// counted as the operator wrote them.
TEST_P(Talvex, TheProtocolNamesWhySapFailed) {
    const std::string sap = "ASHOST=127.0.0.1 GWSERV=" + std::to_string(m_sap->Port());
    const std::string refused = "SAP refused the logon (check SAPLOGIN, USER and PASSWORD in kesk_config): ";
    const std::string unreadable =
        "SAPLOGIN cannot be read, SAP was not contacted (check SAPLOGIN and SYSTEM in kesk_config): ";
    struct Case {
        const char* what;
        const char* key;
        std::string value;
        const char* reason;
        int exit;  // a setting to mend ends it with 1, SAP away with 33
        std::string end;  // how the end line goes on behind its exit code
        bool contacted;   // SAP was contacted: the unit failed (07); else it was not sent (01)
    } cases[] = {
        {"a wrong password", "PASSWORD", "Wrong-Secret-0815", "Name or password is incorrect", 1, refused, true},
        {"SAP unreachable", "SAPLOGIN", "ASHOST=127.0.0.1 GWSERV=1", "Connection refused", 33,
         "the single pass did not finish: ", true},
        {"no host", "SAPLOGIN", "CLIENT=100", "ASHOST= (or GWHOST=) is missing", 1, unreadable, false},
        {"an item that is no KEY=VALUE", "SAPLOGIN", sap + " oops", "item 3 of SAPLOGIN is not KEY=VALUE", 1,
         unreadable, false},
    };
    WriteRegistry({"TALVEX-a"}, "-1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetConfig("PASSWORD", "demo-only-1");
        SetConfig("SAPLOGIN", "ASHOST=127.0.0.1 GWSERV=" + std::to_string(m_sap->Port()));
        SetConfig(c.key, c.value);
        Exec("delete from talvbuffer");
        AddOrder(1);
        std::filesystem::remove(m_work.path() / "prot.txt");
        auto talvex = Start("TALVEX-a");
        EXPECT_EQ(talvex->Exit(), c.exit) << talvex->Output();
        const std::string prot = velktest::ReadFile(m_work.path() / "prot.txt");
        // The whole line that holds `text`, level first; empty when there is none.
        auto line = [&](const std::string& text) {
            const std::size_t at = prot.find(text);
            if (at == std::string::npos) return std::string();
            const std::size_t begin = prot.rfind('\n', at) == std::string::npos ? 0 : prot.rfind('\n', at) + 1;
            return prot.substr(begin, prot.find('\n', at) - begin);
        };
        const std::string unitEnd = c.contacted ? " Problem with work unit 1: RFC Error! "
                                                : " Work unit 1 was not sent, it stays 01: RFC Error! ";
        const std::pair<std::string, char> lines[] = {{line(" RFC Error! "), 'W'},
                                                      {line(unitEnd), 'W'},
                                                      {line(" talvex ends with exit code " + std::to_string(c.exit) + ": "), 'E'}};
        for (const auto& [text, level] : lines) {
            EXPECT_NE(text.find(c.reason), std::string::npos) << text << "\n" << prot;
            EXPECT_EQ(text.substr(0, 1), std::string(1, level)) << text;
        }
        EXPECT_NE(line(" talvex ends with exit code " + std::to_string(c.exit) + ": " + c.end +
                       (c.contacted ? "work unit 1 failed: " : "work unit 1 was not sent: ")),
                  "")
            << prot;
        EXPECT_EQ(CountStatus(c.contacted ? "07" : "01"), 1u);
    }
}

// A logon SAP refuses after a unit of this process went through is SAP away, not a setting to
// mend: a single pass ends with 33, and the loop goes on with NOEXITONERROR.
TEST_P(Talvex, ALogonRefusedAfterAUnitWentThroughIsAnOutage) {
    struct Case { const char* args; bool noExitOnError; } cases[] = {{"-1", false}, {"-D 5", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        WriteRegistry({"TALVEX-a"}, c.args);
        Exec("delete from kesk_config where key = 'NOEXITONERROR'");
        if (c.noExitOnError) SetConfig("NOEXITONERROR", "X");
        // Each case with units of its own: no row of a unit failed before.
        Exec("delete from talvbuffer");
        Exec("delete from talvex_unit_tid");
        AddOrder(1);
        AddOrder(2);
        // Unit 1 goes through; before unit 2's call SAP closes the connection (the checks
        // before the logon's and unit 1's calls pass), and refuses every logon after the first.
        m_sap->Server().FaultSwitches().Clear();
        m_sap->Server().FaultSwitches().Arm(sapsim::Fault::CloseMidCall, 1, "RFCPING", 2);
        m_sap->Server().FaultSwitches().Arm(sapsim::Fault::RefuseLogon, 1000, "", 1);
        auto talvex = Start("TALVEX-a");
        if (c.noExitOnError) {
            auto waits = [&] {
                const std::string out = talvex->Output();
                const std::size_t refusal = out.find("RFC_ERROR_LOGON_FAILURE");
                std::size_t n = 0;
                for (std::size_t at = refusal; at != std::string::npos && (at = out.find(" Wait\n", at + 1)) != std::string::npos;)
                    ++n;
                return refusal == std::string::npos ? 0 : n;
            };
            const auto ended = [&] { return talvex->Output().find(" talvex ends with exit code ") != std::string::npos; };
            ASSERT_TRUE(sendertest::TalvexProcess::WaitUntil([&] { return waits() >= 2 || ended(); },
                                                             std::chrono::seconds(90), "talvex neither polled on nor ended"));
            EXPECT_FALSE(ended()) << talvex->Output();
            talvex->Signal(SIGTERM);
            EXPECT_EQ(talvex->Exit(std::chrono::seconds(30)), 0) << talvex->Output();
        } else {
            EXPECT_EQ(talvex->Exit(), 33) << talvex->Output();
            EXPECT_NE(talvex->Output().find(" talvex ends with exit code 33: the single pass did not finish: work unit 2 "
                                            "failed: RFC Error! RFC_ERROR_LOGON_FAILURE: "),
                      std::string::npos)
                << talvex->Output();
        }
        EXPECT_EQ(CountStatus("03"), 1u);
        EXPECT_EQ(CountStatus("07"), 1u);
    }
}

// A setting that should find SAP but cannot be read (ordvik's SYSTEM, talvex's SAPLOGIN) ends
// either program once with 1, a configuration error its unit does not restart: SAP was never
// asked, and waiting mends nothing. The end line gives the reason.
TEST_P(Talvex, AnSapSettingThatCannotBeReadEndsEitherProgramWithOne) {
    const std::string port = std::to_string(m_sap->Port());
    struct Case {
        const char* program;
        const char* key;
        std::string value;
        const char* reason;
    } cases[] = {
        {"ordvik", "SYSTEM", "-g 127.0.0.1 -x " + port, "the program ID (-a or PROGID=) is missing"},
        {"ordvik", "SYSTEM", "-a ZORDVIK -g 127.0.0.1", "the gateway service (-x or GWSERV=) is missing"},
        {"ordvik", "SYSTEM", "PROGID=ZORDVIK GWHOST=127.0.0.1 " + port, "item 3 of the connect string is not KEY=VALUE"},
        {"ordvik", "SYSTEM", "-a ZORDVIK -g 127.0.0.1 -x sapgwXY", "GWSERV=sapgwXY is neither sapgwNN nor a port number"},
        {"talvex", "SAPLOGIN", "CLIENT=100", "ASHOST= (or GWHOST=) is missing"},
        {"talvex", "SAPLOGIN", "ASHOST=127.0.0.1 " + port, "item 2 of SAPLOGIN is not KEY=VALUE"},
        {"talvex", "SAPLOGIN", "ASHOST=127.0.0.1 GWSERV=sapgwXY", "GWSERV=sapgwXY is neither sapgwNN nor a port number"},
    };
    WriteRegistry({"TALVEX-a"}, "-1");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.value);
        Exec("delete from ordvik_config");
        SetConfig("SAPLOGIN", "ASHOST=127.0.0.1 GWSERV=" + port);
        if (std::string(c.key) == "SYSTEM")
            Exec("insert into ordvik_config (key, value) values ('SYSTEM', '" + c.value + "')");
        else
            SetConfig(c.key, c.value);
        Exec("delete from talvbuffer");
        AddOrder(1);
        sendertest::TalvexProcess process({"-run", "TALVEX-a"}, m_work.path(), m_registryDir.path() / "registry.reg",
                                          m_work.path() / "out.txt", c.program);
        ASSERT_TRUE(process.Started());
        EXPECT_EQ(process.Exit(), 1) << process.Output();
        const std::string out = process.Output();
        const std::string end = std::string(" ") + c.program + " ends with exit code 1: ";
        const std::size_t at = out.find(end);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_NE(out.substr(at, out.find('\n', at) - at).find(c.reason), std::string::npos) << out;
    }
    EXPECT_EQ(CountStatus("03"), 0u) << "nothing reached SAP";
}

// A DSN longer than the 32 bytes the driver manager takes (a name of odbc.ini, or a connect
// string given as DSN) and an ARGS of more than 20 words (the options at its end, the protocol
// file here, would be left out) can never work: either program ends once with 1, a
// configuration error its unit does not restart, before it connects the database, and shows
// no password. A DSN of 32 bytes and an ARGS of 20 words work.
TEST_P(Talvex, ASettingThatCanNeverWorkEndsEitherProgramWithOneBeforeItConnects) {
    const std::string dsn32 = Db().AddAlias(32), dsn34 = Db().AddAlias(34);
    const std::string database = (m_work.path() / "other.db").string();
    const std::string connectString = "DRIVER=SQLite3;DATABASE=" + database + ";PWD=Secret-0815";
    const std::string prot = (m_work.path() / "p.txt").string();
    // 17 words and the empty tokens of doubled blanks, `fill` more, then -P and its file.
    auto args = [&](int fill) {
        std::string out = "-1";
        for (int i = 0; i < 8; ++i) out += "  -D 4";
        for (int i = 0; i < fill; ++i) out += " x";
        return out + " -P \"" + prot + "\"";
    };
    const std::string unusable = " bytes, more than the 32 of a data source name that ODBC's driver manager takes";
    struct Case {
        const char* what;
        std::string dsn, args;
        std::string reason;  // empty: it works
    } cases[] = {
        {"a DSN of 32 bytes, an ARGS of 20 words", dsn32, args(1), ""},
        {"a DSN of 34 bytes", dsn34, "-1",
         "the DSN " + dsn34 + " has 34" + unusable + " (give the data source a shorter name in odbc.ini)"},
        {"a connect string as DSN", connectString, "-1",
         "the DSN DRIVER=SQLite3;DATABASE=" + database + ";PWD=******** has " + std::to_string(connectString.size()) +
             unusable + " (a connect string is no DSN: name a data source of odbc.ini)"},
        {"an ARGS of 21 words, -P at 20 and 21", Dsn(), args(2),
         "Registry value ARGS of key SYSTEM\\CurrentControlSet\\Services\\TALVEX-a refused: 21 words, more than the 20 "
         "it takes"},
    };
    Exec("delete from ordvik_config");
    for (const char* program : {"ordvik", "talvex"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program) + ": " + c.what);
            WriteRegistry({"TALVEX-a"}, c.args, c.dsn);
            std::filesystem::remove(prot);
            sendertest::TalvexProcess process({"-run", "TALVEX-a"}, m_work.path(), m_registryDir.path() / "registry.reg",
                                              m_work.path() / "out.txt", program);
            ASSERT_TRUE(process.Started());
            const int code = process.Exit();
            const std::string out = process.Output();
            const std::string end = std::string(program) + " ends with exit code 1: ";
            if (c.reason.empty()) {
                // talvex sends nothing and ends; ordvik, connected, finds no SYSTEM.
                EXPECT_EQ(code, std::string(program) == "talvex" ? 0 : 1) << out;
                EXPECT_NE(out.find("Database " + c.dsn + " connected."), std::string::npos) << out;
                EXPECT_TRUE(std::filesystem::exists(prot)) << "-P, the last option, applied: " << out;
                continue;
            }
            EXPECT_EQ(code, 1) << out;
            EXPECT_NE(out.find(" " + end + c.reason + "\n"), std::string::npos) << out;
            EXPECT_EQ(out.find("Database "), std::string::npos) << "no connect: " << out;
            EXPECT_EQ(out.find("Secret-0815"), std::string::npos) << out;
            EXPECT_FALSE(std::filesystem::exists(prot)) << "no option of the ARGS applied";
            // The end line, and before it the refusal of an ARGS; nothing else is an error.
            std::size_t errors = 0;
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);) errors += line.rfind("E20", 0) == 0 ? 1 : 0;
            EXPECT_EQ(errors, c.dsn == Dsn() ? 2u : 1u) << out;
        }
    }
}

// A value of kesk_config longer than its field is refused and ends talvex with 1 before it uses
// the field, which holds what it held before (nothing, here): SAP sees no logon and no call,
// and the unit stays as it was.
TEST_P(Talvex, ASettingOfKeskConfigLongerThanItsFieldEndsItBeforeSapIsAsked) {
    struct Case { const char* key; int chars; } cases[] = {
        {"CLIENT", 255}, {"LANGUAGE", 255}, {"IDOCVERSION", 20}, {"WAIT", 255},
    };
    std::map<std::string, std::string> settings;
    for (const velktest::DbRow& row : Query("select key, value from kesk_config")) settings[*row.at(0)] = *row.at(1);
    WriteRegistry({"TALVEX-a"}, "-1");
    AddOrder(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string value;
        for (int i = 0; i < c.chars; ++i) value += "\u00E4";
        SetConfig(c.key, value);
        auto talvex = Start("TALVEX-a");
        EXPECT_EQ(talvex->Exit(), 1) << talvex->Output();
        const std::string out = talvex->Output();
        EXPECT_NE(out.find(" talvex ends with exit code 1: Setting " + std::string(c.key) + " of table kesk_config refused: " +
                           std::to_string(c.chars) + " characters, more than the " + std::to_string(c.chars - 1) +
                           " its field holds\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(m_sap->LogLines("LOGON"), std::vector<std::string>{});
        EXPECT_EQ(m_sap->LogLines(" CALL "), std::vector<std::string>{});
        EXPECT_EQ(CountStatus("01"), 1u);
        Exec(std::string("delete from kesk_config where key = '") + c.key + "'");
        if (settings.count(c.key)) SetConfig(c.key, settings[c.key]);
    }
}

// A unit stuck while SAP is away fails at every poll: its reason is written once, and so are
// its SQL texts and values, not again at each attempt.
TEST_P(Talvex, AUnitThatKeepsFailingIsWrittenOnce) {
    WriteRegistry({"TALVEX-a"}, "-D 5");
    SetConfig("SAPLOGIN", "ASHOST=127.0.0.1 GWSERV=1");
    SetConfig("NOEXITONERROR", "X");
    AddOrder(1);
    auto talvex = Start("TALVEX-a");
    auto count = [&](const std::string& what) {
        const std::string out = talvex->Output();
        std::size_t n = 0;
        for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
        return n;
    };
    // Each poll tries the unit once, fails and ends with "Wait".
    ASSERT_TRUE(sendertest::TalvexProcess::WaitUntil([&] { return count(" Wait\n") >= 3; }, std::chrono::seconds(90),
                                                     "talvex never polled three times"));
    talvex->Signal(SIGTERM);
    EXPECT_EQ(talvex->Exit(std::chrono::seconds(30)), 0) << talvex->Output();
    const std::string out = talvex->Output();
    // The unit's W line and the one of its end, once each.
    EXPECT_EQ(count(" RFC Error! RFC_ERROR_COMMUNICATION: "), 2u) << out;
    EXPECT_EQ(count(" Problem with work unit 1: "), 1u) << out;
    EXPECT_EQ(count(" Field ORDERNO, Value ORDER00001"), 1u) << out;
    EXPECT_EQ(count(" UPDATE talvbuffer SET sstatus = '07'"), 1u) << out;
}

// Units SAP refuses at every poll (an IDoc type it does not know, or their calls) print their
// error blocks and their fields on the console once, as the protocol writes their lines once;
// the polls go on.
TEST_P(Talvex, AUnitThatKeepsFailingPrintsItsErrorBlocksOnce) {
    WriteRegistry({"TALVEX-a"}, "");
    SetConfig("NOEXITONERROR", "X");
    Exec("insert into talvburtype values ('UNK', 'ZVKNONE01', 'ZVKORD', 'DEMOCLNT')");
    Exec("insert into talvidocstr values ('ZVKNONE01', 'Z1VKHDR', 1)");
    Exec("insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) values "
         "('UNK', 'Z1VKHDR', 'ORDERNO', 10, '1', NULL, NULL)");
    struct Case { const char* what; const char* type; bool callRefused; } cases[] = {
        {"an IDoc type SAP does not know", "UNK", false},
        {"calls SAP refuses", "ORD", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exec("delete from talvbuffer");
        m_sap->Server().FaultSwitches().Clear();
        if (c.callRefused)
            m_sap->Server().FaultSwitches().Arm(sapsim::Fault::FailBeforeExecute, 1000000, "IDOC_INBOUND_ASYNCHRONOUS");
        AddUnit(c.type, "01", 1, "20080302140000", "ORDER00001", "S");
        AddUnit(c.type, "01", 2, "20080302140001", "ORDER00002", "S");
        auto talvex = Start("TALVEX-a", std::string(c.type) + ".txt");
        auto count = [&](const std::string& what) {
            const std::string out = talvex->Output();
            std::size_t n = 0;
            for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
            return n;
        };
        ASSERT_TRUE(sendertest::TalvexProcess::WaitUntil([&] { return count(" Wait\n") >= 3; },
                                                         std::chrono::seconds(90), "talvex never polled three times"));
        talvex->Signal(SIGTERM);
        EXPECT_EQ(talvex->Exit(std::chrono::seconds(30)), 0) << talvex->Output();
        // The first poll met each failure new; every later one repeats them.
        const std::string out = talvex->Output();
        const std::string repeats = out.substr(out.find(" Wait\n"));
        for (const char* block : {"IDoc Error:", "RFC Error:", "Error from using IDoc Class Library:", " Z1VKHDR ORDERNO "})
            EXPECT_EQ(repeats.find(block), std::string::npos) << block << "\n" << out;
        EXPECT_NE(out.find(c.callRefused ? "RFC Error:" : "IDoc Error:"), std::string::npos) << "once, when new";
        EXPECT_EQ(CountStatus("07"), 2u);
    }
}

TEST_P(Talvex, TwoSendersOnOneBufferSendEachUnitOnce) {
    if (GetParam() != DbBackend::PostgreSQL) GTEST_SKIP() << "several senders share a buffer on a database server";
    WriteRegistry({"TALVEX-a", "TALVEX-b"}, "");
    SetConfig("WAIT", "20");
    SetConfig("NOEXITONERROR", "1");
    constexpr int kUnits = 60;
    for (int i = 1; i <= kUnits; ++i) AddOrder(i, "S" + std::to_string(i % 3));
    auto a = Start("TALVEX-a", "a.txt");
    auto b = Start("TALVEX-b", "b.txt");
    sendertest::TalvexProcess::WaitUntil([&] { return CountStatus("03") == kUnits; }, std::chrono::seconds(60),
                                         "not every unit was sent");
    a->Signal(SIGTERM);
    b->Signal(SIGTERM);
    EXPECT_EQ(a->Exit(), 0) << a->Output();
    EXPECT_EQ(b->Exit(), 0) << b->Output();
    ExpectEachOrderOnce(kUnits);
    EXPECT_EQ(CountStatus("03"), static_cast<std::size_t>(kUnits));
    EXPECT_EQ(Query("select count(*) from talvex_unit_tid"), (std::vector<velktest::DbRow>{{"0"}}));
}

TEST_P(Talvex, ASenderKilledBetweenTheCallAndItsStatusFinishesTheUnitOnceAfterRestart) {
    if (GetParam() != DbBackend::PostgreSQL) GTEST_SKIP() << "the update to 03 is held by a PostgreSQL trigger";
    WriteRegistry({"TALVEX-a"}, "-1");
    Exec("create function hold03() returns trigger language plpgsql as $$ begin "
         "if new.sstatus = '03' then perform pg_sleep(120); end if; return new; end $$");
    Exec("create trigger hold03 before update on talvbuffer for each row execute function hold03()");
    AddOrder(1);
    auto talvex = Start("TALVEX-a");
    // SAP has the IDoc; talvex now waits in its update to 03.
    ASSERT_TRUE(sendertest::TalvexProcess::WaitUntil([&] { return Received().size() == 1; }, std::chrono::seconds(60),
                                                     "sapsim never received the IDoc"));
    ASSERT_TRUE(sendertest::TalvexProcess::WaitUntil(
        [&] {
            return !Query("select 1 from pg_stat_activity where wait_event = 'PgSleep' and datname = current_database()")
                        .empty();
        },
        std::chrono::seconds(60), "talvex never reached its update to 03"));
    talvex->Signal(SIGKILL);
    EXPECT_EQ(talvex->Exit(), -1);
    // The server notices the lost client only when its statement ends: end that session now.
    Exec("select pg_terminate_backend(pid) from pg_stat_activity where datname = current_database() and "
         "pid <> pg_backend_pid()");
    Exec("drop trigger hold03 on talvbuffer");
    EXPECT_EQ(CountStatus("02"), 1u) << "killed before the 03";
    const std::string tid = Received()[0].tid;

    auto again = Start("TALVEX-a", "again.txt");
    EXPECT_EQ(again->Exit(), 0) << again->Output();
    EXPECT_NE(again->Output().find("Work unit 1 was in work: it is sent again under TID " + tid), std::string::npos)
        << again->Output();
    EXPECT_EQ(CountStatus("03"), 1u);
    EXPECT_EQ(Received().size(), 1u) << "SAP holds the IDoc once";
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOC_INBOUND_ASYNCHRONOUS").size(), 2u) << "sent twice under one TID";
}

// sapsim restarts while talvex works through a backlog with the link it keeps for the poll:
// every unit reaches SAP exactly once, before the restart or after it.
TEST_P(Talvex, ASapRestartDuringAPollLosesNoUnitAndSendsNoneTwice) {
    WriteRegistry({"TALVEX-a"}, "");
    SetConfig("WAIT", "20");
    SetConfig("NOEXITONERROR", "1");
    constexpr int kUnits = 200;
    Exec("begin");
    for (int i = 1; i <= kUnits; ++i) AddOrder(i);
    Exec("commit");
    auto talvex = Start("TALVEX-a");
    ASSERT_TRUE(sendertest::TalvexProcess::WaitUntil([&] { return Received().size() >= 10; },
                                                     std::chrono::seconds(60), "sapsim never received 10 IDocs"));
    m_sap->Stop();
    const auto before = Received();
    m_sap->Restart();
    sendertest::TalvexProcess::WaitUntil([&] { return CountStatus("03") == kUnits; }, std::chrono::seconds(120),
                                         "not every unit was sent");
    talvex->Signal(SIGTERM);
    EXPECT_EQ(talvex->Exit(), 0) << talvex->Output();
    const auto after = Received();
    EXPECT_LT(before.size(), static_cast<std::size_t>(kUnits)) << "the restart came within the poll";
    std::multiset<std::string> orders;
    for (const auto* part : {&before, &after})
        for (const auto& r : *part) orders.insert(r.idoc.data.at(0).substr(63, 10));
    EXPECT_EQ(orders.size(), static_cast<std::size_t>(kUnits)) << "no unit twice";
    for (int i = 1; i <= kUnits; ++i) {
        char no[16];
        std::snprintf(no, sizeof no, "ORDER%05d", i);
        EXPECT_EQ(orders.count(no), 1u) << no;
    }
    EXPECT_EQ(Query("select count(*) from talvex_unit_tid"), (std::vector<velktest::DbRow>{{"0"}}));
}

VELK_INSTANTIATE_DB_TEST(Talvex);

}  // namespace
