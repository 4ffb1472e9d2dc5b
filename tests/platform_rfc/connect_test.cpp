/*
 * Checks how connect strings, saprfc.ini destinations and command-line registrations resolve into
 * client and server targets, and how RfcConnArgv3 fills its option structs. Client cases compare
 * the host and port ResolveClient derives, and refused cases require a ConnectError whose text
 * never repeats the password. The ini tests change process-wide state before resolving: they point
 * RFC_INI at a temporary file, or change the working directory. Registration cases cover both the
 * dash-option form and the key=value form, through ResolveServer and ResolveServerArgv.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velk/rfc/connect.h"
#include "velktest/tempdir.h"

namespace {

using namespace velk::rfc;

// The port is 3300 plus SYSNR unless GWSERV names a service, so SYSNR=42 gives 3342 and lower-case
// sysnr=7 gives 3307; keys and TYPE values match regardless of case.
TEST(ConnectString, ClientTargets) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
    } cases[] = {
        {"TYPE=3 ASHOST=h1 SYSNR=00", "h1", 3300},
        {"TYPE=A ASHOST=h1 SYSNR=42", "h1", 3342},
        {"type=a ashost=h1 sysnr=7", "h1", 3307},
        {"ASHOST=h1", "h1", 3300},                                   // TYPE 3 and SYSNR 00 by default
        {"TYPE=3 ASHOST=h1 SYSNR=01 GWSERV=sapgw05", "h1", 3305},    // GWSERV wins over SYSNR
        {"TYPE=3 ASHOST=h1 SYSNR=01 GWSERV=SAPGW05", "h1", 3305},
        {"TYPE=3 ASHOST=h1 GWHOST=gw GWSERV=40000", "gw", 40000},    // GWHOST wins over ASHOST
        {"TYPE=3 ASHOST=h1 ASHOST=h2 SYSNR=00 SYSNR=01", "h2", 3301}, // the last one wins
        {"  TYPE=3   ASHOST=h1\tSYSNR=02  ", "h1", 3302},
    };
    // Each expectation streams the connect string, so a failing case names itself.
    for (const Case& c : cases) {
        ClientTarget t = ResolveClient(c.text);
        EXPECT_EQ(t.host, c.host) << c.text;
        EXPECT_EQ(t.port, c.port) << c.text;
    }
    // Logon fields pass through as given; PASSWD=p=w shows that only the first '=' of an item
    // splits key from value, and TRACE is read as a number.
    ClientTarget t = ResolveClient("TYPE=3 CLIENT=100 USER=U PASSWD=p=w LANG=E ASHOST=h TRACE=2 USE_SAPGUI=0 ABAP_DEBUG=0");
    EXPECT_EQ(t.client, "100");
    EXPECT_EQ(t.user, "U");
    EXPECT_EQ(t.password, "p=w");
    EXPECT_EQ(t.language, "E");
    EXPECT_EQ(t.trace, 2);
}

// Each string is refused for its own reason, and each carries the word 'secret' in a password, so
// the check on what() catches any error text that echoes it.
TEST(ConnectString, RefusedWithAClearTextThatHoldsNoPassword) {
    const char* cases[] = {
        "TYPE=3 SYSNR=00 PASSWD=topsecret",                  // no host
        "TYPE=3 ASHOST=h SYSNR=100 PASSWD=topsecret",        // not two digits
        "TYPE=3 ASHOST=h SYSNR=x1 PASSWD=topsecret",
        "TYPE=3 ASHOST=h GWSERV=sapgw1 PASSWD=topsecret",
        "TYPE=3 ASHOST=h GWSERV=70000 PASSWD=topsecret",
        "TYPE=2 ASHOST=h PASSWD=topsecret",
        "TYPE=E TPHOST=h TPNAME=prog PASSWD=topsecret",
        "TYPE=B MSHOST=ms R3NAME=SYS GROUP=PUBLIC PASSWD=topsecret",
        "TYPE=3 MSHOST=ms PASSWD=topsecret",
        "TYPE=3 ASHOST=/H/router/H/host PASSWD=topsecret",
        "TYPE=3 ASHOST=h SNC_MODE=1 PASSWD=topsecret",
        "TYPE=3 ASHOST=h PASSWD=top secret",                 // an item without '='
        "TYPE=3 ASHOST=h =topsecret",
    };
    for (const char* text : cases) {
        try {
            ResolveClient(text);
            ADD_FAILURE() << text;
        } catch (const ConnectError& e) {
            // For 'PASSWD=top secret' the offending item is 'secret' itself, so the error must
            // describe that item without quoting it.
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
}

// A service is 'sapgw' plus exactly two digits, mapped to 3300 plus that number, or a plain
// decimal port; 0, 65536, a sign and trailing letters all give an empty optional.
TEST(ConnectString, GatewayServiceForms) {
    EXPECT_EQ(GatewayServicePort("sapgw00"), 3300);
    EXPECT_EQ(GatewayServicePort("sapgw99"), 3399);
    EXPECT_EQ(GatewayServicePort("3301"), 3301);
    for (const char* bad : {"", "sapgw", "sapgw1", "sapgw123", "0", "65536", "12ab", "-1"})
        EXPECT_FALSE(GatewayServicePort(bad).has_value()) << bad;
}

// The file holds a TYPE=A entry DEMO and a TYPE=R entry REG, separated by a blank line, with a '*'
// line at the top that the parser must skip.
struct WithIni : ::testing::Test {
    velktest::TempDir dir;
    void SetUp() override {
        dir.write("saprfc.ini",
                  "* destinations for the tests\n"
                  "DEST=DEMO\n"
                  "TYPE=A\n"
                  "ASHOST=apphost\n"
                  "SYSNR=05\n"
                  "\n"
                  "DEST=REG\n"
                  "TYPE=R\n"
                  "PROGID=ORDVIK\n"
                  "GWHOST=gwhost\n"
                  "GWSERV=sapgw07\n");
        // Overwrite 1 replaces any RFC_INI inherited from the environment; TearDown removes it so
        // later tests fall back to the working directory.
        setenv("RFC_INI", (dir / "saprfc.ini").c_str(), 1);
    }
    void TearDown() override { unsetenv("RFC_INI"); }
};

// DEST=demo finds the entry DEMO, so entry names match regardless of case, while t.dest keeps the
// spelling given; the entry's SYSNR=05 gives 3305, and the client comes from the connect string.
TEST_F(WithIni, DestinationComesFromTheIniFile) {
    ClientTarget t = ResolveClient("TYPE=3 CLIENT=100 USER=U LANG=E DEST=demo USE_SAPGUI=0");
    EXPECT_EQ(t.host, "apphost");
    EXPECT_EQ(t.port, 3305);
    EXPECT_EQ(t.dest, "demo");
    EXPECT_EQ(t.client, "100");
    // The connect string's own keys win over the entry's.
    EXPECT_EQ(ResolveClient("DEST=DEMO SYSNR=09").port, 3309);

    // The REG entry supplies PROGID and the gateway host, and its GWSERV=sapgw07 gives 3307.
    ServerTarget s = ResolveServer("DEST=REG");
    EXPECT_EQ(s.program_id, "ORDVIK");
    EXPECT_EQ(s.host, "gwhost");
    EXPECT_EQ(s.port, 3307);
    EXPECT_THROW(ResolveClient("DEST=REG"), ConnectError);      // a TYPE=R entry is no client
    EXPECT_THROW(ResolveServer("-D DEMO"), ConnectError);       // and a TYPE=A entry no server
    EXPECT_THROW(ResolveClient("DEST=MISSING"), ConnectError);
}

// Without RFC_INI, saprfc.ini is looked up in the current directory; the old directory is set back
// right after resolving, because the whole process and every later test share it.
TEST(ConnectStringIni, WorkingDirectoryWhenRfcIniIsUnset) {
    unsetenv("RFC_INI");
    velktest::TempDir dir;
    dir.write("saprfc.ini", "DEST=LOCAL\nTYPE=A\nASHOST=here\nSYSNR=01\n");
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ClientTarget t = ResolveClient("DEST=LOCAL");
    std::filesystem::current_path(old);
    EXPECT_EQ(t.host, "here");
    EXPECT_EQ(t.port, 3301);
}

// Both forms are accepted: -a program, -g host and -x service, with or without a space after the
// letter, or PROGID, GWHOST and GWSERV keys, with TPNAME and TPHOST as alternatives. A repeated
// key lets the last one win.
TEST(Registration, BothForms) {
    struct Case {
        const char* text;
        const char* program;
        const char* host;
        std::uint16_t port;
    } cases[] = {
        {"-a ORDVIK -g gw -x sapgw00", "ORDVIK", "gw", 3300},
        {"-aORDVIK -ggw -x3301", "ORDVIK", "gw", 3301},
        {"PROGID=ORDVIK GWHOST=gw GWSERV=sapgw02", "ORDVIK", "gw", 3302},
        {"TPNAME=ORDVIK TPHOST=gw GWSERV=3303", "ORDVIK", "gw", 3303},
        {"progid=ORDVIK gwhost=gw gwserv=3304 progid=OTHER", "OTHER", "gw", 3304},
    };
    for (const Case& c : cases) {
        ServerTarget t = ResolveServer(c.text);
        EXPECT_EQ(t.program_id, c.program) << c.text;
        EXPECT_EQ(t.host, c.host) << c.text;
        EXPECT_EQ(t.port, c.port) << c.text;
    }
    // These are refused: an empty string, a missing -x, -a without a value, an unknown option, an
    // item without '=', and no program id at all.
    for (const char* bad : {"", "-a ORDVIK -g gw", "-a -g gw -x 3300", "-a ORDVIK -g gw -x 3300 -q 1",
                            "PROGID=ORD VIK GWHOST=gw GWSERV=3300", "GWHOST=gw GWSERV=3300"})
        EXPECT_THROW(ResolveServer(bad), ConnectError) << bad;
    // A program's own options around the registration are skipped.
    ServerTarget t = ResolveServerArgv({"ordvik", "-run", "KEY", "-a", "ORDVIK", "-g", "gw", "-x", "sapgw10", "-v"});
    EXPECT_EQ(t.program_id, "ORDVIK");
    EXPECT_EQ(t.port, 3310);
}

}  // namespace

#include "rfcapi.h"

namespace {

// The mode follows the options present: -h with -g/-x gives R3ONLY, -g/-x alone gives CPIC, -h/-s
// alone gives VERSION_3, and -d gives PARAMETER. The appended -c, -u, -p and -l fill the common
// options in every case.
TEST(ConnArgv3, ModeFollowsTheOptionsGiven) {
    struct Case {
        std::vector<std::string> args;
        int mode;
    } cases[] = {
        {{"p", "-h", "app", "-s", "02", "-g", "gw", "-x", "sapgw02"}, RFC_MODE_R3ONLY},
        {{"p", "-g", "gw", "-x", "3300"}, RFC_MODE_CPIC},
        {{"p", "-h", "app", "-s", "02"}, RFC_MODE_VERSION_3},
        {{"p", "-d", "DEST1"}, RFC_MODE_PARAMETER},
    };
    for (Case& c : cases) {
        // The call takes a null-terminated array of writable char pointers, so the strings live in
        // c.args and in locals that stay alive through the checks below.
        std::vector<char*> argv;
        for (std::string& a : c.args) argv.push_back(a.data());
        std::string client = "-c100", user = "-uU", pw = "-pPW", lang = "-lE";
        for (std::string* s : {&client, &user, &pw, &lang}) argv.push_back(s->data());
        argv.push_back(nullptr);
        RFC_OPTIONS o{};
        RFC_CONNOPT_CPIC cpic{};
        RFC_CONNOPT_R3ONLY r3{};
        RFC_CONNOPT_VERSION_3 v3{};
        ASSERT_EQ(RfcConnArgv3(argv.data(), &o, &cpic, &r3, &v3), RFC_OK);
        EXPECT_EQ(o.mode, c.mode) << c.args[1];
        EXPECT_STREQ(o.client, "100");
        EXPECT_STREQ(o.password, "PW");
        if (c.mode == RFC_MODE_R3ONLY) {
            EXPECT_STREQ(r3.hostname, "app");
            // '-s 02' arrives as the number 2.
            EXPECT_EQ(r3.sysnr, 2);
            EXPECT_STREQ(r3.gateway_service, "sapgw02");
        }
        if (c.mode == RFC_MODE_CPIC) {
            EXPECT_STREQ(cpic.gateway_host, "gw");
        }
        if (c.mode == RFC_MODE_VERSION_3) {
            EXPECT_STREQ(v3.hostname, "app");
        }
        if (c.mode == RFC_MODE_PARAMETER) {
            EXPECT_STREQ(o.destination, "DEST1");
        }
    }
}

}  // namespace
