#pragma once
// A child of a test whose wall clock runs apart from the machine's (clock_shift.c, preloaded):
// a sender on "another machine".
#include <map>
#include <string>

namespace velktest {

// The environment names to set for a child whose wall clock reads `seconds` later (negative:
// earlier) than the machine's: LD_PRELOAD with the shim ahead of any inherited one, the shift,
// and the sanitizer's options as the test has them, with its check that its runtime is loaded
// first switched off (the shim comes first).
std::map<std::string, std::string> ShiftedClockEnvironment(long long seconds);

}  // namespace velktest
