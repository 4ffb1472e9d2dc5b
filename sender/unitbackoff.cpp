#include "unitbackoff.h"

CUnitBackoff::Next CUnitBackoff::Failed(int failures) {
    if (failures < 0) failures = 0;
    if (failures >= kMaxFailures) return {kMaxFailures, kLongestPause};
    // 5 s, 10 s, 20 s, ...: the shift stays below kMaxFailures, so it cannot overflow.
    const std::chrono::seconds pause = kFirstPause * (1 << failures);
    return {failures + 1, pause < kLongestPause ? pause : kLongestPause};
}
