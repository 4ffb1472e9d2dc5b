#include "unitbackoff.h"

CUnitBackoff g_UnitBackoff;

bool CUnitBackoff::Due(const std::string& subject, TimePoint now) const {
    const auto it = m_units.find(subject);
    return it == m_units.end() || it->second.due <= now;
}

std::chrono::milliseconds CUnitBackoff::Failed(const std::string& subject, TimePoint now) {
    auto it = m_units.find(subject);
    if (it == m_units.end()) {
        if (m_units.size() >= kMaxUnits) {
            auto oldest = m_units.begin();
            for (auto e = m_units.begin(); e != m_units.end(); ++e)
                if (e->second.failed < oldest->second.failed) oldest = e;
            m_units.erase(oldest);
        }
        it = m_units.emplace(subject, Entry{}).first;
    }
    Entry& e = it->second;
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
