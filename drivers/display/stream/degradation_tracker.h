// Tells when a connection's link keeps falling behind: fed once a second with the running count
// of frames replaced unsent in the one-frame queue, it reports degradation after three seconds in
// a row with at least 8 replacements each, and recovery after three seconds in a row with fewer.
#pragma once

#include <cstdint>

namespace quillspring {

class DegradationTracker {
public:
    enum class Change { None, Degraded, Recovered };

    static constexpr uint64_t kBadSecondReplacements = 8;
    static constexpr unsigned kSecondsToChange = 3;

    explicit DegradationTracker(uint64_t replacedAtStart) : lastReplaced_(replacedAtStart) {}

    Change OnSecond(uint64_t replacedTotal);
    bool Degraded() const { return degraded_; }

private:
    uint64_t lastReplaced_;
    unsigned goodSeconds_ = 0;
    unsigned badSeconds_ = 0;
    bool degraded_ = false;
};

} // namespace quillspring
