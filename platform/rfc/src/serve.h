#pragma once
// Serving the partner's requests on a connection.
#include "connection.h"

namespace velk::rfc {

// Serves the partner's CALL frame (taken over from c.inbox, whose memory comes back after).
// RFC_CLOSED when the connection is gone afterwards; ProtocolError for a bad frame.
RFC_RC ServeCall(Connection& c, Buffer frame);
// Serves the confirmation of a TID.
RFC_RC ServeConfirm(Connection& c, const TConfirm& confirm);

}  // namespace velk::rfc
