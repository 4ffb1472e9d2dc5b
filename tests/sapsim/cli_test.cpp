/*
 * Tests sapsim's command line parser. A serve line with every option must fill each ServeOptions
 * field, and a bare serve line must get the defaults. Each bad line must give Action::Error with a
 * message that names the fault and points to sapsim --help. The help forms must be recognised
 * alone and after serve.
 */
#include <gtest/gtest.h>

#include "sapsim/cli.h"

using namespace sapsim;

TEST(SapsimCli, ParsesServeOptions) {
    // Each --fault is KIND[:MODULE[:TIMES[:SKIP]]]. The three faults here show the short, bare and
    // full forms.
    const CommandLine c = ParseCommandLine({"serve", "--repo", "r.json", "--listen", "0.0.0.0:3301", "--allow",
                                            "127.0.0.1,10.0.0.7", "--inbox", "in", "--send-to", "ZVKRECV", "--outbox",
                                            "out", "--log", "l.txt", "--poll", "50", "--release", "31I", "--codepage", "1401",
                                            "--fault", "drop-reply:idoc_inbound_asynchronous:2", "--fault", "refuse-logon",
                                            "--fault", "fail-before-execute:IDOC_INBOUND_ASYNCHRONOUS:1:2",
                                            "--reply-timeout", "250", "--max-sessions", "5",
                                            "--greeting-timeout", "300"});
    ASSERT_EQ(c.action, CommandLine::Action::Serve) << c.message;
    EXPECT_EQ(c.serve.host, "0.0.0.0");
    EXPECT_EQ(c.serve.port, 3301);
    EXPECT_EQ(c.serve.allow, (std::vector<std::string>{"127.0.0.1", "10.0.0.7"}));
    EXPECT_EQ(c.serve.inbox, "in");
    EXPECT_EQ(c.serve.sendTo, "ZVKRECV");
    EXPECT_EQ(c.serve.outbox, "out");
    EXPECT_EQ(c.serve.log, "l.txt");
    EXPECT_EQ(c.serve.pollMilliseconds, 50);
    EXPECT_EQ(c.serve.release, "31I");
    EXPECT_EQ(c.serve.codepage, "1401");
    ASSERT_EQ(c.serve.faults.size(), 3u);
    // The module name was given in lower case and comes back upper-cased, with the count of 2
    // kept.
    EXPECT_EQ(c.serve.faults[0].fault, Fault::DropReply);
    EXPECT_EQ(c.serve.faults[0].function, "IDOC_INBOUND_ASYNCHRONOUS");
    EXPECT_EQ(c.serve.faults[0].times, 2);
    // A bare refuse-logon has no module and gets the defaults: it acts once and skips nothing.
    EXPECT_EQ(c.serve.faults[1].fault, Fault::RefuseLogon);
    EXPECT_EQ(c.serve.faults[1].function, "");
    EXPECT_EQ(c.serve.faults[1].times, 1);
    EXPECT_EQ(c.serve.faults[1].skip, 0);
    // fail-before-execute:...:1:2 acts once, after two matching events were let through.
    EXPECT_EQ(c.serve.faults[2].times, 1);
    EXPECT_EQ(c.serve.faults[2].skip, 2);
    EXPECT_EQ(c.serve.replyTimeoutMilliseconds, 250);
    EXPECT_EQ(c.serve.maxSessions, 5);
    EXPECT_EQ(c.serve.greetingTimeoutMilliseconds, 300);

    // Only --repo is given, so every other field must hold its default.
    const CommandLine d = ParseCommandLine({"serve", "--repo", "r.json"});
    ASSERT_EQ(d.action, CommandLine::Action::Serve);
    EXPECT_EQ(d.serve.host, "127.0.0.1");  // loopback unless told otherwise
    EXPECT_EQ(d.serve.port, 3300);
    EXPECT_EQ(d.serve.replyTimeoutMilliseconds, 60000);
    // The default session cap is 200. The greeting timeout below bounds how long idle sockets can
    // hold those places.
    EXPECT_EQ(d.serve.maxSessions, 200);
    // Idle sockets up to the cap must not lock real clients out for long.
    EXPECT_LE(d.serve.greetingTimeoutMilliseconds, 5000);
    // A listen address with an empty host part still binds to loopback, and port 0 is accepted.
    EXPECT_EQ(ParseCommandLine({"serve", "--repo", "r", "--listen", ":0"}).serve.host, "127.0.0.1");
}

TEST(SapsimCli, RefusesBadCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Each error is a fragment that must appear in the message, not the whole text. A missing
    // option value, a listen address without a colon, a port above 65535, an empty entry in
    // --allow, a zero count and a zero --max-sessions are all refused. The last case gives the
    // same folder twice in different spellings, so inbox and outbox are compared as paths, not as
    // text.
    const std::vector<Case> cases{
        {{}, "no command"},
        {{"run"}, "unknown command 'run'"},
        {{"serve"}, "serve needs --repo FILE"},
        {{"serve", "--repo"}, "--repo needs a value"},
        {{"serve", "--repo", "r", "--port", "1"}, "unknown option '--port'"},
        {{"serve", "--repo", "r", "--listen", "3300"}, "--listen takes HOST:PORT"},
        {{"serve", "--repo", "r", "--listen", "h:70000"}, "has no valid port"},
        {{"serve", "--repo", "r", "--listen", "h:x"}, "has no valid port"},
        {{"serve", "--repo", "r", "--allow", "a,,b"}, "empty address"},
        {{"serve", "--repo", "r", "--inbox", "in"}, "--inbox needs --send-to"},
        {{"serve", "--repo", "r", "--poll", "5"}, "--poll takes milliseconds"},
        {{"serve", "--repo", "r", "--release", "46C00"}, "--release takes at most 4"},
        {{"serve", "--repo", "r", "--codepage", "8859"}, "--codepage: '8859' is no SAP code page known here (1100, "},
        {{"serve", "--repo", "r", "--reply-timeout", "1s"}, "--reply-timeout takes milliseconds"},
        {{"serve", "--repo", "r", "--max-sessions", "0"}, "--max-sessions takes a number"},
        {{"serve", "--repo", "r", "--greeting-timeout", "5"}, "--greeting-timeout takes milliseconds"},
        {{"serve", "--repo", "r", "--fault", "explode"}, "--fault: unknown fault"},
        {{"serve", "--repo", "r", "--fault", "drop-reply:RFCPING:0"}, "--fault: '0' is no count"},
        {{"serve", "--repo", "r", "--fault", "drop-reply:RFCPING:1:x"}, "--fault: 'x' is no count of events to let through"},
        {{"serve", "--repo", "r", "--fault", "refuse-logon:RFCPING"}, "refuse-logon acts on logons and takes no module"},
        {{"serve", "--repo", "r", "--inbox", "idocs", "--send-to", "P", "--outbox", "./idocs/"},
         "--inbox and --outbox must be different folders"},
    };
    for (const Case& c : cases) {
        const CommandLine r = ParseCommandLine(c.args);
        EXPECT_EQ(r.action, CommandLine::Action::Error) << c.error;
        // A substring search, so a message can add detail, such as the list of known code pages,
        // without breaking the case.
        EXPECT_NE(r.message.find(c.error), std::string::npos) << r.message;
        // Every error message, whatever its cause, must point the user to the help.
        EXPECT_NE(r.message.find("sapsim --help"), std::string::npos);
    }
    // The four help spellings are taken both as the first word and after serve. After serve they
    // win even though --repo is missing.
    for (const char* help : {"--help", "-h", "-?", "/?"}) {
        EXPECT_EQ(ParseCommandLine({help}).action, CommandLine::Action::Help) << help;
        EXPECT_EQ(ParseCommandLine({"serve", help}).action, CommandLine::Action::Help) << help;
    }
}
