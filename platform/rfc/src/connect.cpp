/*
 * Turns connect strings, saprfc.ini destinations and program arguments into the host, port and
 * logon fields of a client or of a registered server. Text is split on whitespace into KEY=VALUE
 * items whose keys are upper-cased. A DEST= key pulls that destination's entry from the file named
 * by RFC_INI, or from saprfc.ini, and the text's own keys override it. ResolveClient checks the
 * keys and derives the gateway port from GWSERV= or SYSNR=. Server text in KEY=VALUE form is
 * rewritten into -a, -g, -x, -D and -t options, so that form, option text and a program's argv all
 * go through one option reader. The resolve functions report bad input by throwing ConnectError.
 */
#include "velk/rfc/connect.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "velk/rfc/frame.h"

namespace velk::rfc {
namespace {

std::string Upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

std::string Trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// Splits on runs of whitespace, so no value can hold a space; blank text gives no tokens.
std::vector<std::string> Tokens(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

std::string Get(const std::map<std::string, std::string>& kv, const char* key) {
    auto it = kv.find(key);
    return it == kv.end() ? std::string() : it->second;
}

int Number(const std::string& key, const std::string& value) {
    // At most nine digits keeps std::stoi inside int, so it cannot throw; signs and spaces fail
    // the digit check.
    if (value.empty() || value.size() > 9) throw ConnectError(key + " must be a number");
    for (char c : value)
        if (!std::isdigit(static_cast<unsigned char>(c))) throw ConnectError(key + " must be a number");
    return std::stoi(value);
}

void RefuseUnsupported(const std::map<std::string, std::string>& kv) {
    // A refused key with an empty value passes, as does SNC_MODE=0.
    for (const char* key : {"MSHOST", "MSSERV", "GROUP", "R3NAME", "SAPROUTER", "SNC_MODE", "SNC_PARTNERNAME"}) {
        auto it = kv.find(key);
        if (it == kv.end() || it->second.empty()) continue;
        if (std::string(key) == "SNC_MODE" && it->second == "0") continue;
        throw ConnectError(std::string(key) + "= is not supported (message servers, logon groups, routers and SNC)");
    }
    auto host = kv.find("ASHOST");
    if (host != kv.end() && host->second.rfind("/H/", 0) == 0)
        throw ConnectError("SAP router strings (/H/...) in ASHOST= are not supported");
}

std::uint16_t PortOf(const std::string& gwserv) {
    auto port = GatewayServicePort(gwserv);
    if (!port) throw ConnectError("GWSERV=" + gwserv + " is neither sapgwNN nor a port number");
    return *port;
}

std::map<std::string, std::string> WithDestination(std::map<std::string, std::string> kv) {
    std::string dest = Get(kv, "DEST");
    if (dest.empty()) return kv;
    std::map<std::string, std::string> merged = LookupDestination(dest);
    // The connect string overrides the file: DEST=X ASHOST=h connects to h whatever X names.
    for (auto& [k, v] : kv) merged[k] = v;  // the connect string's own keys win
    return merged;
}

}  // namespace

std::map<std::string, std::string> ParseKeyValues(std::string_view text) {
    std::map<std::string, std::string> kv;
    int n = 0;
    for (const std::string& token : Tokens(text)) {
        ++n;
        auto eq = token.find('=');
        // '=v' and 'k' are refused, 'k=' gives an empty value, a repeated key keeps its last
        // value, and a value may hold '='.
        if (eq == std::string::npos || eq == 0)
            throw ConnectError("item " + std::to_string(n) + " of the connect string is not KEY=VALUE");
        kv[Upper(token.substr(0, eq))] = token.substr(eq + 1);
    }
    return kv;
}

std::optional<std::uint16_t> GatewayServicePort(std::string_view service) {
    std::string s = Upper(service);
    // sapgwNN in any case gives 3300 + NN, so sapgw07 gives 3307. Anything else must be one to
    // five digits within 1..65535.
    if (s.size() == 7 && s.rfind("SAPGW", 0) == 0 && std::isdigit(static_cast<unsigned char>(s[5])) &&
        std::isdigit(static_cast<unsigned char>(s[6])))
        return static_cast<std::uint16_t>(3300 + (s[5] - '0') * 10 + (s[6] - '0'));
    if (s.empty() || s.size() > 5) return std::nullopt;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    int port = std::stoi(s);
    if (port < 1 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::map<std::string, std::string> LookupDestination(std::string_view dest) {
    const char* env = std::getenv("RFC_INI");
    // An unset or empty RFC_INI means saprfc.ini, opened relative to the working directory.
    std::string path = env && *env ? env : "saprfc.ini";
    std::ifstream in(path);
    if (!in) throw ConnectError("DEST=" + std::string(dest) + ": cannot read " + path);
    std::map<std::string, std::string> entry;
    bool in_entry = false, found = false;
    std::string line;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        // Blank lines, lines starting with * or #, and lines without '=' are skipped.
        if (t.empty() || t[0] == '*' || t[0] == '#') continue;
        auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = Upper(Trim(t.substr(0, eq)));
        std::string value = Trim(t.substr(eq + 1));
        // A DEST= line opens an entry, matched without regard to case. The DEST= line after the
        // wanted entry ends the scan, so only the first match counts.
        if (key == "DEST") {
            if (found) break;
            in_entry = Upper(value) == Upper(dest);
            found = in_entry;
            continue;
        }
        // Keys before the first DEST= line and in other entries are ignored.
        if (in_entry) entry[key] = value;
    }
    if (!found) throw ConnectError("DEST=" + std::string(dest) + " is not in " + path);
    return entry;
}

ClientTarget ResolveClient(std::string_view connect_string) {
    std::map<std::string, std::string> kv = WithDestination(ParseKeyValues(connect_string));
    RefuseUnsupported(kv);
    ClientTarget t;
    std::string type = Upper(Get(kv, "TYPE"));
    if (type.empty()) type.push_back('3');
    if (type != "3" && type != "A")
        throw ConnectError("TYPE=" + type + " is not supported for a client connection (use TYPE=3 or TYPE=A)");
    std::string ashost = Get(kv, "ASHOST");
    std::string gwhost = Get(kv, "GWHOST");
    std::string gwserv = Get(kv, "GWSERV");
    std::string sysnr = Get(kv, "SYSNR");
    t.host = gwhost.empty() ? ashost : gwhost;
    if (t.host.empty()) throw ConnectError("ASHOST= (or GWHOST=) is missing");
    // GWSERV wins over SYSNR; with neither, SYSNR 00 gives port 3300.
    if (!gwserv.empty()) {
        t.port = PortOf(gwserv);
    } else {
        if (sysnr.empty()) sysnr = "00";
        int n = Number("SYSNR", sysnr);
        // SYSNR=7 gives 3307; SYSNR=007 is refused for its length.
        if (sysnr.size() > 2 || n > 99) throw ConnectError("SYSNR= must be two digits");
        t.port = static_cast<std::uint16_t>(3300 + n);
    }
    t.client = Get(kv, "CLIENT");
    t.user = Get(kv, "USER");
    t.password = Get(kv, "PASSWD");
    t.language = Get(kv, "LANG");
    t.dest = Get(kv, "DEST");
    std::string trace = Get(kv, "TRACE");
    // Any digits are kept, so TRACE=2 stays 2, whereas a server target holds only 0 or 1.
    t.trace = trace.empty() ? 0 : Number("TRACE", trace);
    return t;
}

namespace {

// A program's own argument vector may carry options of the program itself: those are
// skipped (lenient); a registration text must hold nothing else.
ServerTarget FromOptions(const std::vector<std::string>& args, bool lenient = false) {
    std::map<std::string, std::string> kv;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Only -a, -g, -x, -D and -t count. In lenient mode other arguments, and the values after
        // them, are skipped.
        const bool ours = a.size() >= 2 && a[0] == '-' && std::string("agxDt").find(a[1]) != std::string::npos;
        if (lenient && !ours) continue;
        if (a.size() < 2 || a[0] != '-') throw ConnectError("unexpected argument " + std::to_string(i + 1));
        char opt = a[1];
        if (opt == 't') {
            kv["TRACE"].assign(1, '1');
            continue;
        }
        std::string value;
        // A value is attached (-aPROG) or is the next argument, unless that starts with '-'; -t
        // takes none.
        if (a.size() > 2) {
            value = a.substr(2);
        } else if (i + 1 < args.size() && args[i + 1].rfind('-', 0) != 0) {
            value = args[++i];
        } else {
            throw ConnectError(std::string("option -") + opt + " has no value");
        }
        switch (opt) {
            case 'a': kv["PROGID"] = value; break;
            case 'g': kv["GWHOST"] = value; break;
            case 'x': kv["GWSERV"] = value; break;
            case 'D': kv["DEST"] = value; break;
            default: throw ConnectError(std::string("option -") + opt + " is not supported for a registration");
        }
    }
    ServerTarget t;
    // Merged after parsing, so given options override the -D entry in the file.
    kv = WithDestination(kv);
    std::string type = Upper(Get(kv, "TYPE"));
    // TYPE can come only from the file; an entry without it is accepted.
    if (!type.empty() && type != "R") throw ConnectError("DEST=" + Get(kv, "DEST") + " is not a TYPE=R entry");
    // PROGID wins over TPNAME and GWHOST over TPHOST.
    t.program_id = Get(kv, "PROGID");
    if (t.program_id.empty()) t.program_id = Get(kv, "TPNAME");
    t.host = Get(kv, "GWHOST");
    if (t.host.empty()) t.host = Get(kv, "TPHOST");
    std::string gwserv = Get(kv, "GWSERV");
    if (t.program_id.empty()) throw ConnectError("the program ID (-a or PROGID=) is missing");
    if (!IsValidProgramId(t.program_id)) throw ConnectError("the program ID is not 1 to 64 printable characters");
    if (t.host.empty()) throw ConnectError("the gateway host (-g or GWHOST=) is missing");
    if (gwserv.empty()) throw ConnectError("the gateway service (-x or GWSERV=) is missing");
    t.port = PortOf(gwserv);
    t.dest = Get(kv, "DEST");
    // Any non-empty TRACE turns trace on.
    t.trace = Get(kv, "TRACE").empty() ? 0 : 1;
    return t;
}

}  // namespace

ServerTarget ResolveServer(std::string_view text) {
    std::vector<std::string> tokens = Tokens(text);
    // A first token such as -x selects strict option parsing; anything else is read as KEY=VALUE
    // and rewritten into options.
    if (!tokens.empty() && tokens[0].size() >= 2 && tokens[0][0] == '-') return FromOptions(tokens);
    std::map<std::string, std::string> kv = ParseKeyValues(text);
    RefuseUnsupported(kv);
    std::vector<std::string> args;
    // PROGID comes second and overwrites, so it wins over TPNAME; GWHOST is tried before TPHOST.
    for (const char* key : {"TPNAME", "PROGID"})
        if (!Get(kv, key).empty()) args = {"-a", Get(kv, key)};
    for (const char* key : {"GWHOST", "TPHOST"})
        if (!Get(kv, key).empty()) {
            args.push_back("-g");
            args.push_back(Get(kv, key));
            break;
        }
    if (!Get(kv, "GWSERV").empty()) {
        args.push_back("-x");
        args.push_back(Get(kv, "GWSERV"));
    }
    if (!Get(kv, "DEST").empty()) {
        args.push_back("-D");
        args.push_back(Get(kv, "DEST"));
    }
    // TRACE=0 adds no -t.
    if (!Get(kv, "TRACE").empty() && Get(kv, "TRACE") != "0") args.push_back("-t");
    return FromOptions(args);
}

ServerTarget ResolveServerArgv(const std::vector<std::string>& args) {
    // Drops the first element, the program's name; an empty vector stays empty, and unknown
    // options are skipped.
    return FromOptions(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()), true);
}

}  // namespace velk::rfc
