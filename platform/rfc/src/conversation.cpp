/*
 * Drives the frames of one connection: sending a payload, receiving the partner's next frame into
 * c.inbox, and waiting for the reply to our own call while serving the partner's calls and
 * transaction confirmations that arrive first. Every failure path ends in CloseWith, which records
 * the error for this thread, copies it into close_reason so it can be reported again later, drops
 * the pending call and closes the channel. A protocol violation is answered with an ABORT before
 * the close; a channel that is already gone is closed without one.
 */
#include "conversation.h"

#include "errors.h"
#include "serve.h"
#include "velk/rfc/timeouts.h"

namespace velk::rfc {

void CloseWith(Connection& c, int group, const std::string& key, const std::string& message) {
    SetError(group, key, message);
    // LastErrorEx reads back the record SetError just wrote, so close_reason holds the same group,
    // key and message the caller sees now.
    c.close_reason = LastErrorEx();
    c.closed = true;
    // With pending cleared, no reply is awaited any more for a call that was in flight.
    c.pending.reset();
    c.channel.Close();
}

// Any std::exception from Send is swallowed: the caller closes with its own reason right after,
// whether or not the ABORT reached the partner.
void SendAbortQuietly(Connection& c, std::uint32_t group, const std::string& key, const std::string& text) {
    try {
        c.channel.Send(Kind::Abort, Encode(Abort{group, key, text}));
    } catch (const std::exception&) {
    }
}

Kind NextFrame(Connection& c) {
    return c.channel.ReceiveNext(c.inbox, kMaxFrame, CurrentTimeouts().frame_ms);
}

// Any kind other than Cancel is decoded as an ABORT, which keeps the partner's group and key; an
// empty key falls back to RFC_ERROR_COMMUNICATION.
void CloseByPartner(Connection& c, Kind kind, std::string_view payload) {
    if (kind == Kind::Cancel) {
        CloseWith(c, RFC_ERROR_CANCELLED, "RFC_ERROR_CANCELLED", DecodeCancel(payload).text);
    } else {
        Abort a = DecodeAbort(payload);
        CloseWith(c, static_cast<int>(a.group), a.key.empty() ? "RFC_ERROR_COMMUNICATION" : a.key, a.text);
    }
}

Gather& EmptyOutbox(Connection& c) {
    c.outbox.Clear();
    return c.outbox;
}

Wait AwaitReply(Connection& c, std::uint32_t seq, ReplyView& reply) {
    try {
        for (;;) {
            const Kind kind = NextFrame(c);
            switch (kind) {
                case Kind::Reply:
                    reply = DecodeReplyView(c.inbox.View());
                    // A reply whose seq is not ours is not skipped: it aborts the connection as a
                    // protocol error.
                    if (reply.seq != seq) throw ProtocolError("reply to a call that was not made");
                    return Wait::Reply;
                case Kind::Call:
                    // The partner may call us before it answers. The inbox is moved into the
                    // served call, whose views point into that frame, and the wait goes on unless
                    // serving closed the connection.
                    if (ServeCall(c, std::move(c.inbox)) == RFC_CLOSED) return Wait::Failed;
                    break;
                case Kind::TConfirm:
                    if (ServeConfirm(c, DecodeTConfirm(c.inbox.View())) == RFC_CLOSED) return Wait::Failed;
                    break;
                case Kind::Abort: {
                    Abort a = DecodeAbort(c.inbox.View());
                    // Unlike CloseByPartner, the message here is prefixed to say the partner
                    // aborted.
                    CloseWith(c, static_cast<int>(a.group), a.key.empty() ? "RFC_ERROR_COMMUNICATION" : a.key,
                              "connection aborted by the partner: " + a.text);
                    return Wait::Failed;
                }
                case Kind::Cancel:
                    CloseByPartner(c, kind, c.inbox.View());
                    return Wait::Failed;
                default:
                    throw ProtocolError("unexpected frame while waiting for a reply");
            }
        }
    } catch (const ProtocolError& e) {
        SendAbortQuietly(c, RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", e.what());
        CloseWith(c, RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", std::string("protocol error: ") + e.what());
        return Wait::Failed;
    } catch (const ConnectionClosed& e) {
        // Serving a nested call may have closed the connection already with its own reason; that
        // reason is kept.
        if (!c.closed) CloseWith(c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", e.what());
        return Wait::Failed;
    }
}

namespace {

// Only ConnectionClosed is caught; any other exception from Send reaches the caller.
template <class Payload>
bool SendPayload(Connection& c, Kind kind, const Payload& payload) {
    try {
        c.channel.Send(kind, payload);
        return true;
    } catch (const ConnectionClosed& e) {
        CloseWith(c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", e.what());
        return false;
    }
}

}  // namespace

bool SendFrame(Connection& c, Kind kind, const std::string& payload) { return SendPayload(c, kind, payload); }
bool SendFrame(Connection& c, Kind kind, const Gather& payload) { return SendPayload(c, kind, payload); }

}  // namespace velk::rfc
