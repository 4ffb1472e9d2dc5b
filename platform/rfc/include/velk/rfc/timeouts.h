#pragma once
// The waits of the RFC library (docs/rfc-protocol.md). Process-wide; tests shorten them so
// that none waits the real seconds.

namespace velk::rfc {

struct Timeouts {
    int listen_ms = 50;      // how long RfcListen waits for a request before RFC_RETRY
    int frame_ms = 60000;    // a frame that has begun to arrive must be complete within this
    int welcome_ms = 30000;  // the gateway's answer to a logon or registration
};

Timeouts CurrentTimeouts();
void SetTimeouts(const Timeouts& timeouts);

}  // namespace velk::rfc
