/*
 * Tests the host log through ScopedLogCapture: lines stay whole under concurrent writers, the
 * failure helpers produce their exact formats and return values, long lines are not cut, and
 * nested captures take turns.
 */
#include "host/base/log.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace quillspring {
namespace {

TEST(HostLog, CapturesWholeLinesFromManyThreads) {
    ScopedLogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // 4 threads of 50 lines each, so 200 lines are expected.
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) HostLog("[test] thread %d line %d\n", t, i);
        });
    }
    for (auto& th : threads) th.join();
    const std::string text = capture.Text();
    size_t lines = 0;
    // If a line were split by another thread's output, its prefix would not follow a newline.
    for (size_t pos = 0; (pos = text.find("[test] thread ", pos)) != std::string::npos; ++pos) {
        ++lines;
        // Every line starts at the beginning of the text or right after a newline.
        EXPECT_TRUE(pos == 0 || text[pos - 1] == '\n');
    }
    EXPECT_EQ(lines, 200u);
}

TEST(HostLog, FailureHelpersUseTheCodeFormats) {
    ScopedLogCapture capture;
    EXPECT_FALSE(LogWin32Failure("[pair]", "CreateFileW", 5));
    EXPECT_EQ(LogHrFailure("[mode]", "SetDisplayConfig", static_cast<long>(0x80070057L)),
              static_cast<long>(0x80070057L));
    EXPECT_EQ(capture.Text(), "[pair] CreateFileW failed err=5\n"
                              "[mode] SetDisplayConfig failed hr=0x80070057\n");
}

TEST(HostLog, LongLinesAreNotCut) {
    ScopedLogCapture capture;
    // 3000 characters check that formatting does not cut long lines short.
    const std::string long_text(3000, 'y');
    HostLog("[test] %s\n", long_text.c_str());
    EXPECT_EQ(capture.Text(), "[test] " + long_text + "\n");
}

TEST(HostLog, NestedCapturesTakeTurns) {
    ScopedLogCapture outer;
    {
        ScopedLogCapture inner;
        HostLog("[test] inner\n");
        EXPECT_TRUE(inner.Contains("inner"));
    }
    HostLog("[test] outer\n");
    // The inner capture was newest while "inner" was logged, so the outer one never saw that line.
    EXPECT_FALSE(outer.Contains("inner"));
    EXPECT_TRUE(outer.Contains("outer"));
}

} // namespace
} // namespace quillspring
