// CRfcConnection: the connect string, opening and checking a handle, the partner's release.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crfcclnt.h"
#include "crfcconn.h"
#include "protocol.h"
#include "sap_fixture.h"
#include "settings.h"
#include "velk/clock.h"
#include "velktest/tempdir.h"

using saptest::Sapsim;
using saptest::TestSap;

namespace {

// One row of the connect-string table: the options to set, the trace level, the exact string
// BuildConnectString must produce, and the type the connect data must hold afterwards, which
// differs from `type` where the builder rewrites it ('X' becomes '3', mode 1 with '3' becomes
// '2').
struct ConnectCase {
    const char* what;
    char type;
    int mode;
    const char* dest;
    const char* host;
    const char* program;
    // Written as USE_SAPGUI, where it is clamped (-3 gives 0, 100000 gives 1), while the stored
    // field keeps the value that was set.
    int interactive;
    int trace;
    // Compared with EXPECT_STREQ, so the keyword order and the single spaces between keywords are
    // part of what is checked.
    const char* expected;
    char storedType;
};

// Gateway host and service are the same for every row, so they appear only in rows whose string
// uses the gateway: mode 1, and type E without a destination. The trace is not part of the connect
// data; the test sets it with SetTrace.
CRfcConnectData Options(const ConnectCase& c) {
    CRfcConnectData d;
    d.m_cType = c.type;
    d.m_nMode = c.mode;
    d.m_rstrDestination = c.dest;
    d.m_rstrHost = c.host;
    d.m_rstrProgramID = c.program;
    d.m_nInteractive = c.interactive;
    d.m_rstrGatewayHost = "gw";
    d.m_rstrGatewayService = "sapgw07";
    return d;
}

}  // namespace

// Every row shares the same logon (client 100, user U, language E). That is why most expected
// strings begin with CLIENT, USER and LANG, while the type E and e rows show none of them.
TEST(RfcConnectString, BuildsTheKeywordsOfTypeModeAndDestination) {
    const ConnectCase cases[] = {
        {"destination and mode 4", '3', 4, "XYZ", "h1", "", 0, 0,
         "TYPE=3 CLIENT=100 USER=U LANG=E DEST=XYZ USE_SAPGUI=0", '3'},
        {"no destination: host and SYSNR", '3', 4, "", "h1", "", 0, 0,
         "TYPE=3 CLIENT=100 USER=U LANG=E ASHOST=h1 SYSNR=0 USE_SAPGUI=0", '3'},
        {"destination and mode 5: hosts as without one", '3', 5, "XYZ", "h1", "", 0, 0,
         "TYPE=3 CLIENT=100 USER=U LANG=E DEST=XYZ ASHOST=h1 SYSNR=0 USE_SAPGUI=0", '3'},
        {"unknown type X becomes 3", 'X', 0, "", "", "", 0, 0, "TYPE=3 CLIENT=100 USER=U LANG=E SYSNR=0 USE_SAPGUI=0", '3'},
        {"mode 1 with type 3 becomes 2", '3', 1, "", "", "", 0, 0,
         "TYPE=2 CLIENT=100 USER=U LANG=E GWHOST=gw GWSERV=sapgw07 USE_SAPGUI=0", '2'},
        {"trace above 99999 is 1", '3', 4, "D", "", "", 0, 100000, "TYPE=3 CLIENT=100 USER=U LANG=E TRACE=1 DEST=D USE_SAPGUI=0", '3'},
        {"type E with destination: no TPHOST", 'E', 4, "D", "th", "prog", 0, 0, "TYPE=E DEST=D USE_SAPGUI=0", 'E'},
        {"type E without destination", 'E', 4, "", "th", "prog", 0, 0,
         "TYPE=E GWHOST=gw GWSERV=sapgw07 TPHOST=th TPNAME=prog USE_SAPGUI=0", 'E'},
        {"type e with destination: TPHOST and TPNAME", 'e', 4, "D", "th", "prog", 0, 0,
         "TYPE=e DEST=D TPHOST=th TPNAME=prog USE_SAPGUI=0", 'e'},
        {"interactive 7", '3', 4, "D", "", "", 7, 0, "TYPE=3 CLIENT=100 USER=U LANG=E DEST=D USE_SAPGUI=7", '3'},
        {"interactive -3 is written as 0", '3', 4, "D", "", "", -3, 0, "TYPE=3 CLIENT=100 USER=U LANG=E DEST=D USE_SAPGUI=0", '3'},
        {"interactive 100000 is written as 1", '3', 4, "D", "", "", 100000, 0,
         "TYPE=3 CLIENT=100 USER=U LANG=E DEST=D USE_SAPGUI=1", '3'},
    };
    // Each row gets a fresh connection, so a type or trace rewritten by one row cannot leak into
    // the next.
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.what);
        CRfcConnection connection;
        CRfcLogonData logon;
        logon.m_rstrClient = "100";
        logon.m_rstrUser = "U";
        logon.m_rstrLanguage = "E";
        connection.SetLogonData(logon);
        connection.SetConnectData(Options(c));
        connection.SetTrace(c.trace);
        // Starts empty; BuildConnectString fills it, and the row's text is compared as a whole.
        CRfcString out("");
        connection.BuildConnectString(out);
        EXPECT_STREQ(out, c.expected);
        EXPECT_EQ(connection.GetConnectData().m_cType, c.storedType);
        EXPECT_EQ(connection.GetConnectData().m_nInteractive, c.interactive) << "the field keeps its value";
        // Only this row checks the stored trace: a trace of 100000 is written as TRACE=1, and
        // GetTrace then reports 1 as well, so the clamp changes the field and not just the string.
        if (c.trace > 99999) {
            EXPECT_EQ(connection.GetTrace(), 1);
        }
    }
}

// With default connect data and an empty logon, only the type (3), the destination and
// USE_SAPGUI=0 are written; no logon keyword appears when its field is unset.
TEST(RfcConnectString, DefaultConnectionWithADestinationOnly) {
    CRfcConnection connection;
    CRfcConnectData d;
    d.m_rstrDestination = "D";
    connection.SetConnectData(d);
    CRfcString out("");
    connection.BuildConnectString(out);
    EXPECT_STREQ(out, "TYPE=3 DEST=D USE_SAPGUI=0");
}

// The second argument true asks for the log form: the password becomes a fixed run of eight
// asterisks, so a seven-character password still shows as eight and its length is not revealed.
TEST(RfcConnectString, PasswordIsWrittenAsItStandsAndMaskedForTheLog) {
    CRfcLogonData logon;
    logon.m_rstrUser = "U";
    logon.m_rstrPassword = "s3cret!";
    CRfcConnection connection(logon, "D");
    CRfcString plain(""), masked("");
    connection.BuildConnectString(plain);
    connection.BuildConnectString(masked, true);
    EXPECT_STREQ(plain, "TYPE=3 USER=U PASSWD=s3cret! DEST=D USE_SAPGUI=0");
    EXPECT_STREQ(masked, "TYPE=3 USER=U PASSWD=******** DEST=D USE_SAPGUI=0");
}

// ParseConnectString fills the logon record (client, password) and the connect data (type, host,
// system number, program, interactive) from one string. SYSNR=05 becomes the integer 5.
TEST(RfcConnectString, ParseFillsBothRecords) {
    CRfcConnection connection;
    connection.ParseConnectString(
        "TYPE=E CLIENT=200 USER=me PASSWD=pw LANG=D TRACE=3 DEST=D1 GWHOST=g GWSERV=sapgw01 ASHOST=a SYSNR=05 "
        "TPHOST=t TPNAME=prog USE_SAPGUI=2");
    const CRfcConnectData& d = connection.GetConnectData();
    EXPECT_EQ(d.m_cType, 'E');
    EXPECT_STREQ(connection.GetLogonData().m_rstrClient, "200");
    EXPECT_STREQ(connection.GetLogonData().m_rstrPassword, "pw");
    EXPECT_EQ(connection.GetTrace(), 3);
    EXPECT_STREQ(d.m_rstrHost, "t") << "TPHOST overrides ASHOST";
    EXPECT_EQ(d.m_nSystemNumber, 5);
    EXPECT_STREQ(d.m_rstrProgramID, "prog");
    EXPECT_EQ(d.m_nInteractive, 2);
    EXPECT_EQ(d.m_rstrMessageServer, (CSTR) nullptr) << "a missing keyword is null text";

    // A second parse starts from empty records rather than merging: host and trace from the first
    // string are gone. Lowercase 'e' is stored as 'E' here, while BuildConnectString keeps an 'e'
    // it is given.
    connection.ParseConnectString("TYPE=e USER=x");
    EXPECT_EQ(connection.GetConnectData().m_cType, 'E');
    EXPECT_STREQ(connection.GetConnectData().m_rstrHost, (CSTR) nullptr);
    EXPECT_EQ(connection.GetTrace(), 0);
}

// argv is null-terminated and its first entry is the program name. An option's value may follow in
// the same entry ("-c100") or in the next one ("-u", "U").
TEST(RfcConnectString, SetFromArgvTakesTheOptionsOfItsMode) {
    char* withGateway[] = {const_cast<char*>("prog"), const_cast<char*>("-c100"), const_cast<char*>("-u"),
                           const_cast<char*>("U"),    const_cast<char*>("-h"),    const_cast<char*>("as"),
                           const_cast<char*>("-s"),   const_cast<char*>("07"),    const_cast<char*>("-g"),
                           const_cast<char*>("gw"),   const_cast<char*>("-x"),    const_cast<char*>("sapgw07"),
                           nullptr};
    CRfcConnection connection;
    connection.SetFromArgv(withGateway);
    // With an application host given (-h), the mode is 0 even though a gateway (-g, -x) is also
    // present.
    EXPECT_EQ(connection.GetConnectData().m_nMode, 0);
    EXPECT_STREQ(connection.GetConnectData().m_rstrHost, "as");
    EXPECT_EQ(connection.GetConnectData().m_nSystemNumber, 7);
    EXPECT_STREQ(connection.GetConnectData().m_rstrGatewayService, "sapgw07");
    EXPECT_STREQ(connection.GetLogonData().m_rstrClient, "100");

    char* gatewayOnly[] = {const_cast<char*>("prog"), const_cast<char*>("-g"), const_cast<char*>("gw2"), nullptr};
    connection.SetFromArgv(gatewayOnly);
    // Only a gateway, without -h, gives mode 1.
    EXPECT_EQ(connection.GetConnectData().m_nMode, 1);
    EXPECT_STREQ(connection.GetConnectData().m_rstrGatewayHost, "gw2");
    EXPECT_EQ(connection.GetLogonData().m_rstrClient, (CSTR) nullptr) << "Reset first";
}

// ---- Against sapsim ----

TEST(RfcConnectionOpen, OpensChecksAndClosesAgainstSapsim) {
    // Sapsim runs a simulated partner in this process, and Configure points the connection's logon
    // and connect data at it.
    Sapsim sap;
    CRfcConnection connection;
    sap.Configure(connection);
    connection.Open();
    const RFC_HANDLE h = connection.GetHandle();
    ASSERT_NE(h, RFC_HANDLE_NULL);
    // For a live connection all three getters return the same handle; GetValidHandle also checks
    // it against the partner.
    EXPECT_EQ(connection.GetSafeHandle(), h);
    EXPECT_EQ(connection.GetValidHandle(), h);
    // Open reads the partner's release into the connect data.
    EXPECT_STREQ(connection.GetConnectData().m_rstrRelease, "46C");
    connection.Close();
    EXPECT_EQ(connection.GetHandle(), RFC_HANDLE_NULL);
    RFC_ATTRIBUTES a{};
    // The library no longer knows the old handle value, which shows that Close released the handle
    // and did more than forget it.
    EXPECT_NE(RfcGetAttributes(h, &a), RFC_OK) << "Close closes an owned handle";
}

// SAP's code page is the partner's (sapsim plays 1100) until the connection sets one, before or
// after the open; one not known here is refused at once and the one set stays.
TEST(RfcConnectionOpen, TheCodePageSetForTheConnectionWinsOverThePartners) {
    Sapsim sap;
    CRfcConnection connection;
    sap.Configure(connection);
    connection.Open();
    // Before any SetCodePage, the handle reports the partner's code page.
    EXPECT_EQ(SapCodePageOf(connection.GetHandle()), "1100");
    connection.SetCodePage("1401");
    EXPECT_EQ(SapCodePageOf(connection.GetHandle()), "1401");
    // An unknown code page throws this exact text and leaves the page set earlier in place.
    EXPECT_EQ(saptest::ThrownText([&] { connection.SetCodePage("1234"); }),
              "CRfcConnection::SetCodePage: the SAP code page is not known");
    EXPECT_STREQ(connection.GetCodePage(), "1401");
    connection.Close();
    // The code page belongs to the connection, so a new Open applies it to the new handle.
    connection.Open();
    EXPECT_EQ(SapCodePageOf(connection.GetHandle()), "1401") << "set again on the new handle";
    connection.Close();
    // Asked with no handle, the answer is again the partner's default; the page set on the
    // connection is not a global setting.
    EXPECT_EQ(SapCodePageOf(RFC_HANDLE_NULL), "1100");
}

TEST(RfcConnectionOpen, ARefusedLogonThrowsTheLibrarysError) {
    Sapsim sap;
    CRfcConnection connection;
    sap.Configure(connection);
    CRfcLogonData logon = sap.Logon();
    logon.m_rstrPassword = "wrong";
    connection.SetLogonData(logon);
    // FAIL is reached only if Open returns normally. The catch checks that the library's own error
    // group comes through in the thrown CRFC_ERROR_INFO.
    try {
        connection.Open();
        FAIL() << "no error";
    } catch (const CRFC_ERROR_INFO& e) {
        EXPECT_EQ(e.group, RFC_ERROR_LOGON_FAILURE);
    }
    // A refused logon leaves no handle behind.
    EXPECT_EQ(connection.GetHandle(), RFC_HANDLE_NULL);
}

TEST(RfcConnectionOpen, TheProtocolLineMasksThePassword) {
    velktest::TempDir dir;
    const std::string file = (dir / "prot.txt").string();
    // Both settings are global fixed-size buffers written with strcpy; level 5 makes Open write
    // its login line to the protocol file.
    std::strcpy(g_Settings.m_szDebugLevel, "5");
    std::strcpy(g_Settings.m_szProtFile, file.c_str());
    Sapsim sap;
    CRfcConnection connection;
    sap.Configure(connection);
    connection.Open();
    // Cleared right after Open so that later tests in this process stop writing to this file.
    g_Settings.m_szProtFile[0] = '\0';
    const std::string text = velktest::ReadFile(file);
    EXPECT_NE(text.find("SAP Login Parameter TYPE=3 CLIENT=100 USER=DEMO PASSWD=******** LANG=E"), std::string::npos)
        << text;
    EXPECT_EQ(text.find(static_cast<CSTR>(sap.Logon().m_rstrPassword)), std::string::npos) << text;
}

// A handle that fails its first RFCPING is closed, and the next Open connects anew.
TEST(RfcConnectionOpen, AFailedPingAtOpenLeavesNoHandleBehind) {
    struct Case {
        const char* what;
        sapsim::Fault fault;
    };
    for (const Case& c : {Case{"system failure", sapsim::Fault::FailBeforeExecute},
                          Case{"reply dropped", sapsim::Fault::DropReply}}) {
        SCOPED_TRACE(c.what);
        Sapsim sap;
        CRfcConnection connection;
        sap.Configure(connection);
        // The fault is armed on RFCPING, the check that Open runs on a new handle.
        sap.Server().FaultSwitches().Arm(c.fault, 1, "RFCPING");
        EXPECT_THROW(connection.Open(), CRFC_ERROR_INFO);
        EXPECT_EQ(connection.GetHandle(), RFC_HANDLE_NULL);
        // The same connection opens again on the next try and gets a live handle, so the failed
        // attempt left no state that blocks a reconnect.
        connection.Open();
        EXPECT_NE(connection.GetSafeHandle(), RFC_HANDLE_NULL);
    }
}

// TestSap replaces a module with a lambda. A ping that raises an exception makes Open throw and
// drop the handle it had just opened, and once the ping answers Ok the same connection opens.
TEST(RfcConnectionOpen, APingThatRaisesClosesTheNewHandle) {
    TestSap sap;
    sap.SetModule("RFCPING", [](const velk::rfc::Call&, const sapsim::CallerInfo&) {
        return velk::rfc::Reply::RaiseException("PING_REFUSED");
    });
    CRfcConnection connection;
    sap.Configure(connection);
    EXPECT_THROW(connection.Open(), CRFC_ERROR_INFO);
    EXPECT_EQ(connection.GetHandle(), RFC_HANDLE_NULL);
    sap.SetModule("RFCPING", [](const velk::rfc::Call&, const sapsim::CallerInfo&) { return velk::rfc::Reply::Ok(); });
    connection.Open();
    EXPECT_NE(connection.GetHandle(), RFC_HANDLE_NULL);
}

// The open files of this process. The gateway runs in it too: its side of a connection
// stays open until it has seen the client close.
std::size_t OpenFiles() {
    // Counts the entries of /proc/self/fd, so only a process-wide count is compared, taken the
    // same way each time.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Waits until at most `limit` files are open; the count at the end.
std::size_t WaitForOpenFilesAtMost(std::size_t limit) {
    // Polls every 10 ms for up to 20 seconds, because the in-process gateway closes its side only
    // after it sees the client close. At the deadline the count may still be above `limit`, so
    // callers compare the result.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t n = OpenFiles();
    while (n > limit && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = OpenFiles();
    }
    return n;
}

// SAP refusing the check after open again and again: each refused open closes the handle it
// opened, so a converter that retries for days holds no more files than at its start.
TEST(RfcConnectionOpen, RefusedChecksLeaveNoOpenFilesBehind) {
    velk::FakeClock clock;  // the pause after each open
    velk::ScopedClock scoped(clock);
    const std::pair<const char*, saptest::Module> refusals[] = {
        {"system failure",
         [](const velk::rfc::Call&, const sapsim::CallerInfo&) {
             return velk::rfc::Reply::SystemFailure("PING_DOWN", "the check is down");
         }},
        {"exception",
         [](const velk::rfc::Call&, const sapsim::CallerInfo&) {
             return velk::rfc::Reply::RaiseException("PING_REFUSED");
         }},
    };
    // Both kinds of refusal, a system failure and a raised exception, must release the handle.
    for (const auto& [what, refuse] : refusals) {
        SCOPED_TRACE(what);
        TestSap sap;
        sap.SetModule("RFCPING", refuse);
        CRfcConnection connection;
        sap.Configure(connection);
        testing::internal::CaptureStdout();  // a protocol line for each open
        EXPECT_THROW(connection.Open(), CRFC_ERROR_INFO);  // whatever the first open sets up for good
        // The baseline is taken after the first refused open, so any resource that is set up once
        // and kept is not counted as a leak.
        const std::size_t before = OpenFiles();
        constexpr int kOpens = 40;
        // 40 more opens, each one refused by the check.
        for (int i = 0; i < kOpens; ++i) EXPECT_THROW(connection.Open(), CRFC_ERROR_INFO);
        // Discards the captured protocol lines; they are not checked.
        testing::internal::GetCapturedStdout();
        // 41 calls, one for each open including the first, show that every open got as far as the
        // check rather than failing earlier.
        EXPECT_EQ(sap.Calls("RFCPING"), kOpens + 1);
        EXPECT_EQ(connection.GetHandle(), RFC_HANDLE_NULL);
        // After the gateway has caught up, no more files may be open than before the 40 opens.
        EXPECT_LE(WaitForOpenFilesAtMost(before), before) << "files open before " << kOpens << " refused opens";
    }
}

TEST(RfcConnectionOpen, ReconnectsAfterSapsimRestarts) {
    Sapsim sap;
    CRfcConnection connection;
    sap.Configure(connection);
    connection.Open();
    const RFC_HANDLE h = connection.GetHandle();
    ASSERT_NE(connection.GetSafeHandle(), RFC_HANDLE_NULL);

    sap.Restart();
    EXPECT_EQ(connection.GetSafeHandle(), RFC_HANDLE_NULL);
    EXPECT_EQ(connection.GetHandle(), RFC_HANDLE_NULL) << "the dead handle is forgotten";
    RFC_ATTRIBUTES a{};
    EXPECT_NE(RfcGetAttributes(h, &a), RFC_OK) << "and released";
    connection.Open();
    EXPECT_NE(connection.GetSafeHandle(), RFC_HANDLE_NULL);

    // Open alone keeps a dead handle; GetValidHandle refuses it once, forgetting it, and
    // opens anew when asked again.
    const RFC_HANDLE before = connection.GetHandle();
    sap.Restart();
    connection.Open();
    EXPECT_EQ(connection.GetHandle(), before) << "Open does not look at the handle it has";
    EXPECT_THROW(connection.GetValidHandle(), CRFC_ERROR_INFO);
    EXPECT_EQ(connection.GetHandle(), RFC_HANDLE_NULL);
    EXPECT_NE(connection.GetValidHandle(), RFC_HANDLE_NULL);
}

// Attach with true borrows the owner's handle. Attach also reads the release ("46C"). Neither
// Close nor the borrower going out of scope at the brace closes a borrowed handle, so the owner's
// handle is still live.
TEST(RfcConnectionAttach, CloseLeavesABorrowedHandleOpen) {
    Sapsim sap;
    CRfcConnection owner;
    sap.Configure(owner);
    owner.Open();
    {
        CRfcConnection borrower;
        borrower.Attach(owner.GetHandle(), true);
        EXPECT_STREQ(borrower.GetConnectData().m_rstrRelease, "46C");
        borrower.Close();
    }
    EXPECT_NE(owner.GetSafeHandle(), RFC_HANDLE_NULL);
}

// ---- The partner's release ----

TEST(RfcPartnerRelease, ComesFromTheAttributesOrTheKernel) {
    struct Case {
        const char* release;
        const char* kernel;
        const char* expected;
    };
    // The release from the attributes wins unless it is blank (" "), in which case the kernel
    // release ("640") is taken. A four-character "46CD" is kept as it is.
    for (const Case& c : {Case{"46C", "46D", "46C"}, Case{" ", "640", "640"}, Case{"46CD", "46D", "46CD"}}) {
        SCOPED_TRACE(std::string("release '") + c.release + "' kernel '" + c.kernel + "'");
        Sapsim sap(saptest::DemoWith(c.release, c.kernel));
        CRfcConnection connection;
        sap.Configure(connection);
        connection.Open();
        EXPECT_STREQ(connection.GetConnectData().m_rstrRelease, c.expected);
        // In every row the release comes from the connection's own data, so the system-parameters
        // module is never called.
        EXPECT_TRUE(sap.LogLines("RFC_GET_SAP_SYSTEM_PARAMETERS").empty());
    }
}

TEST(RfcPartnerRelease, AnEmptyReleaseIsAskedOfSap) {
    // Empty release and kernel leave nothing to read locally, so Open must query the partner's
    // system parameters.
    TestSap sap("", "");
    sap.SetModule("RFC_GET_SAP_SYSTEM_PARAMETERS", [](const velk::rfc::Call&, const sapsim::CallerInfo&) {
        velk::rfc::Reply r;
        r.values.push_back({"SAP_SYSTEM_RELEASE", "45B "});
        return r;
    });
    CRfcConnection connection;
    sap.Configure(connection);
    connection.Open();
    EXPECT_STREQ(connection.GetConnectData().m_rstrRelease, "45B");
    EXPECT_EQ(sap.Calls("RFC_GET_SAP_SYSTEM_PARAMETERS"), 1);
}

TEST(RfcPartnerRelease, ASetReleaseStaysUpperCased) {
    Sapsim sap;
    CRfcConnection connection;
    sap.Configure(connection);
    // A release set before Open is kept, only upper-cased, and is not replaced by the partner's
    // "46C".
    connection.GetConnectData().m_rstrRelease = "45b";
    connection.Open();
    EXPECT_STREQ(connection.GetConnectData().m_rstrRelease, "45B");
}

// Without a name from SAP the failure still throws a readable text, never a stray pointer.
TEST(RfcPartnerRelease, FailedQueriesThrowTexts) {
    TestSap sap("", "");
    sap.SetModule("RFC_GET_SAP_SYSTEM_PARAMETERS", [](const velk::rfc::Call&, const sapsim::CallerInfo&) {
        return velk::rfc::Reply::RaiseException("NOT_AUTHORIZED");
    });
    CRfcConnection connection;
    sap.Configure(connection);
    // The exception name raised by the module becomes the thrown text.
    EXPECT_EQ(saptest::ThrownText([&] { connection.Open(); }), "NOT_AUTHORIZED");

    CRfcConnection stale;
    // The false argument marks the handle as not owned by this connection.
    stale.Attach(9999, false);  // no such handle in the library
    EXPECT_EQ(saptest::ThrownText([&] { stale.GetR3SystemParameters(); }), "RFC_GET_SAP_SYSTEM_PARAMETERS failed");
    EXPECT_THROW(stale.ReadPartnerRelease(), CRFC_ERROR_INFO);
    // A failed read leaves the release at RELEASE_UNKNOWN.
    EXPECT_STREQ(stale.GetConnectData().m_rstrRelease, RELEASE_UNKNOWN);

    CRfcConnection none;
    // With no handle at all, the check throws its own fixed text before any call is made.
    EXPECT_EQ(saptest::ThrownText([&] { none.ReadPartnerRelease(); }), "RFC Connection Handle is NULL!!!");
}

TEST(RfcSystemInfo, CopiesEveryFieldOfRfcSystemInfo) {
    Sapsim sap;
    CRfcConnection connection;
    sap.Configure(connection);
    CRfcConnectData d = sap.Connect();
    // With this flag set, Open also fetches the system info.
    d.m_bFetchSystemInfo = 1;
    connection.SetConnectData(d);
    connection.Open();
    // All 18 fields of the reply are copied.
    ASSERT_EQ(connection.GetSystemInfoCount(), 18);
    // Lookups by "rfcsysid" and "RFCSAPRL" both succeed, so names match regardless of case.
    CRfcSimpleParam* pSysid = connection.GetSystemInfo("rfcsysid");
    ASSERT_NE(pSysid, nullptr);
    EXPECT_STREQ(static_cast<CSTR>(*pSysid->GetDataPtr()), "VK1");
    // The length is the field's length (8), not that of its text "VK1".
    EXPECT_EQ(pSysid->GetLength(), 8);
    EXPECT_STREQ(static_cast<CSTR>(*connection.GetSystemInfo("RFCSAPRL")->GetDataPtr()), "46C");
    // One call in the partner's log: Open fetched the info once.
    EXPECT_EQ(sap.LogLines("CALL IN RFC_SYSTEM_INFO").size(), 1u);
}

TEST(RfcSystemInfo, AFailedQueryIsNotRepeated) {
    Sapsim sap;
    CRfcConnection connection;
    sap.Configure(connection);
    // This Open does not fetch the system info, so the call from GetR3SystemInfo is the only one.
    connection.Open();
    sap.Server().FaultSwitches().Arm(sapsim::Fault::FailBeforeExecute, 1, "RFC_SYSTEM_INFO");
    EXPECT_EQ(saptest::ThrownText([&] { connection.GetR3SystemInfo(); }), "SYSTEM_FAILURE");
    EXPECT_EQ(connection.GetSystemInfoCount(), 0);
    EXPECT_EQ(sap.LogLines("CALL IN RFC_SYSTEM_INFO").size(), 1u);
}
