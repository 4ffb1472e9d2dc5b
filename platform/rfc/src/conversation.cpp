#include "conversation.h"

#include "errors.h"
#include "serve.h"
#include "velk/rfc/timeouts.h"

namespace velk::rfc {

void CloseWith(Connection& c, int group, const std::string& key, const std::string& message) {
    SetError(group, key, message);
    c.close_reason = LastErrorEx();
    c.closed = true;
    c.pending.reset();
    c.channel.Close();
}

void SendAbortQuietly(Connection& c, std::uint32_t group, const std::string& key, const std::string& text) {
    try {
        c.channel.Send(Kind::Abort, Encode(Abort{group, key, text}));
    } catch (const std::exception&) {
    }
}

Frame NextFrame(Connection& c) {
    c.channel.WaitReadable(-1);
    return c.channel.Receive(kMaxFrame, CurrentTimeouts().frame_ms);
}

void CloseByPartner(Connection& c, const Frame& goodbye) {
    if (goodbye.kind == Kind::Cancel) {
        CloseWith(c, RFC_ERROR_CANCELLED, "RFC_ERROR_CANCELLED", DecodeCancel(goodbye.payload).text);
    } else {
        Abort a = DecodeAbort(goodbye.payload);
        CloseWith(c, static_cast<int>(a.group), a.key.empty() ? "RFC_ERROR_COMMUNICATION" : a.key, a.text);
    }
}

Wait AwaitReply(Connection& c, std::uint32_t seq, Reply& reply) {
    try {
        for (;;) {
            Frame f = NextFrame(c);
            switch (f.kind) {
                case Kind::Reply:
                    reply = DecodeReply(f.payload);
                    if (reply.seq != seq) throw ProtocolError("reply to a call that was not made");
                    return Wait::Reply;
                case Kind::Call:
                    if (ServeCall(c, DecodeCall(f.payload)) == RFC_CLOSED) return Wait::Failed;
                    break;
                case Kind::TConfirm:
                    if (ServeConfirm(c, DecodeTConfirm(f.payload)) == RFC_CLOSED) return Wait::Failed;
                    break;
                case Kind::Abort: {
                    Abort a = DecodeAbort(f.payload);
                    CloseWith(c, static_cast<int>(a.group), a.key.empty() ? "RFC_ERROR_COMMUNICATION" : a.key,
                              "connection aborted by the partner: " + a.text);
                    return Wait::Failed;
                }
                case Kind::Cancel: {
                    Cancel x = DecodeCancel(f.payload);
                    CloseWith(c, RFC_ERROR_CANCELLED, "RFC_ERROR_CANCELLED", x.text);
                    return Wait::Failed;
                }
                default:
                    throw ProtocolError("unexpected frame while waiting for a reply");
            }
        }
    } catch (const ProtocolError& e) {
        SendAbortQuietly(c, RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", e.what());
        CloseWith(c, RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", std::string("protocol error: ") + e.what());
        return Wait::Failed;
    } catch (const ConnectionClosed& e) {
        if (!c.closed) CloseWith(c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", e.what());
        return Wait::Failed;
    }
}

bool SendFrame(Connection& c, Kind kind, const std::string& payload) {
    try {
        c.channel.Send(kind, payload);
        return true;
    } catch (const ConnectionClosed& e) {
        CloseWith(c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", e.what());
        return false;
    }
}

}  // namespace velk::rfc
