#include "unitbackoff.h"

#include "bounded_map.h"

CUnitBackoff g_UnitBackoff;

bool CUnitBackoff::Due(const std::string& subject, TimePoint now) const {
    const auto it = m_units.find(subject);
    return it == m_units.end() || it->second.due <= now;
}

std::chrono::milliseconds CUnitBackoff::Failed(const std::string& subject, TimePoint now) {
    Entry& e = FindOrAddBounded(m_units, subject, kMaxUnits, [](const Entry& x) { return x.failed; })->second;
    // 5 s, 10 s, 20 s, ... the count stops growing at the longest pause.
    std::chrono::milliseconds pause = kFirstPause;
    for (int i = 0; i < e.failures; ++i) pause *= 2;
    if (pause >= kLongestPause)
        pause = kLongestPause;
    else
        ++e.failures;
    e.failed = now;
    e.due = now + pause;
    return pause;
}
