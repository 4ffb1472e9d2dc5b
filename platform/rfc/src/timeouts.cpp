/*
 * Holds the process-wide listen, frame and welcome timeouts in atomics that start at the Timeouts
 * defaults. Each field is loaded and stored on its own, not as one unit.
 */
#include "velk/rfc/timeouts.h"

#include <atomic>

namespace velk::rfc {
namespace {

std::atomic<int> g_listen{Timeouts{}.listen_ms};
std::atomic<int> g_frame{Timeouts{}.frame_ms};
std::atomic<int> g_welcome{Timeouts{}.welcome_ms};

}  // namespace

Timeouts CurrentTimeouts() { return Timeouts{g_listen.load(), g_frame.load(), g_welcome.load()}; }

void SetTimeouts(const Timeouts& timeouts) {
    g_listen = timeouts.listen_ms;
    g_frame = timeouts.frame_ms;
    g_welcome = timeouts.welcome_ms;
}

}  // namespace velk::rfc
