#pragma once
// The frames of one connection as the library sends and awaits them: closing with a reason,
// sending, and waiting for the reply of our own call while serving the partner's calls.
#include <cstdint>
#include <string>

#include "connection.h"

namespace velk::rfc {

// Marks a connection closed and records why (for the last error now and for RfcListen later).
void CloseWith(Connection& c, int group, const std::string& key, const std::string& message);

// Sends an ABORT, ignoring a connection that is gone already.
void SendAbortQuietly(Connection& c, std::uint32_t group, const std::string& key, const std::string& text);

// Receives the partner's next frame into c.inbox: the wait for it has no bound, but once it
// has begun it must be complete within the frame limit (ConnectionClosed otherwise).
Kind NextFrame(Connection& c);

// Closes the connection for the partner's CANCEL or ABORT, with its reason.
void CloseByPartner(Connection& c, Kind kind, std::string_view payload);

// c.outbox emptied for the next payload; memory of a far larger one is given back.
Gather& EmptyOutbox(Connection& c);

// Sends one frame; false (the connection closed, the last error set) when that fails.
bool SendFrame(Connection& c, Kind kind, const std::string& payload);
bool SendFrame(Connection& c, Kind kind, const Gather& payload);

// Outcome of waiting for the reply of our own call.
enum class Wait { Reply, Failed };

// Waits for the reply with the given seq, serving the partner's calls meanwhile. The reply
// views into c.inbox until the next frame. On failure the connection is closed and the last
// error says why.
Wait AwaitReply(Connection& c, std::uint32_t seq, ReplyView& reply);

}  // namespace velk::rfc
