#include "drivers/display/stream/degradation_tracker.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

using Change = DegradationTracker::Change;

// Each row: the frames replaced in that second, and the change expected after it.
TEST(DegradationTracker, ThreeSecondsInARowChangeTheFlag) {
    struct Second {
        uint64_t replaced;
        Change change;
    };
    const Second seconds[] = {
        {8, Change::None},
        {20, Change::None},
        {7, Change::None}, // a good second resets
        {8, Change::None},
        {8, Change::None},
        {8, Change::Degraded},
        {100, Change::None},
        {0, Change::None},
        {7, Change::None},
        {8, Change::None}, // a bad second while degraded
                           // resets the good count
        {0, Change::None},
        {0, Change::None},
        {0, Change::Recovered},
        {0, Change::None},
    };
    DegradationTracker tracker(50);
    uint64_t total = 50;
    int i = 0;
    for (const Second& s : seconds) {
        total += s.replaced;
        EXPECT_EQ(tracker.OnSecond(total), s.change) << "second " << i;
        ++i;
    }
    EXPECT_FALSE(tracker.Degraded());
}

} // namespace
} // namespace quillspring
