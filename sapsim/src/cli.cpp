/*
 * Turns sapsim's command-line arguments into a CommandLine: help, an error message, or serve with
 * its ServeOptions filled in. The first argument picks the command, and the rest are option and
 * value pairs read left to right, each value checked as it is read. Checks that span several
 * options run once all of them are read. Parsing stops at the first problem, whose message carries
 * a pointer to --help. A help flag anywhere after serve wins over the options not yet read.
 */
#include "sapsim/cli.h"

#include <cctype>
#include <charconv>
#include <filesystem>

#include "velk/rfc/codepage.h"

namespace sapsim {

// The ranges and rules stated here (poll and reply timeout 10 to 3600000, greeting timeout up to
// 600000, release of at most 4 characters, refuse-logon without a module, inbox needing send-to)
// are the ones ParseCommandLine enforces, so the two change together.
const char* HelpText() {
    return R"(sapsim plays an SAP system on this machine: a gateway where RFC server programs register,
and an application server where RFC clients log on and call function modules.

Usage:
  sapsim serve --repo FILE [options]
  sapsim --help       (also -h, -? and /?)

Options of serve:
  --repo FILE        the repository (JSON): logons, release, structures, function interfaces,
                     IDoc types and tables. demo/sapsim-repo.json (in the sources) is a
                     complete example; installed, it is share/velk/sapsim-repo.json under
                     the prefix (/usr/local/share/velk/sapsim-repo.json by default).
  --listen HOST:PORT address to listen on (default 127.0.0.1:3300). Clients connect with
                     ASHOST=HOST SYSNR=00 (port 3300 + SYSNR) or GWSERV=PORT; server programs
                     register with -a PROGID -g HOST -x PORT. Port 0 picks a free port;
                     the first output line ("sapsim: serving ... on HOST:PORT") names it.
                     Listening on another address than 127.0.0.1 opens sapsim to the network:
                     passwords travel in clear, so use --allow.
  --allow A[,B...]   only these numeric peer addresses (such as 127.0.0.1) may log on or
                     register (default: anyone who can reach the listen address).
  --outbox DIR       IDocs received by IDOC_INBOUND_ASYNCHRONOUS or INBOUND_IDOC_PROCESS are
                     written here as IDoc flat files (default: kept in memory only).
  --inbox DIR        IDoc flat files put here (by rename; names beginning with '.' are ignored)
                     are sent by transactional RFC to the program of --send-to, each in a call
                     of its own; a folder of flat files moved in is one call with its files'
                     IDocs in name order. Sent files move to DIR/sent, unreadable ones to
                     DIR/failed.
  --send-to PROGID   the registered program that receives the inbox's IDocs.
  --release REL      report this partner release instead of the repository's (for example 31I,
                     to make callers use the 3.x records and modules).
  --codepage CP      the SAP code page of the system played, told to every program that logs
                     on or registers (default 1100, ISO 8859-1, a non-Unicode system; 4110 is
                     UTF-8). Field values in IDocs and calls are in it.
  --poll MS          how often the inbox is looked at, in milliseconds (default 1000).
  --reply-timeout MS how long a registered program may take to answer a call, in milliseconds
                     (default 60000); then the call counts as failed and is tried again under
                     its TID.
  --max-sessions N   connections served at once, clients and registered programs (default
                     200); more are refused until one ends.
  --greeting-timeout MS
                     how long a new connection may take to send its logon or registration, in
                     milliseconds (default 5000); then it is closed and its place is free.
  --fault NAME[:MODULE[:TIMES[:SKIP]]]
                     arms a fault switch for tests, TIMES events (default 1) after SKIP
                     (default 0) unharmed ones, only for calls of MODULE when given:
                     refuse-logon, fail-before-execute, fail-after-execute,
                     drop-reply, close-mid-call, cancel-registration, send-tid-twice,
                     fail-confirm, lose-reply, exit-after-confirm (sapsim ends at once
                     with exit code 3 after confirming an outgoing call, as if killed
                     there), exit-after-sent (the same after an inbox entry moved to
                     sent/, before its TID file is removed). May be given more than once.
  --log FILE         the call log: logons, registrations (program ID and peer address),
                     calls both ways with every value and table row, replies. Passwords
                     are never written. Registering takes no password, as at a gateway
                     without an access list: --allow limits who may.

Example, with the demo repository:
  sapsim serve --repo demo/sapsim-repo.json --listen 127.0.0.1:3300 --log sapsim.log

sapsim stops on SIGINT or SIGTERM. Exit codes: 0 stopped, 1 could not start, 2 bad command line,
3 ended by the fault switch exit-after-confirm or exit-after-sent.
)";
}

namespace {

// Every program of the system takes these for its usage.
bool AsksForHelp(const std::string& a) { return a == "--help" || a == "-h" || a == "-?" || a == "/?"; }

// The whole text must be a decimal number from 0 to 65535. "3300" gives 3300, while "3300x", "-1"
// and "70000" are refused. 0 passes and stands for a free port.
bool ParsePort(const std::string& text, std::uint16_t& port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// The range is inclusive, and the whole text must be the number: with 10 to 3600000, "500" passes
// but "500ms", " 500" and "5" fail.
bool ParseNumber(const std::string& text, int min, int max, int& out) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return false;
    out = value;
    return true;
}

CommandLine Error(std::string message) {
    CommandLine c;
    c.action = CommandLine::Action::Error;
    c.message = std::move(message) + "\nRun 'sapsim --help' for the options.";
    return c;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine c;
    // The command must come first, so "--repo x serve" is an unknown command and not an option.
    if (args.empty()) return Error("no command given");
    if (AsksForHelp(args[0]) || args[0] == "help") {
        c.action = CommandLine::Action::Help;
        c.message = HelpText();
        return c;
    }
    if (args[0] != "serve") return Error("unknown command '" + args[0] + "'");
    ServeOptions& o = c.serve;
    // Every option takes exactly one value from the next argument. Repeating an option overwrites
    // its value, except --allow and --fault, which add to what came before.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (AsksForHelp(a)) {
            c.action = CommandLine::Action::Help;
            c.message = HelpText();
            return c;
        }
        static const char* const withValue[] = {"--repo", "--listen", "--allow", "--outbox",
                                                "--inbox", "--send-to", "--poll", "--log", "--release", "--fault", "--codepage",
                                                "--reply-timeout", "--max-sessions", "--greeting-timeout"};
        bool known = false;
        for (const char* w : withValue) known = known || a == w;
        if (!known) return Error("unknown option '" + a + "'");
        // An empty next argument is refused, but one that looks like an option is taken as the
        // value: "--repo --log" makes "--log" the repository path.
        if (i + 1 >= args.size() || args[i + 1].empty()) return Error(a + " needs a value");
        const std::string& v = args[++i];
        if (a == "--repo") {
            o.repo = v;
        } else if (a == "--listen") {
            const auto colon = v.rfind(':');
            if (colon == std::string::npos) return Error("--listen takes HOST:PORT, not '" + v + "'");
            if (colon > 0) o.host = v.substr(0, colon);
            if (!ParsePort(v.substr(colon + 1), o.port)) return Error("--listen: '" + v + "' has no valid port");
        } else if (a == "--allow") {
            // Comma-separated addresses. An empty item is an error, also one from a leading,
            // doubled or trailing comma: with "a," the loop runs once more with start at the end
            // of the text and finds an empty host.
            std::size_t start = 0;
            while (start <= v.size()) {
                const auto comma = v.find(',', start);
                const std::string host = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (host.empty()) return Error("--allow: empty address in '" + v + "'");
                o.allow.push_back(host);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (a == "--outbox") {
            o.outbox = v;
        } else if (a == "--inbox") {
            o.inbox = v;
        } else if (a == "--send-to") {
            o.sendTo = v;
        } else if (a == "--poll") {
            if (!ParseNumber(v, 10, 3600000, o.pollMilliseconds))
                return Error("--poll takes milliseconds between 10 and 3600000");
        } else if (a == "--reply-timeout") {
            if (!ParseNumber(v, 10, 3600000, o.replyTimeoutMilliseconds))
                return Error("--reply-timeout takes milliseconds between 10 and 3600000");
        } else if (a == "--greeting-timeout") {
            if (!ParseNumber(v, 10, 600000, o.greetingTimeoutMilliseconds))
                return Error("--greeting-timeout takes milliseconds between 10 and 600000");
        } else if (a == "--max-sessions") {
            if (!ParseNumber(v, 1, 100000, o.maxSessions)) return Error("--max-sessions takes a number between 1 and 100000");
        } else if (a == "--log") {
            o.log = v;
        } else if (a == "--fault") {
            // NAME[:MODULE[:TIMES[:SKIP]]]. "fail-confirm:idoc_inbound_asynchronous:2:1" arms that
            // fault for IDOC_INBOUND_ASYNCHRONOUS for two events after one let through. Without
            // TIMES the count stays 1, and an empty MODULE, as in "drop-reply::2", leaves function
            // empty. RefuseLogon is only the start value that FaultFromName replaces.
            ArmedFault armed{Fault::RefuseLogon, 1, ""};
            const auto c1 = v.find(':');
            const auto c2 = c1 == std::string::npos ? std::string::npos : v.find(':', c1 + 1);
            if (!FaultFromName(v.substr(0, c1), armed.fault)) return Error("--fault: unknown fault in '" + v + "'");
            // The module is upper-cased, so it matches however the user wrote it.
            if (c1 != std::string::npos) armed.function = v.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1);
            for (char& ch : armed.function) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (c2 != std::string::npos) {
                const auto c3 = v.find(':', c2 + 1);
                const std::string t = v.substr(c2 + 1, c3 == std::string::npos ? c3 : c3 - c2 - 1);
                auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), armed.times);
                if (ec != std::errc() || end != t.data() + t.size() || armed.times < 1)
                    return Error("--fault: '" + t + "' is no count of events");
                if (c3 != std::string::npos) {
                    // SKIP takes the rest of the text, so a fifth part leaves a colon in it and
                    // fails the number check.
                    const std::string k = v.substr(c3 + 1);
                    auto [kend, kec] = std::from_chars(k.data(), k.data() + k.size(), armed.skip);
                    if (kec != std::errc() || kend != k.data() + k.size() || armed.skip < 0)
                        return Error("--fault: '" + k + "' is no count of events to let through");
                }
            }
            o.faults.push_back(armed);
        } else if (a == "--codepage") {
            // Only a code page for which velk::rfc::IconvCodePage gives a result is accepted, and
            // the message lists the known ones.
            if (velk::rfc::IconvCodePage(v) == nullptr)
                return Error("--codepage: '" + v + "' is no SAP code page known here (" + velk::rfc::KnownCodePages() +
                             ")");
            o.codepage = v;
        } else if (a == "--release") {
            // Length is the only check made here; the text is not matched against any list of
            // releases.
            if (v.size() > 4) return Error("--release takes at most 4 characters, such as 46C");
            o.release = v;
        }
    }
    // These checks need all options, so they run after the loop and the order of options on the
    // command line does not matter.
    if (o.repo.empty()) return Error("serve needs --repo FILE");
    if (!o.inbox.empty() && o.sendTo.empty()) return Error("--inbox needs --send-to PROGID");
    if (!o.inbox.empty() && !o.outbox.empty()) {
        // Received IDocs would otherwise be sent straight out again.
        auto folder = [](const std::string& path, std::error_code& ec) {
            std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
            return p.has_filename() ? p : p.parent_path();
        };
        std::error_code e1, e2;
        const auto in = folder(o.inbox, e1);
        const auto out = folder(o.outbox, e2);
        if (!e1 && !e2 && in == out) return Error("--inbox and --outbox must be different folders");
    }
    // A refuse-logon switch must come without a module, as the usage text says; one given with a
    // module stops the parse.
    for (const ArmedFault& f : o.faults)
        if (f.fault == Fault::RefuseLogon && !f.function.empty())
            return Error("--fault: refuse-logon acts on logons and takes no module");
    c.action = CommandLine::Action::Serve;
    return c;
}

}  // namespace sapsim
