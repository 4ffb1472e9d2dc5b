/*
 * Builds the environment for a child whose wall clock is shifted by the preloaded clock shim,
 * keeping the preloads and sanitizer options the test itself inherited.
 */
#include "velktest/clock_shift.h"

#include <cstdlib>

namespace velktest {

std::map<std::string, std::string> ShiftedClockEnvironment(long long seconds) {
    auto inherited = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    std::string preload = VELK_CLOCK_SHIFT_LIB;
    // The shim goes first, and any inherited preloads follow after ':'.
    if (const std::string more = inherited("LD_PRELOAD"); !more.empty()) preload += ":" + more;
    std::string asan = inherited("ASAN_OPTIONS");
    // The ':' separator is added only when options were inherited.
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    return {{"LD_PRELOAD", preload}, {"VELK_CLOCK_SHIFT", std::to_string(seconds)}, {"ASAN_OPTIONS", asan}};
}

}  // namespace velktest
