// The statement interpreter without a partner: dispatch, parsers, output file.
#include "protocol_capture.h"

#include "settings.h"

#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace {

using sktest::Entry;
using E = std::vector<Entry>;

// Fixture for statements run one at a time through Run, which returns the log entries the
// statement produced and can report its result flag.
class Statement : public sktest::ScriptTest {};

// One row of the dispatch table: the statement text, the result flag Run must report, and the log
// entries expected after the echo line.
struct DispatchCase {
    const char* statement;
    bool result;
    E lines;  // after the "Command: " line
};

// Call state persists across the Run calls in one test: the failing "FM:" leaves the name from no
// earlier case, and the following "FM:STFC_CONNECTION" sets the module checked after the loop.
// Remark text is what follows the first four characters: "REM a b" gives "a b", and "REMARK" gives
// "RK". Matching is case-sensitive and starts at the first character, so "rem a" and " REM a" are
// ignored, with result true.
TEST_F(Statement, DispatchTable) {
    const DispatchCase cases[] = {
        {"REM", true, {{'N', "Remark: "}}},
        {"REM a b", true, {{'N', "Remark: a b"}}},
        {"REMARK", true, {{'N', "Remark: RK"}}},
        {" REM a", true, {{'E', "Command  REM a ignored!"}}},
        {"rem a", true, {{'E', "Command rem a ignored!"}}},
        {"PA", true, {{'E', "Command PA ignored!"}}},
        {"PAUS", true, {{'E', "Command PAUS ignored!"}}},
        {"FM:", false, {{'E', "Name for Function Module missing!"}}},
        {"FM:STFC_CONNECTION", true, {{'I', "Function Module: STFC_CONNECTION"}}},
        {"IMPORT:", false, {{'E', "No Import Parameters!"}}},
        {"EXPORT:", false, {{'E', "No Export Parameters!"}}},
        {"TABLE,", false, {{'E', "No Table Parameters!"}}},
        {"TABLE,ITAB", false, {{'N', "Table String: ITAB"}}},
        {"TABLE,:ITAB", false, {{'N', "Table String: :ITAB"}}},
        {"REFRESH", true, {}},
        {"WRITE=x", true, {}},
        {"CR", true, {}},
        {"OUTPUT:TABLE=NONE", true, {}},
        {"OUTPUT:IMPORT=NONE,,X", true, {}},
        {"DEBUG=12345678901234567890", false, {{'E', "Debug level longer than 19 characters ignored: 12345678901234567890"}}},
    };
    // 255 characters, one more than the 254 the protocol file name may have.
    const std::string longName(255, 'p');
    const DispatchCase refusedProtocolFile = {nullptr, false, {{'E', "Protocol file name longer than 254 characters ignored"}}};
    std::vector<std::pair<std::string, DispatchCase>> all;
    // Each case is paired with its own text, so the PROTFILE case can join with a statement that
    // is not a literal.
    for (const DispatchCase& c : cases) all.emplace_back(c.statement, c);
    all.emplace_back("PROTFILE=" + longName, refusedProtocolFile);
    for (auto& [statement, c] : all) {
        // Preset to the opposite of the expected flag, so a statement that never sets the flag
        // fails the check.
        bool result = !c.result;
        E lines = Run(statement, &result);
        ASSERT_FALSE(lines.empty()) << statement;
        // Every statement logs its own text first, as an 'N' entry after "Command: ".
        EXPECT_EQ(lines.front(), (Entry{'N', "Command: " + statement}));
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.lines) << statement;
        EXPECT_EQ(result, c.result) << statement;
    }
    EXPECT_EQ(Call().functionModule, "STFC_CONNECTION");
}

// Records what the statement handed to the RFC library's logon.
std::vector<std::string> g_connectStrings;
// Fake logon that refuses: it records the connect string, fills group, key and message the way a
// failed logon would, and returns the null handle. snprintf keeps each text within its fixed
// buffer.
RFC_HANDLE RefuseLogon(const char* connectString, RFC_ERROR_INFO_EX* error) {
    g_connectStrings.push_back(connectString);
    error->group = RFC_ERROR_LOGON_FAILURE;
    std::snprintf(error->key, sizeof error->key, "%s", "RFC_ERROR_LOGON_FAILURE");
    std::snprintf(error->message, sizeof error->message, "%s", "Name or password is incorrect");
    return RFC_HANDLE_NULL;
}
// Fake logon that succeeds; 42 is any non-null handle, checked later against the stored call
// handle.
RFC_HANDLE AcceptLogon(const char* connectString, RFC_ERROR_INFO_EX*) {
    g_connectStrings.push_back(connectString);
    return 42;
}

// Each test starts with no recorded connect strings and a logon that is refused unless the test
// installs another.
class Login : public sktest::ScriptTest {
protected:
    void SetUp() override {
        ScriptTest::SetUp();
        g_connectStrings.clear();
        RfcClient().openEx = &RefuseLogon;
    }
    void TearDown() override {
        // Restores every library entry point to its default, so these fakes do not reach tests of
        // other fixtures.
        RfcClient() = RfcClientFunctions{};
        ScriptTest::TearDown();
    }
};

// Exactly one character after "LOGIN:" is dropped, blank or not: "LOGIN:ASHOST=x" hands "SHOST=x"
// to the library, and "LOGIN:" hands an empty string.
TEST_F(Login, OneCharacterAfterTheColonIsSkipped) {
    Run("LOGIN:ASHOST=x");
    Run("LOGIN: ASHOST=x");
    Run("LOGIN:");
    EXPECT_EQ(g_connectStrings, (std::vector<std::string>{"SHOST=x", "ASHOST=x", ""}));
}

// A refused logon sets the result to false, logs the library's key and message, and leaves the
// call's handle null.
TEST_F(Login, RefusedLogonLogsKeyAndMessage) {
    bool result = true;
    const E lines = Run("LOGIN: ASHOST=h USER=u", &result);
    EXPECT_FALSE(result);
    const E expected = {
        {'N', "Command: LOGIN: ASHOST=h USER=u"},
        {'I', "Try Login: LOGIN: ASHOST=h USER=u"},
        {'I', "Try RFC Login"},
        {'E', "Error RFC Login"},
        {'E', "Key: RFC_ERROR_LOGON_FAILURE"},
        {'E', "Message: Name or password is incorrect"},
        {'E', "Login SAP failed!"},
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(Call().handle, RFC_HANDLE_NULL);
}

// The library gets the connect string unchanged, while every log line shows the password as eight
// asterisks.
TEST_F(Login, PasswordReachesTheLibraryButNotTheProtocol) {
    RfcClient().openEx = &AcceptLogon;
    bool result = false;
    const E lines = Run("LOGIN: ASHOST=h passwd=Geheim1 USER=u", &result);
    EXPECT_TRUE(result);
    EXPECT_EQ(g_connectStrings, std::vector<std::string>{"ASHOST=h passwd=Geheim1 USER=u"});
    const E expected = {
        {'N', "Command: LOGIN: ASHOST=h passwd=******** USER=u"},
        {'I', "Try Login: LOGIN: ASHOST=h passwd=******** USER=u"},
        {'I', "Try RFC Login"},
        {'I', "Login SAP - ok"},
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(Call().handle, 42u);
    // Ignored because of the leading blank, yet its echo line is still written to the protocol, so
    // the protocol check below covers it too.
    Run(" LOGIN: PASSWD=Geheim1");
    // Remarks are masked as well, so a password quoted in a comment line stays out of the log.
    EXPECT_EQ(Run("REM old: PASSWD=Geheim1 USER=u").back(), (Entry{'N', "Remark: old: PASSWD=******** USER=u"}));
    // Nothing written to the protocol file may contain the password.
    EXPECT_EQ(dir.read("prot.txt").find("Geheim1"), std::string::npos);
}

// A name that holds a NUL would be logged as one text and used as another: refused, and
// nothing is opened, set or handed to the library.
TEST_F(Login, NamesWithANulCharacterAreRefused) {
    // A logon that would succeed, so the connect-string case can only fail because of the NUL.
    RfcClient().openEx = &AcceptLogon;
    // A one-character string holding NUL, spliced into each name so that text before and after it
    // differs.
    const std::string nul(1, '\0');
    const std::pair<std::string, std::string> cases[] = {
        {"FILE=out.txt" + nul + "../x", "The output file name holds a NUL character: refused"},
        {"PROTFILE=p.txt" + nul + "x", "The protocol file name holds a NUL character: refused"},
        {"LOGIN: ASHOST=h" + nul + " USER=u", "The connect string holds a NUL character: refused"},
    };
    // Saved so the test can show the refused PROTFILE left the setting unchanged.
    const std::string protFile = g_Settings.m_szProtFile;
    for (const auto& [statement, message] : cases) {
        bool result = true;
        EXPECT_EQ(Run(statement, &result).back(), (Entry{'E', message}));
        EXPECT_FALSE(result);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.txt"));
    EXPECT_EQ(Call().outputFile, nullptr);
    EXPECT_EQ(g_Settings.m_szProtFile, protFile);
    EXPECT_TRUE(g_connectStrings.empty());
}

// The key is matched without regard to case and must be exactly "PASSWD="; the value up to the
// next blank, even an empty one, becomes eight asterisks. "passwd" as a value and the key "PASSW="
// stay as they are.
TEST(MaskPasswords, ValueUpToTheNextBlank) {
    const std::pair<const char*, const char*> cases[] = {
        {"PASSWD=abc", "PASSWD=********"},
        {"a Passwd=abc b", "a Passwd=******** b"},
        {"PASSWD=", "PASSWD=********"},
        {"PASSWD=a x=1 pAsSwD=b", "PASSWD=******** x=1 pAsSwD=********"},
        {"USER=passwd PASSW=x", "USER=passwd PASSW=x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(MaskPasswords(in), out) << in;
}

// Walks a parameter array up to its terminating record with a null name, checking each record is
// character-typed with nlen equal to the name's length. Each value is copied as leng bytes from
// addr, so blanks and missing NULs are kept.
std::vector<std::pair<std::string, std::string>> Records(const ParameterList& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const RFC_PARAMETER* p = list.records.data(); p->name; ++p) {
        EXPECT_EQ(p->type, TYPC);
        EXPECT_EQ(p->nlen, std::strlen(p->name));
        out.emplace_back(p->name, std::string(static_cast<const char*>(p->addr), p->leng));
    }
    return out;
}
using Params = std::vector<std::pair<std::string, std::string>>;

// Names lose their blanks and values keep theirs: " B = 2 " gives name "B" and value " 2 ". "C="
// gives an empty value.
TEST_F(Statement, ExportListDropsBlanksFromNamesOnly) {
    const E lines = Run("EXPORT:A=1, B = 2 ,C=");
    EXPECT_EQ(Records(Call().exports), (Params{{"A", "1"}, {"B", " 2 "}, {"C", ""}}));
    const E expected = {
        {'N', "Command: EXPORT:A=1, B = 2 ,C="},
        {'N', "Export Parameters: A=1, B = 2 ,C="},
        {'I', "Argument: A Value: 1"},
        {'I', "Argument: B Value:  2 "},
        {'I', "Argument: C Value: "},
    };
    EXPECT_EQ(lines, expected);
    // A trailing comma adds no empty record, and the new statement replaces the earlier list.
    Run("EXPORT:X=9,");
    EXPECT_EQ(Records(Call().exports), (Params{{"X", "9"}}));
}

// Import values are lengths: each name gets a buffer of that many blanks, so "A=1, B=2" gives " "
// for A and two blanks for " B", whose name keeps its leading blank.
TEST_F(Statement, ImportListKeepsNamesAndMakesBlankBuffers) {
    Run("IMPORT:A=1, B=2");
    EXPECT_EQ(Records(Call().imports), (Params{{"A", " "}, {" B", "  "}}));
    for (const char* text : {"IMPORT:A=10", "IMPORT:A=10,"}) {
        const E lines = Run(text);
        EXPECT_EQ(Records(Call().imports), (Params{{"A", std::string(10, ' ')}})) << text;
        EXPECT_EQ(lines.back(), (Entry{'I', "Argument: A Length 10"}));
    }
}

// Every case first installs lists named OLD, so an empty list afterwards shows that the refused
// statement removed the old list rather than keeping it.
TEST_F(Statement, BadListsAreRefusedAndLeaveNoList) {
    const std::pair<const char*, const char*> cases[] = {
        {"IMPORT:A=-1", "Length of import parameter A is not a number from 1 to 1048576: -1"},
        {"IMPORT:A=abc", "Length of import parameter A is not a number from 1 to 1048576: abc"},
        {"IMPORT:A=0", "Length of import parameter A is not a number from 1 to 1048576: 0"},
        {"IMPORT:A=10x", "Length of import parameter A is not a number from 1 to 1048576: 10x"},
        {"IMPORT:A=1048577", "Length of import parameter A is not a number from 1 to 1048576: 1048577"},
        {"IMPORT:A=1,B", "Import parameter without length: B"},
        {"EXPORT:A=1,B", "Export parameter without value: B"},
    };
    // Lengths must be whole numbers from 1 to 1048576 with nothing after the digits; an item
    // without "=" is refused in either list.
    for (const auto& [statement, message] : cases) {
        Run("IMPORT:OLD=1");
        Run("EXPORT:OLD=1");
        bool result = true;
        const E lines = Run(statement, &result);
        EXPECT_FALSE(result) << statement;
        EXPECT_EQ(lines.back(), (Entry{'E', message}));
        EXPECT_EQ(Records(std::string(statement).starts_with("IMPORT") ? Call().imports : Call().exports), Params{})
            << statement;
    }
}

// Builds count items with a trailing comma: Items(2, "3") gives "P0=3,P1=3,".
std::string Items(int count, const char* value) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "P" + std::to_string(i) + "=" + value + ",";
    return text;
}

// 99 parameters fit and 100 are refused in both lists; a refused list leaves none, so both counts
// sum to zero.
TEST_F(Statement, NinetyNineParametersFitAHundredthIsRefused) {
    bool result = false;
    Run("IMPORT:" + Items(99, "3"), &result);
    EXPECT_TRUE(result);
    EXPECT_EQ(Records(Call().imports).size(), 99u);
    Run("EXPORT:" + Items(99, "v"), &result);
    EXPECT_TRUE(result);
    EXPECT_EQ(Records(Call().exports).size(), 99u);

    E lines = Run("IMPORT:" + Items(100, "3"), &result);
    EXPECT_FALSE(result);
    EXPECT_EQ(lines.back(), (Entry{'E', "More than 99 import parameters"}));
    lines = Run("EXPORT:" + Items(100, "v"), &result);
    EXPECT_FALSE(result);
    EXPECT_EQ(lines.back(), (Entry{'E', "More than 99 export parameters"}));
    EXPECT_EQ(Call().imports.count + Call().exports.count, 0);
}

// Reads the rows the library's internal table actually holds, counted from 1 and ItLeng bytes
// each. These stay empty until a RUN moves the script's rows in.
std::vector<std::string> Rows(int table) {
    const TableRecord& t = Call().tables.tables[table];
    std::vector<std::string> rows;
    for (int r = 1; r <= ItFill(t.handle); ++r)
        rows.emplace_back(static_cast<const char*>(ItGetLine(t.handle, static_cast<unsigned>(r))),
                          static_cast<size_t>(ItLeng(t.handle)));
    return rows;
}

// The width sits between "TABLE," and ':', with blanks allowed (" 4 "). The name ends at a blank
// or comma. Rows are split at commas and padded or cut to the width: "abcdefgh" at width 5 gives
// "abcde". A backslash before a comma neither splits the row nor is removed. A trailing comma adds
// no row, but "T ," gives one blank row.
TEST_F(Statement, TableStatementsCreateTablesOfFixedWidth) {
    struct Case {
        const char* statement;
        const char* name;
        int width;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"TABLE,10:ITAB abc,de\\,f", "ITAB", 10, {"abc       ", "de\\,f     "}},
        {"TABLE,10:ITAB", "ITAB", 10, {}},
        {"TABLE,5:T abcdefgh", "T", 5, {"abcde"}},
        {"TABLE,3:T,a,,b,", "T", 3, {"a  ", "   ", "b  "}},
        {"TABLE,3:T ,", "T", 3, {"   "}},
        {"TABLE, 4 :T x", "T", 4, {"x   "}},
    };
    for (const Case& c : cases) {
        // Clears the call data, so each case finds only the table it created at index 0.
        ResetCallData();
        bool result = false;
        Run(c.statement, &result);
        EXPECT_TRUE(result) << c.statement;
        ASSERT_EQ(Call().tables.count, 1) << c.statement;
        const RFC_TABLE& entry = Call().tables.records[0];
        EXPECT_STREQ(entry.name, c.name);
        EXPECT_EQ(entry.nlen, std::strlen(c.name));
        EXPECT_EQ(entry.type, TYPC);
        // The record's leng stays 0; the row width lives in the internal table, as ItLeng shows.
        EXPECT_EQ(entry.leng, 0u);
        // The array ends with a record whose name is null.
        EXPECT_EQ(Call().tables.records[1].name, nullptr);
        EXPECT_EQ(ItLeng(entry.ithandle), c.width) << c.statement;
        // The rows wait for a RUN, which puts them into the table in SAP's code page.
        EXPECT_EQ(Call().tables.tables[0].scriptRows, c.rows) << c.statement;
        EXPECT_EQ(Rows(0), std::vector<std::string>{}) << c.statement;
    }
    const E lines = Run("TABLE,4:XY a,b");
    const E expected = {
        {'N', "Command: TABLE,4:XY a,b"},
        {'N', "Table String: 4:XY a,b"},
        {'I', "Table: XYValue: a   "},
        {'I', "Table: XYValue: b   "},
    };
    EXPECT_EQ(lines, expected);
}

// Widths outside 1 to 1048576 or not numbers are refused without creating a table. Then 19 tables
// fit, the 20th is refused with its terminator slot kept null, and only after REFRESH is it
// accepted.
TEST_F(Statement, BadWidthsAndATwentiethTableAreRefused) {
    for (const char* width : {"-5", "x", "0", "2000000"}) {
        bool result = true;
        const E lines = Run(std::string("TABLE,") + width + ":T a", &result);
        EXPECT_FALSE(result);
        EXPECT_EQ(lines.back(), (Entry{'E', std::string("Table width is not a number from 1 to 1048576: ") + width}));
    }
    EXPECT_EQ(Call().tables.count, 0);
    for (int i = 0; i < 19; ++i) Run("TABLE,3:T" + std::to_string(i) + " x");
    EXPECT_EQ(Call().tables.count, 19);
    bool result = true;
    const E lines = Run("TABLE,3:T19 x", &result);
    EXPECT_FALSE(result);
    EXPECT_EQ(lines.back(), (Entry{'E', "More than 19 tables; REFRESH starts new lists"}));
    EXPECT_EQ(Call().tables.count, 19);
    EXPECT_EQ(Call().tables.records[19].name, nullptr);
    Run("REFRESH");
    Run("TABLE,3:T19 x", &result);
    EXPECT_TRUE(result);
}

// FILE= replaces the old content. WRITE= writes its text without a newline, and each import value
// goes out as its blank buffer: X gives four blanks and Y two, so "<" plus six blanks plus ">".
// The empty item and the unknown Z add nothing. CRLF ends the line with "\n". OUTPUT:TABLE writes
// the first table named ITAB, width 10, one line per row, logging rows numbered from 0.
TEST_F(Statement, OutputFileGetsTablesValuesAndText) {
    const std::string out = (dir / "out.txt").string();
    dir.write("out.txt", "old content\n");
    Run("FILE=" + out);
    Run("TABLE,10:ITAB abc,de\\,f");
    Run("TABLE,4:ITAB zzzz");
    Run("IMPORT:X=4,Y=2");
    Run("WRITE=<");
    Run("OUTPUT:IMPORT=X,,Y,Z");
    Run("WRITE=>");
    Run("CRLF");
    const E lines = Run("OUTPUT:TABLE=ITAB,rest");
    CloseOutputFile();
    EXPECT_EQ(dir.read("out.txt"), "<      >\nabc       \nde\\,f     \n");
    const E expected = {
        {'N', "Command: OUTPUT:TABLE=ITAB,rest"},
        {'N', "0 abc       "},
        {'N', "1 de\\,f     "},
    };
    EXPECT_EQ(lines, expected);
}

// A mode list holding "a" opens for appending, so "1" plus "2" plus "3" ends up in the file.
TEST_F(Statement, FileModesAndFailures) {
    const std::string a = (dir / "a").string();
    dir.write("a", "1");
    Run("FILE=" + a + ",a");
    Run("WRITE=2");
    Run("FILE=" + a + ",x,a");
    Run("WRITE=3");
    CloseOutputFile();
    EXPECT_EQ(dir.read("a"), "123");

    const std::string created = (dir / "new.txt").string();
    E lines = Run("FILE=" + created);
    EXPECT_EQ(lines.back(), (Entry{'I', "The output file " + created + " was opened\n"}));
    // A file the statement creates is readable and writable by its owner only.
    struct stat st {};
    ASSERT_EQ(stat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string missing = (dir / "no" / "x.txt").string();
    bool result = false;
    // A file that cannot be opened is logged with the system's error text, but the statement's
    // result stays true.
    lines = Run("FILE=" + missing, &result);
    EXPECT_TRUE(result);
    EXPECT_EQ(lines.back(), (Entry{'E', "The outputfile " + missing + " was not opened: No such file or directory\n"}));
    Run("WRITE=lost");  // no output file now: nothing is written anywhere
    EXPECT_EQ(Call().outputFile, nullptr);
}

}  // namespace

namespace {

// What the faked library answers to one RUN.
struct CallOutcome {
    // Return code of the send step.
    RFC_RC call;
    // Return code of the receive step.
    RFC_RC receive;
    // Exception name the receive hands back; null when there is none.
    const char* exception;
};
// Shared between each test body and the fakes below: the test sets it before RUN, and the fakes
// read it.
CallOutcome g_outcome;
// Counts receive calls, showing whether RUN went on to receive after the send.
int g_receives = 0;

// Fake send: returns whatever code the current outcome names.
RFC_RC FakeCall(RFC_HANDLE, const char*, RFC_PARAMETER*, RFC_TABLE*) { return g_outcome.call; }
// A receive that succeeds fills every import buffer with "R".
RFC_RC FakeReceive(RFC_HANDLE, RFC_PARAMETER* importing, RFC_TABLE*, char** exception) {
    ++g_receives;
    *exception = const_cast<char*>(g_outcome.exception);
    if (g_outcome.receive == RFC_OK)
        for (; importing->name; ++importing) std::memset(importing->addr, 'R', importing->leng);
    return g_outcome.receive;
}
// Fake error query: clears the info first, then supplies the key and message that failed calls log
// as "Key:" and "Message:".
RFC_RC FakeLastError(RFC_ERROR_INFO* info) {
    *info = RFC_ERROR_INFO{};
    std::snprintf(info->key, sizeof info->key, "%s", "RFC_ERROR_PROGRAM");
    std::snprintf(info->message, sizeof info->message, "%s", "table T has an invalid internal table handle");
    return RFC_OK;
}

// Installs fakes for send, receive and the error query; TearDown restores the defaults.
class FunctionCall : public sktest::ScriptTest {
protected:
    void SetUp() override {
        ScriptTest::SetUp();
        RfcClient().call = &FakeCall;
        RfcClient().receive = &FakeReceive;
        RfcClient().lastError = &FakeLastError;
    }
    void TearDown() override {
        RfcClient() = RfcClientFunctions{};
        ScriptTest::TearDown();
    }
};

// Every failure of the call is logged; a receive that fails without an exception (code 1)
// must not pass for a call whose results are the buffers of the call before.
TEST_F(FunctionCall, EveryFailedCallIsLogged) {
    const E problem = {{'E', "Problem bei RFC-Aufruf"},
                       {'E', "Key: RFC_ERROR_PROGRAM"},
                       {'E', "Message: table T has an invalid internal table handle"}};
    struct Case {
        CallOutcome outcome;
        int receives;
        E lines;
    };
    // A failed send skips the receive. A failed or closed receive logs the general problem and the
    // library's error. An application exception logs only its name, while a system exception also
    // logs the library's error. RUN's result stays true in every case.
    const Case cases[] = {
        {{RFC_OK, RFC_OK, nullptr}, 1, {}},
        {{RFC_FAILURE, RFC_OK, nullptr}, 0, problem},
        {{RFC_OK, RFC_FAILURE, nullptr}, 1, problem},
        {{RFC_OK, RFC_CLOSED, nullptr}, 1, problem},
        {{RFC_OK, RFC_EXCEPTION, "NOT_FOUND"}, 1, {{'E', "NOT_FOUND"}}},
        {{RFC_OK, RFC_SYS_EXCEPTION, "SYSTEM_FAILURE"},
         1,
         {{'E', "SYSTEM_FAILURE"},
          {'E', "Key: RFC_ERROR_PROGRAM"},
          {'E', "Message: table T has an invalid internal table handle"}}},
    };
    for (const Case& c : cases) {
        g_outcome = c.outcome;
        g_receives = 0;
        bool result = false;
        E lines = Run("RUN", &result);
        EXPECT_TRUE(result);
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.lines) << c.outcome.call << "/" << c.outcome.receive;
        EXPECT_EQ(g_receives, c.receives);
    }
}

// After a failed call the import buffers hold blanks, never the results of the call before.
TEST_F(FunctionCall, FailedCallLeavesNoEarlierResults) {
    // X has length 3, so a successful receive leaves "RRR" and a cleared buffer shows three
    // blanks.
    Run("IMPORT:X=3");
    const CallOutcome outcomes[] = {
        {RFC_FAILURE, RFC_OK, nullptr},
        {RFC_OK, RFC_FAILURE, nullptr},
        {RFC_OK, RFC_EXCEPTION, "NOT_FOUND"},
        {RFC_OK, RFC_SYS_EXCEPTION, "SYSTEM_FAILURE"},
    };
    for (const CallOutcome& failed : outcomes) {
        SCOPED_TRACE(std::to_string(failed.call) + "/" + std::to_string(failed.receive));
        // Each round first gets real results, so blank buffers afterwards prove the failure
        // cleared them.
        g_outcome = {RFC_OK, RFC_OK, nullptr};
        Run("RUN");
        EXPECT_EQ(Run("OUTPUT:IMPORT=X").back(), (Entry{'N', "RRR"}));
        g_outcome = failed;
        Run("RUN");
        EXPECT_EQ(Run("OUTPUT:IMPORT=X").back(), (Entry{'N', "   "}));
    }
}

// A call the library could not send got no answer: its tables hold the rows sent, which
// OUTPUT:TABLE= does not pass off as SAP's.
TEST_F(FunctionCall, ACallThatWasNotSentWritesNoRows) {
    // Width 4, so the row sent is "ab  ", which only a sent call may write back.
    Run("TABLE,4:T ab");
    g_outcome = {RFC_FAILURE, RFC_OK, nullptr};
    Run("RUN");
    EXPECT_EQ(Run("OUTPUT:TABLE=T"), (E{{'N', "Command: OUTPUT:TABLE=T"}}));
    g_outcome = {RFC_OK, RFC_OK, nullptr};
    Run("RUN");
    EXPECT_EQ(Run("OUTPUT:TABLE=T"), (E{{'N', "Command: OUTPUT:TABLE=T"}, {'N', "0 ab  "}}));
    // Resets the shared run outcome so a failure recorded here does not reach later tests.
    Outcome() = RunOutcome{};
}

}  // namespace

namespace {

// Names in the arrays that one RUN handed to the library.
struct Passed {
    // Function module named in the send.
    std::string module;
    // Names in each array handed over; imports are filled in at receive.
    std::vector<std::string> exports, imports, tables;
};
// One entry per send, appended by RecordingCall and completed by RecordingReceive.
std::vector<Passed> g_passed;

// Collects names up to the record with a null name, using nlen for each length.
template <typename Record>
std::vector<std::string> Names(const Record* records) {
    std::vector<std::string> names;
    for (; records->name; ++records) names.emplace_back(records->name, records->nlen);
    return names;
}
// Records the send and leaves imports empty; the receive that follows completes the same entry.
RFC_RC RecordingCall(RFC_HANDLE, const char* module, RFC_PARAMETER* exporting, RFC_TABLE* tables) {
    g_passed.push_back({module, Names(exporting), {}, Names(tables)});
    return RFC_OK;
}
// Adds the import names to the entry of the most recent send.
RFC_RC RecordingReceive(RFC_HANDLE, RFC_PARAMETER* importing, RFC_TABLE*, char**) {
    g_passed.back().imports = Names(importing);
    return RFC_OK;
}

class ListsOfACall : public sktest::ScriptTest {
protected:
    void SetUp() override {
        ScriptTest::SetUp();
        g_passed.clear();
        RfcClient().call = &RecordingCall;
        RfcClient().receive = &RecordingReceive;
    }
    void TearDown() override {
        RfcClient() = RfcClientFunctions{};
        ScriptTest::TearDown();
    }
};

// The lists stay across RUN, so a second RUN repeats the call; REFRESH empties them but
// keeps the function module.
TEST_F(ListsOfACall, RunRepeatsAndRefreshEmpties) {
    // Two RUNs repeat the full lists; after REFRESH the lists are empty but Z_TEST remains; a new
    // IMPORT then gives one import list only.
    for (const char* statement : {"FM:Z_TEST", "EXPORT:A=1, B=2", "IMPORT:C=2", "TABLE,3:T x", "TABLE,3:U", "RUN", "RUN",
                                  "REFRESH", "RUN", "IMPORT:D=1", "RUN"})
        Run(statement);
    const Passed full{"Z_TEST", {"A", "B"}, {"C"}, {"T", "U"}};
    const std::vector<Passed> expected = {full, full, {"Z_TEST", {}, {}, {}}, {"Z_TEST", {}, {"D"}, {}}};
    ASSERT_EQ(g_passed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(g_passed[i].module, expected[i].module) << i;
        EXPECT_EQ(g_passed[i].exports, expected[i].exports) << i;
        EXPECT_EQ(g_passed[i].imports, expected[i].imports) << i;
        EXPECT_EQ(g_passed[i].tables, expected[i].tables) << i;
    }
}

// A RUN puts the script's UTF-8 into SAP's code page (1100 when the connection tells none):
// table rows of WIDTH characters and export values; the result file gets UTF-8 back, WIDTH
// characters a row. A character 1100 cannot hold fails the call before it is made.
TEST_F(ListsOfACall, RunConvertsIntoSapsCodePageAndBack) {
    Run("FM:Z_TEST");
    // Width counts characters, not bytes: the first row gets two blanks of padding, and the second
    // is cut to four characters, eight bytes in UTF-8 and four in 1100.
    Run("TABLE,4:T \xC3\xA4" "b,\xC3\x9F\xC3\xBC\xC3\x9F\xC3\xBC" "x");
    Run("EXPORT:A=M\xC3\xBCller");
    EXPECT_EQ(Call().tables.tables[0].scriptRows,
              (std::vector<std::string>{"\xC3\xA4" "b  ", "\xC3\x9F\xC3\xBC\xC3\x9F\xC3\xBC"}));
    Run("RUN");
    ASSERT_EQ(g_passed.size(), 1u);
    EXPECT_FALSE(Outcome().callFailed);
    // After RUN the library table holds one byte per character at code page 1100.
    EXPECT_EQ(Rows(0), (std::vector<std::string>{"\xE4" "b  ", "\xDF\xFC\xDF\xFC"}));
    EXPECT_EQ(std::string(static_cast<const char*>(Call().exports.records[0].addr), Call().exports.records[0].leng),
              "M\xFCller");
    // OUTPUT converts each row back to UTF-8, still four characters wide.
    EXPECT_EQ(Run("OUTPUT:TABLE=T"), (std::vector<Entry>{{'N', "Command: OUTPUT:TABLE=T"},
                                                         {'N', "0 \xC3\xA4" "b  "},
                                                         {'N', "1 \xC3\x9F\xC3\xBC\xC3\x9F\xC3\xBC"}}));

    // The first character of this value does not exist in 1100, so RUN refuses before sending: one
    // recorded call, with callFailed set.
    Run("EXPORT:A=\xC5\x81\xC3\xB3" "d\xC5\xBA");
    const E lines = Run("RUN");
    EXPECT_EQ(g_passed.size(), 1u) << "the call is not made";
    EXPECT_TRUE(Outcome().callFailed);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        Entry{'E', "Export parameter A holds the character '\xC5\x81' (U+0141), which SAP's code "
                                   "page 1100 cannot hold: the call is not made"}),
              lines.end());
    Outcome() = RunOutcome{};
}

// A call refused before it was made leaves nothing to write: neither the script's rows nor
// the rows of an earlier call pass for SAP's answer. The next call that is made writes again.
TEST_F(ListsOfACall, ARefusedCallWritesNoRows) {
    // Starts from a clean outcome, since it is shared with other tests.
    Outcome() = RunOutcome{};
    const std::string out = (dir / "out.txt").string();
    Run("FILE=" + out);
    Run("FM:Z_TEST");
    Run("TABLE,4:T ab");
    Run("RUN");
    // The first RUN was sent; this export makes the second one refused.
    Run("EXPORT:A=\xC5\x81");
    Run("RUN");
    ASSERT_EQ(g_passed.size(), 1u) << "the second call is not made";
    // After the refused call, T writes nothing, not even the rows of the call that was sent before
    // it.
    EXPECT_EQ(Run("OUTPUT:TABLE=T"), (E{{'N', "Command: OUTPUT:TABLE=T"}}));
    // A table row that 1100 cannot hold refuses the call just as an export value does.
    Run("TABLE,4:U \xC5\x81x");
    Run("EXPORT:A=b");
    Run("RUN");
    EXPECT_EQ(Run("OUTPUT:TABLE=U"), (E{{'N', "Command: OUTPUT:TABLE=U"}}));
    Run("REFRESH");
    Run("TABLE,4:U cd");
    Run("RUN");
    EXPECT_EQ(Run("OUTPUT:TABLE=U"), (E{{'N', "Command: OUTPUT:TABLE=U"}, {'N', "0 cd  "}}));
    CloseOutputFile();
    // Only the rows of the last call that was actually sent reach the file.
    EXPECT_EQ(dir.read("out.txt"), "cd  \n");
    Outcome() = RunOutcome{};
}

// Rows that a call at another code page left in a table go to this connection's code page as
// text, or the call is not made; rows SAP sent that are no text of its code page are written
// with one '?' for each broken character, and the run ends with 4.
TEST_F(ListsOfACall, RowsOfAnotherCodePageAreText) {
    Outcome() = RunOutcome{};
    // What a call at 4110 left: WIDTH 4 has room for 16 bytes.
    auto filledAt4110 = [this](const std::vector<std::string>& rows) {
        Run("REFRESH");
        Run("TABLE,4:T");
        TableRecord& t = Call().tables.tables[0];
        // The old internal table is freed, and the record's handle is pointed at the new one so
        // the library sees the same table.
        ItDelete(t.handle);
        t.handle = ItCreate("T", 16, 0, 0);
        Call().tables.records[0].ithandle = t.handle;
        t.codePage = "4110";
        for (std::string row : rows) {
            row.resize(16, ' ');
            std::memcpy(ItAppLine(t.handle), row.data(), row.size());
        }
    };
    Run("FM:Z_TEST");
    // These rows are converted into 1100 for the send, and the table is marked 1100 afterwards.
    filledAt4110({"\xC3\xA4" "b", "\xC3\x9F\xC3\xBC\xC3\x9F\xC3\xBC" "x"});
    Run("RUN");
    ASSERT_EQ(g_passed.size(), 1u);
    EXPECT_EQ(Rows(0), (std::vector<std::string>{"\xE4" "b  ", "\xDF\xFC\xDF\xFC"}));
    EXPECT_EQ(Call().tables.tables[0].codePage, "1100");

    // Row 2 in the message counts from 1; the character is not in 1100, so no call is made.
    filledAt4110({"ab", "\xC5\x81x"});
    E lines = Run("RUN");
    EXPECT_EQ(g_passed.size(), 1u) << "the call is not made";
    EXPECT_EQ(lines.back(), (Entry{'E', "Table T, row 2 holds the character '\xC5\x81' (U+0141), which SAP's code page "
                                        "1100 cannot hold: the call is not made"}));
    EXPECT_TRUE(Outcome().callFailed);

    Outcome() = RunOutcome{};
    // The first row holds two bytes that form no character, and the third holds one; each broken
    // character becomes one '?'. The message names the first bad row, counting from 1, and the
    // number of such rows, and outputFailed is set.
    filledAt4110({"a\xE2\x82" "b", "cd", "\xFF"});
    lines = Run("OUTPUT:TABLE=T");
    const E expected = {{'N', "Command: OUTPUT:TABLE=T"},
                        {'N', "0 a?b "},
                        {'N', "1 cd  "},
                        {'N', "2 ?   "},
                        {'E', "Table T, row 1 (of 2 such rows) holds 0xe2 0x82 that are no text of SAP's code page "
                              "4110: written as '?'"}};
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(Outcome().outputFailed);
    Outcome() = RunOutcome{};
}

// Without an output file the OUTPUT: statements write nothing but still log what they
// would have written.
TEST_F(ListsOfACall, OutputWithoutAFileStillLogs) {
    // With no FILE statement, OUTPUT still logs the table's row and the blank import buffer, and
    // no output file is opened.
    Run("TABLE,4:T ab");
    Run("IMPORT:X=3");
    EXPECT_EQ(Run("OUTPUT:TABLE=T"), (std::vector<Entry>{{'N', "Command: OUTPUT:TABLE=T"}, {'N', "0 ab  "}}));
    EXPECT_EQ(Run("OUTPUT:IMPORT=X"), (std::vector<Entry>{{'N', "Command: OUTPUT:IMPORT=X"}, {'N', "   "}}));
    EXPECT_EQ(Call().outputFile, nullptr);
}

}  // namespace
