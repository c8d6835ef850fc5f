/*
 * Turns the running replacement total into a per-second count and flips the degraded flag only
 * after kSecondsToChange consecutive seconds on one side of kBadSecondReplacements.
 */
#include "drivers/display/stream/degradation_tracker.h"

namespace quillspring {

DegradationTracker::Change DegradationTracker::OnSecond(uint64_t replacedTotal) {
    // The difference of two totals: a total going from 50 to 58 gives 8, which is a bad second.
    const uint64_t replaced = replacedTotal - lastReplaced_;
    lastReplaced_ = replacedTotal;
    if (replaced < kBadSecondReplacements) {
        ++goodSeconds_;
        badSeconds_ = 0;
    } else {
        ++badSeconds_;
        goodSeconds_ = 0;
    }
    if (!degraded_ && badSeconds_ >= kSecondsToChange) {
        degraded_ = true;
        return Change::Degraded;
    }
    if (degraded_ && goodSeconds_ >= kSecondsToChange) {
        degraded_ = false;
        return Change::Recovered;
    }
    return Change::None;
}

} // namespace quillspring
