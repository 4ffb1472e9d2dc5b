#pragma once
// The pause of a work unit that fails for itself (its structure or data, an IDoc type SAP does
// not know, a call SAP refused): it is tried again only once its pause is over, 5 seconds after
// its first failure, then twice as long after each further failure, up to 10 minutes. A poll
// passes over it meanwhile, and no other unit waits for it. A unit that goes through, one set
// back to new, or a start of the sender, begins its count again. A failure outside the unit
// (SAP away, the database) is no failure of the unit and changes nothing here. The count and
// the end of the pause are kept with the unit's record in the database (unittid.h), so that
// a backlog of any size is paced without the sender's memory growing with it.
#include <chrono>

class CUnitBackoff {
public:
    static constexpr std::chrono::seconds kFirstPause{5};
    static constexpr std::chrono::seconds kLongestPause{10 * 60};
    // Failures counted: from the 8th on the pause is the longest (5 s doubled 7 times is more).
    static constexpr int kMaxFailures = 8;
    // How far the clocks of two senders on one buffer may lie apart. A pause written by a sender
    // whose clock is ahead ends that much further off by the other's clock; only a pause that
    // ends further off than the longest pause and this together was set by a clock since turned
    // back.
    static constexpr std::chrono::seconds kClockDifference{60};

    // Whether a pause that ends at `due` (seconds since 1970; 0: none) is over at `now`.
    static bool PauseOver(long long due, long long now) {
        return due <= now || due > TurnedBackAfter(now);
    }
    // The end of a pause beyond which it was set by a clock since turned back.
    static long long TurnedBackAfter(long long now) {
        return now + kLongestPause.count() + kClockDifference.count();
    }

    // After a failure of a unit that had failed `failures` times before (any number, also one
    // read back from the database): its count now, which stops at kMaxFailures, and its pause.
    struct Next {
        int failures;
        std::chrono::seconds pause;
    };
    static Next Failed(int failures);
};
