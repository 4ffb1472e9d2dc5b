#pragma once
// Serving the partner's requests on a connection.
#include "connection.h"

namespace velk::rfc {

// Serves one call of the partner. RFC_CLOSED when the connection is gone afterwards.
RFC_RC ServeCall(Connection& c, Call call);
// Serves the confirmation of a TID.
RFC_RC ServeConfirm(Connection& c, const TConfirm& confirm);

}  // namespace velk::rfc
