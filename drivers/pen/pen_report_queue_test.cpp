#include "drivers/pen/pen_report_queue.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace quillspring::pen {
namespace {

// A report whose switches are its own and whose x tells the reports apart.
HidPenReportBytes Report(uint8_t switches, uint16_t x) {
    return EncodeHidPenReport(BuildHidPenReport(switches, x, 0, 0, 0, 0, 0));
}

PenReportQueue ZeroedQueue() {
    PenReportQueue queue;
    std::memset(&queue, 0, sizeof(queue)); // as the framework hands out a context
    return queue;
}

std::vector<uint16_t> Drain(PenReportQueue& queue) {
    std::vector<uint16_t> xs;
    HidPenReportBytes report;
    while (PopPenReport(queue, report)) xs.push_back(DecodeHidPenReport(report)->x);
    return xs;
}

TEST(PenReportQueue, DeliversInOrderAcrossTheWrapAndTracksTheLastSwitches) {
    PenReportQueue queue = ZeroedQueue();
    HidPenReportBytes report;
    EXPECT_FALSE(PopPenReport(queue, report));
    // Walk the head past the end of the ring a few times.
    for (uint16_t x = 0; x < 150; ++x) {
        PushPenReport(queue, Report(x % 2 ? 0x11 : 0x10, x));
        ASSERT_TRUE(PopPenReport(queue, report));
        EXPECT_EQ(DecodeHidPenReport(report)->x, x);
        EXPECT_EQ(queue.lastSwitches, x % 2 ? 0x11 : 0x10);
    }
    for (uint16_t x = 0; x < 64; ++x) PushPenReport(queue, Report(0x10 + x % 2, x));
    std::vector<uint16_t> expected(64);
    for (uint16_t x = 0; x < 64; ++x) expected[x] = x;
    EXPECT_EQ(Drain(queue), expected);
    NotePenReportDelivered(queue, Report(0x1C, 0));
    EXPECT_EQ(queue.lastSwitches, 0x1C);
}

struct FullQueueCase {
    const char* name;
    uint8_t lastSwitches;
    std::vector<uint8_t> queued; // 64 switch bytes, oldest first
    uint16_t droppedX;           // the x (= position) of the report given up
};

std::vector<uint8_t> Repeat(std::vector<uint8_t> start, uint8_t rest) {
    start.resize(64, rest);
    return start;
}

std::vector<uint8_t> Alternating() {
    std::vector<uint8_t> out(64);
    for (size_t i = 0; i < out.size(); ++i) out[i] = i % 2 ? 0x11 : 0x10;
    return out;
}

void PrintTo(const FullQueueCase& c, std::ostream* os) {
    *os << c.name;
}

class PenReportQueueFull : public testing::TestWithParam<FullQueueCase> {};

TEST_P(PenReportQueueFull, DropsTheFirstRepeatAndKeepsTheSurvivorsInOrder) {
    const FullQueueCase& c = GetParam();
    // Once with the oldest report at the ring's start, once with the queue wrapping its end.
    for (uint32_t head : {0u, 60u}) {
        PenReportQueue queue = ZeroedQueue();
        queue.head = head;
        queue.lastSwitches = c.lastSwitches;
        for (uint16_t x = 0; x < 64; ++x) PushPenReport(queue, Report(c.queued[x], x));
        PushPenReport(queue, Report(0x00, 1000));
        EXPECT_EQ(queue.count, 64u);

        std::vector<uint16_t> expected;
        for (uint16_t x = 0; x < 64; ++x) {
            if (x != c.droppedX) expected.push_back(x);
        }
        expected.push_back(1000);
        EXPECT_EQ(Drain(queue), expected) << "head " << head;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PenReportQueueFull,
    testing::Values(
        // Every report repeats the last delivered one: the oldest goes.
        FullQueueCase{"AllTipDownMoves", 0x11, Repeat({}, 0x11), 0},
        // Nothing repeats anywhere: the oldest goes.
        FullQueueCase{"OnlyTransitions", 0x11, Alternating(), 0},
        // The tip-down stays; the first repeated move behind it goes.
        FullQueueCase{"TipDownKept", 0x10, Repeat({0x11}, 0x11), 1},
        // The repeat is found deep in the queue (across the ring's end when it wraps).
        FullQueueCase{"RepeatFarBack", 0x11,
                      [] {
                          std::vector<uint8_t> v = Alternating();
                          v[40] = v[39];
                          return v;
                      }(),
                      40}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quillspring::pen
