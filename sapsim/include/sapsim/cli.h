#pragma once
// The command line of the sapsim executable.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sapsim/faults.h"

namespace sapsim {

struct ArmedFault {
    Fault fault;
    int times = 1;
    std::string function;  // empty: any module
    int skip = 0;          // matching events let through first
};

struct ServeOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 3300;
    std::string repo;
    std::string inbox;
    std::string outbox;
    std::string log;
    std::string sendTo;                 // program ID that receives the inbox's IDocs
    std::vector<std::string> allow;     // peer addresses allowed to log on or register
    int pollMilliseconds = 1000;
    std::string release;                // overrides the repository's release when set
    std::string codepage = "1100";      // SAP's code page that sapsim plays and tells at logon
    std::vector<ArmedFault> faults;     // armed at the start (tests with real processes)
    std::size_t logLinesInMemory = 0;   // the call log's lines that Server::Log() keeps (tests)
    std::size_t idocsInMemory = 0;      // received IDocs that Server::Received() keeps (tests)
    int maxSessions = 200;              // connections served at once; more are refused
    int replyTimeoutMilliseconds = 60000;  // a registered program's answer to a call
    // A new connection's logon or registration; a real client sends it at once, so idle
    // sockets hold a place of --max-sessions only briefly.
    int greetingTimeoutMilliseconds = 5000;
};

struct CommandLine {
    enum class Action { Serve, Help, Error } action = Action::Error;
    ServeOptions serve;
    std::string message;  // help text or error
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);
const char* HelpText();

}  // namespace sapsim
