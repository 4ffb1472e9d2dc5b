// sapsim against our RFC library: a client that logs on and calls, and a registered program
// that receives IDocs, each through the classic API.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "rfcapi.h"
#include "loopback_sapsim.h"
#include "velktest/await.h"
#include "velktest/tempdir.h"

namespace {

using sapsimtest::Demo;

// Each instance starts its own loopback sapsim with default options. Logon builds a classic
// connection string for its port.
struct Sapsim : sapsimtest::LoopbackSapsim {
    Sapsim() { Start(DefaultOptions()); }
    std::string Logon(const std::string& password) const {
        return "TYPE=3 ASHOST=127.0.0.1 SYSNR=00 GWSERV=" + std::to_string(port) +
               " CLIENT=100 USER=DEMO PASSWD=" + password + " LANG=E";
    }
};

// A text (TYPC) parameter of the given byte length. The library reads or writes exactly length
// bytes at value.
RFC_PARAMETER Param(const char* name, void* value, unsigned length) { return {name, 0, TYPC, length, value}; }

}  // namespace

TEST(SapsimWithLibrary, ClientLogsOnAndCalls) {
    Sapsim s;
    RFC_ERROR_INFO_EX error{};
    // A wrong password must give no handle and report the failure in the logon group.
    EXPECT_EQ(RfcOpenEx(s.Logon("wrong").c_str(), &error), RFC_HANDLE_NULL);
    EXPECT_EQ(error.group, RFC_ERROR_LOGON_FAILURE);

    // The first user of the demo repository logs on with its real password.
    const RFC_HANDLE h = RfcOpenEx(s.Logon(Demo().Users().at(0).password).c_str(), &error);
    ASSERT_NE(h, RFC_HANDLE_NULL) << error.message;
    RFC_ATTRIBUTES attributes{};
    ASSERT_EQ(RfcGetAttributes(h, &attributes), RFC_OK);
    // The partner release comes from sapsim's default options and is expected to begin with 46C.
    EXPECT_EQ(std::string(attributes.partner_rel).substr(0, 3), "46C");

    char request[] = "ping from the library";
    char echo[40];
    // sizeof minus 1 leaves the terminating zero out of the bytes sent.
    RFC_PARAMETER exporting[] = {Param("REQUTEXT", request, sizeof request - 1), {}};
    RFC_PARAMETER importing[] = {Param("ECHOTEXT", echo, sizeof echo), {}};
    char* exception = nullptr;
    ASSERT_EQ(RfcCallReceive(h, "STFC_CONNECTION", exporting, importing, nullptr, &exception), RFC_OK);
    // ECHOTEXT fills all 40 bytes, the 21-character request followed by 19 blanks, with no
    // terminator.
    EXPECT_EQ(std::string(echo, sizeof echo), std::string("ping from the library") + std::string(19, ' '));

    // Tables both ways: OPTIONS and FIELDS go out, DATA comes back into a table the library makes.
    char table[] = "ZVKCUST";
    char delimiter[] = "|";
    RFC_PARAMETER readExporting[] = {Param("QUERY_TABLE", table, 7), Param("DELIMITER", delimiter, 1), {}};
    ITAB_H options = ItCreate("OPTIONS", 72, 0, 0);
    // OPTIONS rows are 72 bytes: the 12-character condition and 60 blanks.
    std::memcpy(ItAppLine(options), (std::string("LAND1 = 'FR'") + std::string(60, ' ')).data(), 72);
    ITAB_H fields = ItCreate("FIELDS", 103, 0, 0);
    std::memcpy(ItAppLine(fields), (std::string("KUNNR") + std::string(98, ' ')).data(), 103);
    std::memcpy(ItAppLine(fields), (std::string("ORT01") + std::string(98, ' ')).data(), 103);
    RFC_TABLE tables[] = {{"OPTIONS", 0, TYPC, 72, options, 0, 0},
                          {"FIELDS", 0, TYPC, 103, fields, 0, 0},
                          {"DATA", 0, TYPC, 60, ITAB_NULL, 0, 0},
                          {}};
    ASSERT_EQ(RfcCallReceive(h, "RFC_READ_TABLE", readExporting, nullptr, tables, &exception), RFC_OK);
    ASSERT_NE(tables[2].ithandle, ITAB_NULL);
    ASSERT_EQ(ItFill(tables[2].ithandle), 1);
    EXPECT_EQ(std::string(static_cast<const char*>(ItGetLine(tables[2].ithandle, 1)), 60),
              "0000001002|Lyon" + std::string(45, ' '));
    EXPECT_EQ(ItFill(fields), 2);

    // ROWS is an integer export; a receiver that declares it as text gets its decimal digits.
    ITAB_H lines = ItCreate("LINES", 80, 0, 0);
    // Twelve empty rows. The echo reports the count it received in ROWS.
    for (int i = 0; i < 12; ++i) ItAppLine(lines);
    char rows[6];
    RFC_PARAMETER echoImporting[] = {Param("ROWS", rows, sizeof rows), {}};
    RFC_TABLE echoTables[] = {{"LINES", 0, TYPC, 80, lines, 0, 0}, {}};
    ASSERT_EQ(RfcCallReceive(h, "Z_SAPSIM_ECHO", nullptr, echoImporting, echoTables, &exception), RFC_OK);
    // A six-byte text receiver gets "12" padded with blanks.
    EXPECT_EQ(std::string(rows, sizeof rows), "12    ");
    ItDelete(lines);

    // An ABAP exception yields RFC_EXCEPTION with its name, and an abort yields RFC_SYS_EXCEPTION
    // with SYSTEM_FAILURE.
    EXPECT_EQ(RfcCallReceive(h, "Z_SAPSIM_RAISE", nullptr, nullptr, nullptr, &exception), RFC_EXCEPTION);
    EXPECT_STREQ(exception, "SAPSIM_TEST_EXCEPTION");
    EXPECT_EQ(RfcCallReceive(h, "Z_SAPSIM_ABORT", nullptr, nullptr, nullptr, &exception), RFC_SYS_EXCEPTION);
    EXPECT_STREQ(exception, "SYSTEM_FAILURE");
    ItDelete(options);
    ItDelete(fields);
    ItDelete(tables[2].ithandle);
}

namespace {

// What the registered program saw, in order.
std::vector<std::string> g_events;
// The TID the check step received, compared with the one sapsim reports sending.
std::string g_tid;
// -1 until OnIdocs reads the tables, so a step that never ran shows up in the checks.
int g_controlRows = -1, g_dataRows = -1, g_paramRows = -1;

// Records the TID and returns 0, which lets the call go on to the function, as the expected event
// order shows.
int OnCheck(RFC_TID tid) {
    g_events.push_back("check");
    g_tid = tid;
    return 0;
}
void OnCommit(RFC_TID) { g_events.push_back("commit"); }
void OnRollback(RFC_TID) { g_events.push_back("rollback"); }
void OnConfirm(RFC_TID) { g_events.push_back("confirm"); }

// Runs while sapsim waits for the answer to the IDoc call. It reads both IDoc tables at the 40
// widths, makes a nested call back over the same handle, and only then answers with no data.
RFC_RC OnIdocs(RFC_HANDLE h) {
    g_events.push_back("function");
    RFC_TABLE tables[] = {{"IDOC_CONTROL_REC_40", 0, TYPC, 524, ITAB_NULL, 0, 0},
                          {"IDOC_DATA_REC_40", 0, TYPC, 1063, ITAB_NULL, 0, 0},
                          {}};
    if (RfcGetData(h, nullptr, tables) != RFC_OK) return RFC_FAILURE;
    g_controlRows = ItFill(tables[0].ithandle);
    g_dataRows = ItFill(tables[1].ithandle);
    // Asks sapsim for the interface over the same handle while sapsim waits for this answer.
    char name[] = "IDOC_INBOUND_ASYNCHRONOUS";
    RFC_PARAMETER exporting[] = {{"FUNCNAME", 0, TYPC, sizeof name - 1, name}, {}};
    RFC_TABLE params[] = {{"PARAMS", 0, TYPC, 208, ITAB_NULL, 0, 0}, {}};
    char* exception = nullptr;
    // If the nested call fails, g_paramRows stays -1 and the final check fails.
    if (RfcCallReceive(h, "RFC_GET_FUNCTION_INTERFACE", exporting, nullptr, params, &exception) == RFC_OK)
        g_paramRows = ItFill(params[0].ithandle);
    // The handles the library created for this call are freed here, each one once.
    ItDelete(params[0].ithandle);
    ItDelete(tables[0].ithandle);
    ItDelete(tables[1].ithandle);
    return RfcSendData(h, nullptr, nullptr);
}

}  // namespace

// The code page sapsim plays reaches the program with the logon (1100 when nothing is said);
// one set for the connection wins, and one not known here is refused and changes nothing.
TEST(SapsimWithLibrary, SapsCodePageIsToldAtLogonAndOneSetForTheConnectionWins) {
    // Checks that the program's own code page equals SAP's and returns the latter.
    auto codePage = [](RFC_HANDLE h) {
        RFC_ATTRIBUTES a{};
        EXPECT_EQ(RfcGetAttributes(h, &a), RFC_OK);
        EXPECT_STREQ(a.own_codepage, a.partner_codepage) << "the program sees SAP's bytes";
        return std::string(a.partner_codepage);
    };
    // An empty entry leaves sapsim's code page unset, so the library must see 1100.
    for (const char* played : {"", "1100", "1401", "4110"}) {
        SCOPED_TRACE(played);
        sapsimtest::LoopbackSapsim s;
        sapsim::ServeOptions o = s.DefaultOptions();
        if (*played) o.codepage = played;
        s.Start(o);
        RFC_ERROR_INFO_EX error{};
        const RFC_HANDLE h = RfcOpenEx(("TYPE=3 ASHOST=127.0.0.1 SYSNR=00 GWSERV=" + std::to_string(s.port) +
                                        " CLIENT=100 USER=DEMO PASSWD=" + Demo().Users().at(0).password + " LANG=E")
                                           .c_str(),
                                       &error);
        ASSERT_NE(h, RFC_HANDLE_NULL) << error.message;
        EXPECT_EQ(codePage(h), *played ? played : "1100");
        ASSERT_EQ(RfcSetCodePage(h, "1160"), RFC_OK);
        EXPECT_EQ(codePage(h), "1160");
        // 1234 is not a known code page. The call must fail with a message naming it and leave
        // 1160 in place.
        EXPECT_EQ(RfcSetCodePage(h, "1234"), RFC_FAILURE);
        RFC_ERROR_INFO_EX last{};
        RfcLastErrorEx(&last);
        EXPECT_NE(std::string(last.message).find("SAP code page '1234' is not known"), std::string::npos) << last.message;
        EXPECT_EQ(codePage(h), "1160");
        RfcClose(h);
    }
}

TEST(SapsimWithLibrary, RegisteredProgramReceivesIdocsByTransactionalCall) {
    Sapsim s;
    // Registers the program as ZVKLIB with sapsim's port as the gateway, so sapsim can call it.
    const std::string registration = "-a ZVKLIB -g 127.0.0.1 -x " + std::to_string(s.port);
    const RFC_HANDLE h = RfcAcceptExt(registration.c_str());
    ASSERT_NE(h, RFC_HANDLE_NULL);
    ASSERT_EQ(RfcInstallFunction("IDOC_INBOUND_ASYNCHRONOUS", OnIdocs, ""), RFC_OK);
    ASSERT_EQ(RfcInstallTransactionControl(OnCheck, OnCommit, OnRollback, OnConfirm), RFC_OK);
    // Dispatches on another thread until the confirm step is recorded or a dispatch fails, because
    // SendIdocs below blocks the test thread.
    auto program = std::async(std::launch::async, [h] {
        while (std::find(g_events.begin(), g_events.end(), "confirm") == g_events.end())
            if (RfcDispatch(h) != RFC_OK) break;
    });
    sapsim::FlatIdoc idoc;
    sapsim::RecordWidths widths{};
    idoc = sapsim::ReadFlatFile(velktest::SourceDir() / "demo" / "idoc" / "zvkord01-4711.idoc", widths);
    // Sends the four-record demo IDoc to ZVKLIB. The result tells whether it was sent, under which
    // TID, and any error.
    const auto out = s.server->SendIdocs("ZVKLIB", {idoc}, widths);
    velktest::Await(program, "the registered program's confirmation");
    EXPECT_TRUE(out.sent) << out.error;
    EXPECT_EQ(g_tid, out.tid);
    // The transactional steps must come in this order, each exactly once.
    EXPECT_EQ(g_events, (std::vector<std::string>{"check", "function", "commit", "confirm"}));
    EXPECT_EQ(g_controlRows, 1);
    EXPECT_EQ(g_dataRows, 4);
    // The nested RFC_GET_FUNCTION_INTERFACE call must return two PARAMS rows for
    // IDOC_INBOUND_ASYNCHRONOUS.
    EXPECT_EQ(g_paramRows, 2);
    RfcClose(h);
}
