// Client calls of the classic API: RfcCall, RfcReceive and RfcCallReceive.
#include <string>

#include "client.h"
#include "conversation.h"
#include "errors.h"
#include "params.h"

namespace velk::rfc {
namespace {

const char* CommunicationFailure() { return "COMMUNICATION_FAILURE"; }
const char* SystemFailure() { return "SYSTEM_FAILURE"; }

// After a failed wait: 3 with COMMUNICATION_FAILURE (the connection is closed).
RFC_RC CommunicationFailed(char** exception) {
    // Thread-local, so the pointer left in *exception stays valid after return until this thread's
    // next communication failure.
    static thread_local std::string name;
    name = CommunicationFailure();
    if (exception) *exception = name.data();
    return RFC_SYS_EXCEPTION;
}

}  // namespace

// Ok and Exception both fill the tables, but only Ok fills importing and returns RFC_OK. Exception
// keeps the name and returns RFC_EXCEPTION. Any other status aborts, closes the connection and
// returns RFC_SYS_EXCEPTION.
RFC_RC TakeReply(Connection& c, const ReplyView& reply, RFC_PARAMETER* importing, RFC_TABLE* tables, char** exception) {
    static thread_local std::string failure_name;
    switch (reply.status) {
        case Reply::Status::Ok:
        case Reply::Status::Exception: {
            LocalError err;
            if (reply.status == Reply::Status::Ok) {
                // The array ends at a null pointer or a null name. A parameter with no value of
                // its name in the reply keeps what the caller set.
                for (RFC_PARAMETER* p = importing; p && p->name; ++p) {
                    std::string name = EntryName(p->name, p->nlen);
                    const ValueView* v = nullptr;
                    // No break, so a name given twice takes its last value.
                    for (const ValueView& x : reply.values)
                        if (SameName(x.name, name)) v = &x;
                    if (v && !FillValue(*p, v, err)) return Fail(err.group, err.key, err.message);
                }
            }
            // Fill errors return through Fail before the status is acted on.
            if (!FillTables(tables, reply.tables, false, err)) return Fail(err.group, err.key, err.message);
            if (reply.status == Reply::Status::Ok) return RFC_OK;
            // Held on the connection so the pointer in *exception outlives this call; SendCall
            // clears it with the next sent call.
            c.exception = reply.exception;
            if (exception) *exception = c.exception.data();
            // The error key is the name cut to 32 characters; the message carries it whole.
            SetError(RFC_ERROR_APPLICATION_EXCEPTION, c.exception.substr(0, 32),
                     "function module " + c.pending_function + " raised the exception " + c.exception);
            return RFC_EXCEPTION;
        }
        case Reply::Status::SystemFailure:
        default: {
            const std::string key = reply.key.empty() ? "SYSTEM_FAILURE" : std::string(reply.key);
            const std::string text = reply.text.empty() ? "system failure" : std::string(reply.text);
            // The abort goes out before CloseWith records the partner's key and text.
            SendAbortQuietly(c, RFC_ERROR_SYSTEM_FAILURE, "SYSTEM_FAILURE", "closed after a system failure");
            CloseWith(c, RFC_ERROR_SYSTEM_FAILURE, key, text);
            failure_name = SystemFailure();
            if (exception) *exception = failure_name.data();
            return RFC_SYS_EXCEPTION;
        }
    }
}

void ReleaseIfClientClosed(const Connection& c) {
    // Registered handles stay even when closed.
    if (c.closed && !c.registered) RemoveConnection(c.handle);
}

RFC_RC SendCall(Connection& c, const char* function, RFC_PARAMETER* exporting, RFC_TABLE* tables,
                const std::string& tid) {
    // The first failing check decides the error, and nothing is encoded or sent before all of them
    // pass.
    if (c.closed) return Fail(RFC_ERROR_COMMUNICATION, "RFC_ERROR_CLOSED", "the connection is closed");
    if (c.pending) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "the answer of the previous call has not been received");
    if (c.registered && c.serving.empty())
        return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "a registered handle can call its partner only while it serves a call");
    if (!function) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "no function name");
    const std::string name = EntryName(function, 0);
    if (!IsValidName(name))
        return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "function name '" + name.substr(0, 40) + "' is not 1 to 30 characters");
    // Written straight from the caller's buffers; wide rows go to the socket from where they are.
    Gather& payload = EmptyOutbox(c);
    Writer w(payload.Bytes());
    EncodeCallHead(w, c.next_seq, name, tid);
    LocalError err;
    if (!EncodeParameters(payload, exporting, tables, true, err)) return Fail(err.group, err.key, err.message);
    EncodeAttributes(w, c.own);
    // Checked after encoding but before sending, so an oversized call sends nothing and leaves no
    // call pending.
    if (payload.Size() > kMaxFrame)
        return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM",
                    "the call of " + name + " is " + std::to_string(payload.Size()) +
                        " bytes long, above the limit of a frame (64 MiB)");
    if (!SendFrame(c, Kind::Call, payload)) return RFC_FAILURE;
    c.exception.clear();
    // With next_seq 5 the call gets 5, next_seq becomes 6, and RfcReceive waits for the reply
    // numbered 5.
    c.pending = c.next_seq++;
    c.pending_function = name;
    return RFC_OK;
}

}  // namespace velk::rfc

using namespace velk::rfc;

extern "C" {

RFC_RC RfcCall(RFC_HANDLE handle, const char* function, RFC_PARAMETER* exporting, RFC_TABLE* tables) {
    auto c = Lookup(handle, "RfcCall");
    if (!c) return RFC_FAILURE;
    RFC_RC rc = SendCall(*c, function, exporting, tables, "");
    // Removes the handle only if its connection is closed and it is not registered.
    ReleaseIfClientClosed(*c);
    return rc;
}

RFC_RC RfcReceive(RFC_HANDLE handle, RFC_PARAMETER* importing, RFC_TABLE* tables, char** exception) {
    auto c = Lookup(handle, "RfcReceive");
    if (!c) return RFC_FAILURE;
    if (!c->pending) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcReceive: no call is waiting for its answer");
    ReplyView reply;
    Wait w = AwaitReply(*c, *c->pending, reply);
    // Cleared before the reply is taken, so whatever the outcome no call stays pending and a new
    // RfcCall is accepted.
    c->pending.reset();
    // Any wait result but a reply is a communication failure.
    RFC_RC rc = w == Wait::Reply ? TakeReply(*c, reply, importing, tables, exception) : CommunicationFailed(exception);
    ReleaseIfClientClosed(*c);
    return rc;
}

RFC_RC RfcCallReceive(RFC_HANDLE handle, const char* function, RFC_PARAMETER* exporting, RFC_PARAMETER* importing,
                      RFC_TABLE* tables, char** exception) {
    // The same tables go out with the call and take the reply's tables; a failed send returns its
    // code without waiting.
    RFC_RC rc = RfcCall(handle, function, exporting, tables);
    if (rc != RFC_OK) return rc;
    return RfcReceive(handle, importing, tables, exception);
}

}  // extern "C"
