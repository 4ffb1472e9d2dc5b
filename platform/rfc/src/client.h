#pragma once
// Client calls on a connection: sending a call and taking its reply into the caller's records.
#include <string>

#include "connection.h"

namespace velk::rfc {

// Sends a call (under a TID when tid is not empty) and marks it pending.
RFC_RC SendCall(Connection& c, const char* function, RFC_PARAMETER* exporting, RFC_TABLE* tables,
                const std::string& tid);

// Shared body of RfcReceive and RfcIndirectCallEx after the reply arrived.
RFC_RC TakeReply(Connection& c, const ReplyView& reply, RFC_PARAMETER* importing, RFC_TABLE* tables, char** exception);

// A client handle whose connection failed is released at once: the caller gets 3 and the
// handle is gone, as after RfcClose.
void ReleaseIfClientClosed(const Connection& c);

}  // namespace velk::rfc
