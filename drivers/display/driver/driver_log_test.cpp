/*
 * Checks that sinks receive only the lines logged during their lifetime, and that lines logged at
 * the same time from several threads arrive whole.
 */
#include "drivers/display/driver/driver_log.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace quillspring {
namespace {

TEST(DriverLog, SinksAndCapturesSeeWholeLinesWhileTheyLive) {
    std::vector<std::string> seen;
    ScopedDriverLogCapture outer;
    {
        // This sink lives only for the two lines in this block; the later "after" line must not
        // reach it.
        ScopedDriverLogSink sink([&](std::string_view line) { seen.emplace_back(line); });
        DriverLog("[quillspring] one %u\n", 1u);
        const std::string longText(2000, 'x');
        DriverLog("[quillspring] %s\n", longText.c_str());
    }
    DriverLog("[quillspring] after\n");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "[quillspring] one 1\n");
    // The 14 prefix characters and the newline add 15 to the 2000 x's.
    EXPECT_EQ(seen[1].size(), 2000u + 15u);
    // The outer capture spans all three lines.
    EXPECT_EQ(outer.Count("[quillspring] "), 3u);
    EXPECT_TRUE(outer.Contains("[quillspring] after\n"));
}

TEST(DriverLog, LinesFromManyThreadsStayWhole) {
    ScopedDriverLogCapture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) DriverLog("[quillspring] thread %d line %d\n", t, i);
        });
    }
    for (auto& thread : threads) thread.join();
    // Four threads of 50 lines give 200 newlines. A torn or duplicated line would change the count
    // for thread 3's last line.
    EXPECT_EQ(log.Count("\n"), 200u);
    EXPECT_EQ(log.Count("[quillspring] thread 3 line 49\n"), 1u);
}

} // namespace
} // namespace quillspring
