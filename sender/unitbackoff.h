#pragma once
// The pause of a work unit that fails for itself (its structure or data, an IDoc type SAP does
// not know, a call SAP refused): it is tried again only once its pause is over, 5 seconds after
// its first failure, then twice as long after each further failure, up to 10 minutes. A poll
// passes over it meanwhile, and no other unit waits for it. A unit that goes through, or a
// start of the sender, begins its count again. A failure outside the unit (SAP away, the
// database) is no failure of the unit and changes nothing here. At most kMaxUnits units are
// held; beyond them the one whose last failure lies furthest back goes first, and is tried at
// the next poll as if new.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>

class CUnitBackoff {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::milliseconds kFirstPause{5000};
    static constexpr std::chrono::milliseconds kLongestPause{10 * 60 * 1000};
    static constexpr std::size_t kMaxUnits = 10000;

    // Whether the unit may be tried at `now`: no failure of its own is held, or its pause is over.
    bool Due(const std::string& subject, TimePoint now) const;
    // The unit failed for itself at `now`; its pause, which starts then.
    std::chrono::milliseconds Failed(const std::string& subject, TimePoint now);
    void Forget(const std::string& subject) { m_units.erase(subject); }
    void Clear() { m_units.clear(); }
    std::size_t Size() const { return m_units.size(); }

private:
    struct Entry {
        int failures = 0;
        TimePoint failed;  // the last failure
        TimePoint due;
    };
    std::map<std::string, Entry> m_units;
};

// The sender's units (subjects of unitlines.h), on its one worker thread.
extern CUnitBackoff g_UnitBackoff;
