// The server side of the classic API: listening, dispatching one request, and what a served
// function calls to read and answer its call.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "conversation.h"
#include "errors.h"
#include "installed.h"
#include "params.h"
#include "serve.h"
#include "velk/rfc/timeouts.h"

namespace velk::rfc {
namespace {

// Gives the hook a zero-terminated copy of the TID in an RFC_TID buffer, and a null hook does
// nothing. The memcpy reads exactly RFC_TID_LEN bytes, so tid must hold at least that many
// characters; ServeCall calls it only for a non-empty TID.
void RunHook(void (*hook)(RFC_TID), const std::string& tid) {
    if (!hook) return;
    RFC_TID buf;
    std::memcpy(buf, tid.data(), RFC_TID_LEN);
    buf[RFC_TID_LEN] = '\0';
    hook(buf);
}

// Called only from catch blocks that rethrow afterwards, so the rollback runs before the exception
// leaves ServeCall.
void RollbackQuietly(const Hooks& hooks, const std::string& tid) {
    try {
        RunHook(hooks.rollback, tid);
    } catch (...) {
        // The first exception is the one that travels.
    }
}

// Sends an answer that the library gives itself (small, and always valid).
bool SendReply(Connection& c, Reply reply, std::uint32_t seq) {
    // The seq of the request being answered lets the partner match this reply to its call. A false
    // result means the frame did not go out, which the callers that return it turn into
    // RFC_CLOSED.
    reply.seq = seq;
    return SendFrame(c, Kind::Reply, Encode(reply));
}

// Encodes the answer of a served function: head, values and tables in the memory of the
// connection's last payload. An answer that no frame can carry is refused to the function,
// which then has not answered: the partner gets SYSTEM_FAILURE and a transaction is rolled
// back, not committed.
RFC_RC Answer(Connection& c, ServedCall& s, Reply::Status status, std::string_view exception, RFC_PARAMETER* values,
              RFC_TABLE* tables, std::string_view key = {}, std::string_view text = {}) {
    // The reply takes over c.outbox's memory, so successive answers reuse one allocation, and
    // GiveBack in ServeCall hands it back. Nothing is sent here, because ServeCall must commit a
    // TID before the answer leaves.
    PreparedReply r{status, std::move(c.outbox)};
    r.payload.Clear();
    Writer w(r.payload.Bytes());
    EncodeReplyHead(w, s.call.seq, status, exception, key, text);
    LocalError err;
    // Rows copied: the function may free its tables before the answer leaves.
    if (!EncodeParameters(r.payload, values, tables, false, err)) return Fail(err.group, err.key, err.message);
    // The size is known only after encoding. When it is too large, s.reply stays unset, so
    // ServeCall sends SYSTEM_FAILURE as for a function that never answered.
    if (r.payload.Size() > kMaxFrame)
        return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM",
                    "the answer of " + std::string(s.call.function) + " is " + std::to_string(r.payload.Size()) +
                        " bytes long, above the limit of a frame (64 MiB)");
    // Setting s.reply marks the call answered, and every later RfcSendData or raise on it is
    // refused.
    s.reply = std::move(r);
    return RFC_OK;
}

// Returns the call that ServeCall pushed last, which is the innermost one when calls nest. It
// returns null with an error set when the handle is used outside a served function.
ServedCall* Serving(Connection& c, const char* function) {
    if (c.serving.empty()) {
        SetError(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", std::string(function) + ": no call is being served on this handle");
        return nullptr;
    }
    return c.serving.back();
}

}  // namespace

// Decodes the call, runs the TID check hook, finds and runs the installed function, commits or
// rolls back, then sends the answer that the function left in served.reply. The views in
// served.call point into served.payload, which must stay in place until the call's last use.
RFC_RC ServeCall(Connection& c, Buffer frame) {
    ServedCall served;
    served.payload = std::move(frame);
    // The frame's memory serves the connection's next frame again.
    struct GiveBack {
        Connection& c;
        ServedCall& served;
        // Runs on every exit, exceptions included, and keeps the larger buffer of each pair, so
        // the connection holds on to its biggest recent inbound and outbound memory.
        ~GiveBack() {
            if (served.payload.Capacity() > c.inbox.Capacity()) c.inbox = std::move(served.payload);
            if (served.reply && served.reply->payload.Capacity() > c.outbox.Capacity())
                c.outbox = std::move(served.reply->payload);
        }
    } give_back{c, served};
    // A malformed payload throws ProtocolError here, before any reply is sent or any state is
    // pushed; RfcDispatch then aborts the connection.
    served.call = DecodeCallView(served.payload.View());
    const std::string tid(served.call.tid);
    const std::string function_name(served.call.function);
    const std::uint32_t seq = served.call.seq;
    // Read once by value, so the check, commit and rollback of this call all use the same hooks.
    const Hooks hooks = CurrentHooks();
    if (c.registered) c.last_caller = served.call.caller;

    // The check hook decides whether the function runs. A positive result answers OK without
    // running it, a negative one refuses with SYSTEM_FAILURE, and zero goes on to run the
    // function.
    if (!tid.empty() && hooks.check) {
        int check = 0;
        try {
            RFC_TID buf;
            std::memcpy(buf, tid.data(), RFC_TID_LEN);
            buf[RFC_TID_LEN] = '\0';
            check = hooks.check(buf);
        } catch (...) {
            // The partner gets an answer before the hook's exception leaves, so it is not left
            // waiting for one.
            SendReply(c, Reply::SystemFailure("SYSTEM_FAILURE", "the check of transaction " + tid + " failed"), seq);
            throw;
        }
        if (check > 0) return SendReply(c, Reply::Ok(), seq) ? RFC_OK : RFC_CLOSED;
        if (check < 0)
            return SendReply(c, Reply::SystemFailure("SYSTEM_FAILURE", "transaction " + tid + " was refused by the server"), seq)
                       ? RFC_OK
                       : RFC_CLOSED;
    }

    RFC_ONCALL function = FindFunction(function_name);
    // A missing function whose name is RFCPING after UpperName is answered OK. Any other unknown
    // name gets CALL_FUNCTION_NOT_FOUND, and no hook runs.
    if (!function) {
        Reply r = UpperName(function_name) == "RFCPING"
                      ? Reply::Ok()
                      : Reply::SystemFailure("CALL_FUNCTION_NOT_FOUND", "function module " + function_name + " is not available");
        return SendReply(c, r, seq) ? RFC_OK : RFC_CLOSED;
    }

    c.serving.push_back(&served);
    // A call that arrives while our own call waits may call the partner itself: its call
    // and answer come and go inside ours, which waits on afterwards.
    struct Pop {
        Connection& c;
        std::optional<std::uint32_t> pending;
        std::string pending_function;
        // Restores the outer level's pending call, which the constructor took away with
        // std::exchange so that a nested call starts with none. When the connection has closed
        // meanwhile, the state is left as the close left it.
        ~Pop() {
            c.serving.pop_back();
            if (!c.closed) {
                c.pending = pending;
                c.pending_function = std::move(pending_function);
            }
        }
    } pop{c, std::exchange(c.pending, std::nullopt), std::move(c.pending_function)};

    // A throwing function still gets SYSTEM_FAILURE sent while the connection is open, and its TID
    // is rolled back before the exception leaves.
    try {
        function(c.handle);
    } catch (...) {
        if (!c.closed) SendReply(c, Reply::SystemFailure("SYSTEM_FAILURE", "the served function " + function_name + " failed"), seq);
        if (!tid.empty()) RollbackQuietly(hooks, tid);
        throw;
    }
    // When the connection closed during the function, nothing more is sent and neither commit nor
    // rollback runs.
    if (c.closed) return RFC_CLOSED;

    if (!served.reply) {
        // Answer first, then roll back; an exception of the rollback hook passes on.
        bool sent = SendReply(c, Reply::SystemFailure("SYSTEM_FAILURE", "function " + function_name + " returned without an answer"), seq);
        if (!tid.empty()) RunHook(hooks.rollback, tid);
        return sent ? RFC_OK : RFC_CLOSED;
    }
    if (!tid.empty() && served.reply->status == Reply::Status::Ok) {
        // Committed before the OK leaves, so an OK always means done.
        try {
            RunHook(hooks.commit, tid);
        } catch (...) {
            SendReply(c, Reply::SystemFailure("SYSTEM_FAILURE", "the commit of transaction " + tid + " failed"), seq);
            RollbackQuietly(hooks, tid);
            throw;
        }
    }
    const bool raised = served.reply->status != Reply::Status::Ok;
    bool sent = SendFrame(c, Kind::Reply, served.reply->payload);
    // The rollback comes after the send, so a throwing rollback hook cannot hold back the answer.
    if (!tid.empty() && raised) RunHook(hooks.rollback, tid);
    return sent ? RFC_OK : RFC_CLOSED;
}

// Runs the confirm hook for the TID and answers OK. When the hook throws, SYSTEM_FAILURE is sent
// first and the exception passes on.
RFC_RC ServeConfirm(Connection& c, const TConfirm& confirm) {
    const Hooks hooks = CurrentHooks();
    try {
        RunHook(hooks.confirm, confirm.tid);
    } catch (...) {
        SendReply(c, Reply::SystemFailure("SYSTEM_FAILURE", "the confirmation of " + confirm.tid + " failed"), confirm.seq);
        throw;
    }
    return SendReply(c, Reply::Ok(), confirm.seq) ? RFC_OK : RFC_CLOSED;
}

}  // namespace velk::rfc

using namespace velk::rfc;

extern "C" {

// Waits up to listen_ms for a request without reading it. It returns RFC_RETRY when no whole
// header has arrived, RFC_OK when one is ready for RfcDispatch, and RFC_CLOSED when the connection
// has ended or the partner said goodbye.
RFC_RC RfcListen(RFC_HANDLE handle) {
    auto c = Lookup(handle, "RfcListen");
    if (!c) return RFC_FAILURE;
    c->user = std::this_thread::get_id();
    // A closed connection reports the reason for its close again, so every later call sees the
    // same error.
    if (c->closed) {
        SetError(c->close_reason.group, c->close_reason.key, c->close_reason.message);
        return RFC_CLOSED;
    }
    const Timeouts timeouts = CurrentTimeouts();
    // A request is a whole header: a part of one wakes nobody, and one that stays a part
    // beyond the frame limit is a stalled partner.
    if (!c->channel.WaitHeader(timeouts.listen_ms)) {
        // Example with frame_ms 1000: a partial header seen at 0 ms starts the clock, a retry at
        // 400 ms keeps it running, and one at 1000 ms or later closes. A wait that finds nothing
        // pending resets the clock.
        const auto now = std::chrono::steady_clock::now();
        if (c->channel.Pending() == 0) {
            c->partial_header_since.reset();
        } else if (!c->partial_header_since) {
            c->partial_header_since = now;
        } else if (now - *c->partial_header_since >= std::chrono::milliseconds(timeouts.frame_ms)) {
            CloseWith(*c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", "no complete frame from the partner in time");
            return RFC_CLOSED;
        }
        return RFC_RETRY;
    }
    c->partial_header_since.reset();
    if (c->channel.PeerClosed()) {
        CloseWith(*c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", "connection closed by the partner");
        return RFC_CLOSED;
    }
    // Only the gateway's short goodbyes are read here; a call (perhaps still arriving, and
    // up to 64 MiB) is left to RfcDispatch.
    Kind kind;
    std::uint32_t length = 0;
    if (!c->channel.PeekHeader(kind, length) || (kind != Kind::Cancel && kind != Kind::Abort)) return RFC_OK;
    try {
        // Reads the goodbye and closes with the partner's reason. A bad or lost frame closes with
        // a protocol or communication error instead, and every path returns RFC_CLOSED.
        const Kind goodbye = NextFrame(*c);
        CloseByPartner(*c, goodbye, c->inbox.View());
    } catch (const ProtocolError& e) {
        SendAbortQuietly(*c, RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", e.what());
        CloseWith(*c, RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", std::string("protocol error: ") + e.what());
    } catch (const ConnectionClosed& e) {
        CloseWith(*c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", e.what());
    }
    return RFC_CLOSED;
}

// Reads one frame and serves it. A CALL hands c->inbox to ServeCall, a TID confirmation goes to
// ServeConfirm, and Cancel or Abort closes the connection. A protocol error aborts the connection
// with RFC_FAILURE. Exceptions from served functions and hooks pass through.
RFC_RC RfcDispatch(RFC_HANDLE handle) {
    auto c = Lookup(handle, "RfcDispatch");
    if (!c) return RFC_FAILURE;
    c->user = std::this_thread::get_id();
    if (c->closed) {
        SetError(c->close_reason.group, c->close_reason.key, c->close_reason.message);
        return RFC_CLOSED;
    }
    try {
        const Kind kind = NextFrame(*c);
        switch (kind) {
            case Kind::Call:
                return ServeCall(*c, std::move(c->inbox));
            case Kind::TConfirm:
                return ServeConfirm(*c, DecodeTConfirm(c->inbox.View()));
            case Kind::Cancel:
            case Kind::Abort:
                CloseByPartner(*c, kind, c->inbox.View());
                return RFC_CLOSED;
            default:
                throw ProtocolError("unexpected frame for a server");
        }
    } catch (const ProtocolError& e) {
        SendAbortQuietly(*c, RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", e.what());
        CloseWith(*c, RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", std::string("protocol error: ") + e.what());
        return RFC_FAILURE;
    } catch (const ConnectionClosed& e) {
        CloseWith(*c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", e.what());
        return RFC_CLOSED;
    }
}

RFC_RC RfcGetName(RFC_HANDLE handle, char* name) {
    auto c = Lookup(handle, "RfcGetName");
    if (!c) return RFC_FAILURE;
    ServedCall* s = Serving(*c, "RfcGetName");
    if (!s) return RFC_FAILURE;
    if (!name) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcGetName: no buffer");
    // Names longer than RFC_NAME_MAX are cut, and name must hold RFC_NAME_MAX + 1 bytes for the
    // terminating zero.
    std::size_t n = std::min<std::size_t>(s->call.function.size(), RFC_NAME_MAX);
    std::memcpy(name, s->call.function.data(), n);
    name[n] = '\0';
    return RFC_OK;
}

RFC_RC RfcGetData(RFC_HANDLE handle, RFC_PARAMETER* importing, RFC_TABLE* tables) {
    auto c = Lookup(handle, "RfcGetData");
    if (!c) return RFC_FAILURE;
    ServedCall* s = Serving(*c, "RfcGetData");
    if (!s) return RFC_FAILURE;
    LocalError err;
    // importing ends at the first entry with a null name, and a null list reads no values.
    for (RFC_PARAMETER* p = importing; p && p->name; ++p) {
        // A value not sent gets the initial value.
        if (!FillValue(*p, s->call.FindValue(EntryName(p->name, p->nlen)), err)) return Fail(err.group, err.key, err.message);
    }
    if (!FillTables(tables, s->call.tables, true, err)) return Fail(err.group, err.key, err.message);
    return RFC_OK;
}

RFC_RC RfcSendData(RFC_HANDLE handle, RFC_PARAMETER* exporting, RFC_TABLE* tables) {
    auto c = Lookup(handle, "RfcSendData");
    if (!c) return RFC_FAILURE;
    ServedCall* s = Serving(*c, "RfcSendData");
    if (!s) return RFC_FAILURE;
    // A call takes one answer: RfcSendData, RfcRaise, RfcRaiseTables and RfcRaiseSystemFailure all
    // set s->reply through Answer, and all of them refuse once it is set.
    if (s->reply) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcSendData: the call has been answered already");
    return Answer(*c, *s, Reply::Status::Ok, {}, exporting, tables);
}

RFC_RC RfcRaiseTables(RFC_HANDLE handle, const char* exception, RFC_TABLE* tables) {
    auto c = Lookup(handle, "RfcRaise");
    if (!c) return RFC_FAILURE;
    ServedCall* s = Serving(*c, "RfcRaise");
    if (!s) return RFC_FAILURE;
    if (s->reply) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcRaise: the call has been answered already");
    // A null exception becomes an empty name, which IsValidName refuses.
    std::string name = exception ? EntryName(exception, 0) : std::string();
    if (!IsValidName(name))
        return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcRaise: the exception name is not 1 to 30 characters");
    return Answer(*c, *s, Reply::Status::Exception, name, nullptr, tables);
}

RFC_RC RfcRaise(RFC_HANDLE handle, const char* exception) { return RfcRaiseTables(handle, exception, nullptr); }

RFC_RC RfcRaiseSystemFailure(RFC_HANDLE handle, const char* text) {
    auto c = Lookup(handle, "RfcRaiseSystemFailure");
    if (!c) return RFC_FAILURE;
    ServedCall* s = Serving(*c, "RfcRaiseSystemFailure");
    if (!s) return RFC_FAILURE;
    if (s->reply)
        return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcRaiseSystemFailure: the call has been answered already");
    // The key is always SYSTEM_FAILURE, and a null text is sent as empty; EncodeReplyHead cuts
    // both to their limits.
    return Answer(*c, *s, Reply::Status::SystemFailure, {}, nullptr, nullptr, "SYSTEM_FAILURE", text ? text : "");
}

// Matches the table name with SameName, which ignores trailing blanks and case. It returns 0 when
// no call is being served, no name is given, or no such table exists.
unsigned RfcReceivedTableWidth(RFC_HANDLE handle, const char* name) {
    auto c = Lookup(handle, "RfcReceivedTableWidth");
    if (!c) return 0;
    ServedCall* s = Serving(*c, "RfcReceivedTableWidth");
    if (!s || !name) return 0;
    const std::string wanted = EntryName(name, 0);
    for (const TableView& t : s->call.tables)
        if (SameName(t.name, wanted)) return t.width;
    return 0;
}

}  // extern "C"
