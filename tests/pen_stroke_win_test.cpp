// A pen stroke end to end on this machine: the host's HID pen reporter and pen feed write to
// pen_runner's pipe, which stands in for the pen's HID collection; QuillSpringNib on the simulated
// HID framework turns each write into an input report; the runner prints what Windows would read.
// The stroke: hover in, tip down with a pressure ramp and tilt, lift, hover out.
#include <windows.h>

#include <gtest/gtest.h>

#include "host/input/hid_pen_reporter.h"
#include "host/input/pen_feed_win.h"
#include "tests/testing/screen_runner_process_win.h"
#include "tools/pen_runner/pen_report_text.h"

namespace quillspring {
namespace {

std::vector<InputSample> Stroke() {
    std::vector<InputSample> samples;
    auto add = [&](uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure, int16_t tilt) {
        PointerRecord p;
        p.id = 1;
        p.tool = kPointerToolPen;
        p.flags = flags;
        p.x = x;
        p.y = y;
        p.pressure = pressure;
        p.tiltX = tilt;
        p.tiltY = static_cast<int16_t>(-tilt / 2);
        p.twist = 9000;
        samples.push_back(InputSample{static_cast<uint32_t>(samples.size() * 8), {p}});
    };
    for (int i = 0; i < 3; ++i) add(kPointerFlagInRange, 8000 + i * 400, 20000, 0, 0);
    for (int i = 0; i <= 16; ++i) {
        const auto pressure = static_cast<uint16_t>(std::min(65535, i * 4096));
        add(kPointerFlagInRange | kPointerFlagDown, 9200 + i * 2500, 20000 + i * 1200, pressure,
            static_cast<int16_t>(-3000 + i * 400));
    }
    for (int i = 0; i < 2; ++i) add(kPointerFlagInRange, 52000 + i * 400, 40000, 0, 0);
    add(0, 53000, 40000, 0, 0); // out of range
    return samples;
}

TEST(PenStroke, ReachesWindowsAsInputReportsInOrder) {
    const std::wstring pipe =
        L"\\\\.\\pipe\\QuillSpringNibStroke" + std::to_wstring(GetCurrentProcessId());
    Runner runner(L"pen_runner.exe", L"--pipe " + pipe + L" --strokes pen_stroke_strokes.txt");
    ASSERT_TRUE(runner.Started());
    ASSERT_TRUE(runner.WaitFor("[runner] ready"));

    HidPenReporter reporter(InputCaps{7, 65535, 1});
    PenFeed feed(WindowsPenFeedSystem(pipe));
    ASSERT_TRUE(feed.Open());
    std::vector<std::string> expected;
    for (const InputSample& sample : Stroke()) {
        for (const HidPenReport& report : reporter.ReportsFor(sample)) {
            ASSERT_TRUE(feed.Submit(report)) << "err=" << GetLastError();
            expected.push_back("[windows] " + pen_runner::DescribePenReport(report));
        }
    }
    ASSERT_EQ(expected.size(), 23u);
    ASSERT_TRUE(runner.WaitFor("[windows] pen:", expected.size()));
    feed.Close();
    EXPECT_EQ(runner.Stop(), 0u);

    std::vector<std::string> seen;
    const std::string output = runner.Output();
    for (size_t at = output.find("[windows] pen:"); at != std::string::npos;
         at = output.find("[windows] pen:", at + 1)) {
        const size_t end = output.find_first_of("\r\n", at);
        seen.push_back(output.substr(at, end - at));
    }
    EXPECT_EQ(seen, expected);
    EXPECT_NE(output.find("[runner] stopped, no framework rule broken"), std::string::npos)
        << output;
    // The hover-out report clears every switch; the tip-down at full pressure is there.
    EXPECT_EQ(expected.back().substr(0, 19), "[windows] pen: out ");
    EXPECT_NE(output.find("pen: range tip x="), std::string::npos);
}

} // namespace
} // namespace quillspring
