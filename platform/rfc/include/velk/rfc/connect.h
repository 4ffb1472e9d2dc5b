#pragma once
// Connect strings and saprfc.ini: where a client connects and a server registers.
// Errors are ConnectError texts that name keys, never the value of PASSWD.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velk::rfc {

class ConnectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// KEY -> VALUE of a blank-separated KEY=VALUE text; keys upper-cased, the last one wins.
std::map<std::string, std::string> ParseKeyValues(std::string_view text);

// Port of a gateway service: "sapgwNN" is 33NN, a number is itself; nullopt otherwise.
std::optional<std::uint16_t> GatewayServicePort(std::string_view service);

// The entry of a destination in saprfc.ini ($RFC_INI, else ./saprfc.ini), keys
// upper-cased; throws ConnectError when the file or the entry is missing.
std::map<std::string, std::string> LookupDestination(std::string_view dest);

struct ClientTarget {
    std::string host;
    std::uint16_t port = 0;
    std::string client, user, password, language, dest;
    int trace = 0;
};

// Reads a client connect string: TYPE=3/A with ASHOST and SYSNR, GWHOST/GWSERV, DEST
// from saprfc.ini (the connect string's own keys win over the entry's).
ClientTarget ResolveClient(std::string_view connect_string);

struct ServerTarget {
    std::string program_id;
    std::string host;
    std::uint16_t port = 0;
    std::string dest;
    int trace = 0;
};

// Reads a registration: "-a PROGID -g HOST -x SERV" (also -aPROGID), or PROGID=/TPNAME=,
// GWHOST=/TPHOST=, GWSERV=, or DEST= of a TYPE=R entry in saprfc.ini.
ServerTarget ResolveServer(std::string_view text);
// The same from a program's argument vector (argv[0] is the program name).
ServerTarget ResolveServerArgv(const std::vector<std::string>& args);

}  // namespace velk::rfc
