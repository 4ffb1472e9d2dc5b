#pragma once
// One open connection behind an RFC_HANDLE, and the table of handles.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rfcapi.h"
#include "velk/rfc/channel.h"
#include "velk/rfc/messages.h"

namespace velk::rfc {

// The answer of a served function, encoded when it is given (by RfcSendData, RfcRaise or
// RfcRaiseTables): the function's tables may be gone by the time it leaves.
struct PreparedReply {
    Reply::Status status = Reply::Status::Ok;
    Gather payload;  // rows copied, nothing spliced
};

// A call this side is serving (innermost last in Connection::serving).
struct ServedCall {
    Buffer payload;  // the CALL frame as received; call views into it
    CallView call;
    std::optional<PreparedReply> reply;
};

struct Connection {
    RFC_HANDLE handle = RFC_HANDLE_NULL;
    bool registered = false;  // a server registration, else a client logon
    std::string gateway;      // registered: host:port of the gateway
    // The thread that registered or served last; only it reads closed when a registration
    // replaces this one.
    std::atomic<std::thread::id> user{std::this_thread::get_id()};
    Channel channel;
    Attributes own;
    Attributes system;       // what the gateway told at logon or registration
    Attributes last_caller;  // registered: attributes of the call served last
    std::string dest;
    int trace = 0;
    std::string codepage;

    // Since when RfcListen has seen a part of a header and no more.
    std::optional<std::chrono::steady_clock::time_point> partial_header_since;

    bool closed = false;                     // no more traffic; the handle waits for RfcClose
    RFC_ERROR_INFO_EX close_reason{};        // reported again by RfcListen/RfcDispatch

    // Kept from frame to frame, so a call of many rows does not take fresh memory each time.
    Buffer inbox;         // the frame received last
    Gather outbox;        // the payload sent last

    std::uint32_t next_seq = 1;
    std::optional<std::uint32_t> pending;    // our call waiting for its reply
    std::string pending_function;
    std::string exception;                   // valid until the next call
    std::vector<ServedCall*> serving;
};

// Registers a connection under a new handle (round-robin below 10001); NULL when full.
RFC_HANDLE AddConnection(std::shared_ptr<Connection> c);
std::shared_ptr<Connection> FindConnection(RFC_HANDLE h);
void RemoveConnection(RFC_HANDLE h);
// Releases the closed registrations of this program at this gateway that the calling thread
// used: a thread that registers again after its connection failed replaces them.
void RemoveReplacedRegistrations(const std::string& program_id, const std::string& gateway);
// The connection of a handle; NULL with the last error set when the handle is unknown.
std::shared_ptr<Connection> Lookup(RFC_HANDLE h, const char* function);

}  // namespace velk::rfc
