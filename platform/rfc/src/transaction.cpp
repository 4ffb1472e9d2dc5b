// Transactional RFC on the client side: TIDs, the call under a TID and its confirmation.
#include <cstring>
#include <string>

#include "client.h"
#include "conversation.h"
#include "errors.h"
#include "velk/rfc/tid.h"


using namespace velk::rfc;

extern "C" {

// Fills the caller's RFC_TID buffer with a fresh TID from NewTid and a terminating zero. Nothing
// is sent, yet a closed connection is refused.
RFC_RC RfcCreateTransID(RFC_HANDLE handle, RFC_TID tid) {
    auto c = Lookup(handle, "RfcCreateTransID");
    if (!c) return RFC_FAILURE;
    if (!tid) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcCreateTransID: no TID buffer");
    if (c->closed) return Fail(RFC_ERROR_COMMUNICATION, "RFC_ERROR_CLOSED", "the connection is closed");
    std::string t = NewTid();
    std::memcpy(tid, t.data(), RFC_TID_LEN);
    tid[RFC_TID_LEN] = '\0';
    return RFC_OK;
}

RFC_RC RfcIndirectCallEx(RFC_HANDLE handle, const char* function, RFC_PARAMETER* exporting, RFC_TABLE* tables,
                         RFC_TID tid) {
    auto c = Lookup(handle, "RfcIndirectCallEx");
    if (!c) return RFC_FAILURE;
    // strnlen stops at RFC_TID_LEN + 1, so a longer string fails the length check instead of being
    // cut to a valid-looking prefix.
    std::string t = tid ? std::string(tid, strnlen(tid, RFC_TID_LEN + 1)) : std::string();
    if (!IsValidTid(t)) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_INVALID_TID", "the TID is not 24 hexadecimal digits");
    RFC_RC rc = SendCall(*c, function, exporting, tables, t);
    if (rc != RFC_OK) {
        ReleaseIfClientClosed(*c);
        return rc;
    }
    ReplyView reply;
    // Waits for the reply to the sequence that SendCall left in c->pending, which is cleared after
    // the wait whatever its result.
    Wait w = AwaitReply(*c, *c->pending, reply);
    c->pending.reset();
    // A failed wait gives RFC_SYS_EXCEPTION. A raised exception becomes
    // RFC_ERROR_APPLICATION_EXCEPTION keyed by its name, cut to 32 characters. Otherwise TakeReply
    // finishes the call without output values or tables.
    if (w == Wait::Failed) {
        rc = RFC_SYS_EXCEPTION;
    } else if (reply.status == Reply::Status::Exception) {
        const std::string name(reply.exception);
        rc = Fail(RFC_ERROR_APPLICATION_EXCEPTION, name.substr(0, 32),
                  "function module " + c->pending_function + " raised the exception " + name);
    } else {
        rc = TakeReply(*c, reply, nullptr, nullptr, nullptr);
    }
    ReleaseIfClientClosed(*c);
    return rc;
}

RFC_RC RfcConfirmTransID(RFC_HANDLE handle, RFC_TID tid) {
    auto c = Lookup(handle, "RfcConfirmTransID");
    if (!c) return RFC_FAILURE;
    std::string t = tid ? std::string(tid, strnlen(tid, RFC_TID_LEN + 1)) : std::string();
    if (!IsValidTid(t)) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_INVALID_TID", "the TID is not 24 hexadecimal digits");
    if (c->closed) return Fail(RFC_ERROR_COMMUNICATION, "RFC_ERROR_CLOSED", "the connection is closed");
    // A confirmation may not go out while an earlier call's answer is still awaited on this
    // connection.
    if (c->pending) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "the answer of the previous call has not been received");
    // Each confirmation takes a fresh sequence number from next_seq, which AwaitReply then
    // matches.
    TConfirm confirm{c->next_seq++, t};
    if (!SendFrame(*c, Kind::TConfirm, Encode(confirm))) {
        ReleaseIfClientClosed(*c);
        return RFC_FAILURE;
    }
    ReplyView reply;
    Wait w = AwaitReply(*c, confirm.seq, reply);
    RFC_RC rc = RFC_OK;
    // A non-OK reply maps to RFC_ERROR_SYSTEM_FAILURE with the partner's key and text, falling
    // back to defaults when they are empty.
    if (w == Wait::Failed) rc = RFC_FAILURE;
    else if (reply.status != Reply::Status::Ok)
        rc = Fail(RFC_ERROR_SYSTEM_FAILURE, reply.key.empty() ? "SYSTEM_FAILURE" : std::string(reply.key.substr(0, 32)),
                  reply.text.empty() ? "the confirmation failed" : std::string(reply.text));
    ReleaseIfClientClosed(*c);
    return rc;
}

}  // extern "C"
