/*
 * Prints a failed assertion's expression and location to standard error, flushed at once.
 */
#include "velk/assert.h"

#include <cstdio>

namespace velk {

void ReportAssertion(const char* expr, const char* file, int line) noexcept {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    std::fflush(stderr);
}

}  // namespace velk
