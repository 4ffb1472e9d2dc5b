/*
 * Generates transaction IDs as 16 + 8 uppercase hex digits, cut to kTidLength. Each part mixes an
 * mt19937_64, seeded once from random_device and the steady clock, with the wall clock or a call
 * counter, and a mutex serialises concurrent callers.
 */
#include "velk/rfc/tid.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>

#include "velk/rfc/frame.h"

namespace velk::rfc {

std::string NewTid() {
    static std::mutex m;
    static std::mt19937_64 rng([] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^
               static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }());
    static std::uint32_t counter = 0;
    std::lock_guard lock(m);
    const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::uint64_t a = rng() ^ now;
    std::uint32_t b = static_cast<std::uint32_t>(rng()) ^ ++counter;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llX%08X", static_cast<unsigned long long>(a), b);
    return std::string(buf, kTidLength);
}

}  // namespace velk::rfc
