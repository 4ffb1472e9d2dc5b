/*
 * Switches TZ for a scope and calls tzset each time, so the C time functions see the change at
 * once.
 */
#include "velktest/timezone.h"

#include <cstdlib>
#include <ctime>

namespace velktest {

ScopedTimeZone::ScopedTimeZone(const char* tz) {
    if (const char* previous = std::getenv("TZ")) m_previous = previous;
    setenv("TZ", tz, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (m_previous)
        setenv("TZ", m_previous->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace velktest
