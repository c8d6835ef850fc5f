/*
 * Drives InputPacketLog and checks the captured driver log. One test covers which pointer of a
 * batch counts and when down and up lines appear. The other covers how samples and packets add up
 * into the rate line.
 */
#include "drivers/display/stream/input_packet_log.h"

#include <gtest/gtest.h>

#include "drivers/display/driver/driver_log.h"

namespace quillspring {
namespace {

// Builds one sample per list entry, each with its first field zero and the given pointers. An
// empty inner list gives a sample that has no pointer.
InputBatch Batch(std::initializer_list<std::vector<PointerRecord>> samples) {
    InputBatch batch;
    for (const auto& pointers : samples) batch.samples.push_back({0, pointers});
    return batch;
}

PointerRecord Pointer(uint8_t tool, uint8_t flags, uint16_t x = 0, uint16_t y = 0,
                      uint16_t pressure = 0) {
    return PointerRecord{1, tool, flags, x, y, pressure, 0, 0, 0};
}

TEST(InputPacketLog, LogsPointerDownAndUpOnlyWhenTheyChange) {
    ScopedDriverLogCapture log;
    InputPacketLog inputLog;
    // The last pointer of the last sample that has one counts.
    inputLog.OnBatch(Batch({{Pointer(kPointerToolFinger, 0)},
                            {Pointer(kPointerToolPen, 0x03, 65535, 32768, 16384)},
                            {}}),
                     1000);
    // The pen is still down, as in the previous batch, so nothing is logged.
    inputLog.OnBatch(Batch({{Pointer(kPointerToolPen, 0x03)}}), 1100);
    // Flags 0x01 lack the down bit, so this prints as up; the tool change by itself would not have
    // produced a line.
    inputLog.OnBatch(Batch({{Pointer(kPointerToolEraser, 0x01)}}), 1200);
    // A sample with no pointer leaves the last logged state alone.
    inputLog.OnBatch(Batch({{}}), 1300);
    // Tool 7 has no name and prints as UNKNOWN. Flags 0x02 carry the down bit, so the state flips
    // back to down.
    inputLog.OnBatch(Batch({{Pointer(7, 0x02)}}), 1400);
    EXPECT_EQ(log.Text(), "[quillspring] input: PEN DOWN @ (1.000,0.500) p=0.25 flags=0x03\n"
                          "[quillspring] input: ERASER up @ (0.000,0.000) p=0.00 flags=0x01\n"
                          "[quillspring] input: UNKNOWN DOWN @ (0.000,0.000) p=0.00 flags=0x02\n");
}

TEST(InputPacketLog, LogsTheSampleRateAboutOnceASecond) {
    ScopedDriverLogCapture log;
    InputPacketLog inputLog;
    const InputBatch fourSamples = Batch({{}, {}, {}, {}});
    inputLog.OnBatch(fourSamples, 5000); // the first stores the tick only
    inputLog.OnBatch(fourSamples, 5999);
    EXPECT_EQ(log.Count("samples /"), 0u);
    // The 5999 batch was under a second after 5000, so it left the tick at 5000. The elapsed time
    // here is therefore 2000 ms.
    inputLog.OnBatch(fourSamples, 7000); // 12 samples over 2 s
    EXPECT_TRUE(log.Contains("[quillspring] input: 12 samples / 3 pkts (~6 samp/s)\n"))
        << log.Text();
    // Only 500 ms after the 7000 tick, so this batch just adds 4 samples and 1 packet.
    inputLog.OnBatch(fourSamples, 7500);
    // Exactly 1000 ms after 7000: 8 samples over 1 s gives ~8 samp/s, and the counters reset
    // again.
    inputLog.OnBatch(fourSamples, 8000);
    EXPECT_TRUE(log.Contains("[quillspring] input: 8 samples / 2 pkts (~8 samp/s)\n"))
        << log.Text();
}

} // namespace
} // namespace quillspring
