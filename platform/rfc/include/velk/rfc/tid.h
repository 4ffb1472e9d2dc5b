#pragma once
#include <string>

namespace velk::rfc {

// A new transaction ID: 24 upper-case hexadecimal digits from a generator seeded with 64 bits
// of the system's randomness, mixed with the clock and a counter, so that neither two calls nor
// two processes make the same one in practice. Safe from any thread.
std::string NewTid();

}  // namespace velk::rfc
