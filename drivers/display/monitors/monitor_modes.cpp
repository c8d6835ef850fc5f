/*
 * Holds the two mode tables and derives everything else from a mode. From a mode come a signal
 * timing without blanking and a preferred index, chosen by nearest aspect, then area, then exact
 * refresh. The answer to a monitor-description query builds on that pick: it parses the EDID and
 * searches kMonitorModes.
 */
#include "drivers/display/monitors/monitor_modes.h"

#include <algorithm>
#include <cmath>

#include "drivers/display/monitors/edid.h"

namespace quillspring {

// Order matters: positions in this table are returned as preferred indices and are pinned by the
// tests. A list shorter than kMonitorModeCount would leave zero modes at the end, which
// PickPreferredMode skips.
const std::array<DisplayMode, kMonitorModeCount> kMonitorModes = {{
    {1920, 1080, 60}, {1920, 1080, 120}, {1920, 1080, 30}, {1600, 900, 60},   {1024, 768, 60},
    {1920, 886, 60},  {1920, 886, 120},  {2496, 1152, 60}, {3120, 1440, 60},  {2560, 1440, 60},
    {886, 1920, 60},  {886, 1920, 120},  {768, 1024, 60},  {1152, 2496, 60},  {1440, 3120, 60},
    {1920, 1200, 60}, {1920, 1200, 120}, {2560, 1600, 60}, {2360, 1640, 60},  {2388, 1668, 60},
    {2048, 1536, 60}, {2732, 2048, 60},  {1200, 1920, 60}, {1200, 1920, 120}, {1600, 2560, 60},
    {1640, 2360, 60}, {1668, 2388, 60},  {1536, 2048, 60}, {2048, 2732, 60},
}};

const std::array<DisplayMode, kTargetModeCount> kTargetModes = {{
    {3840, 2160, 60}, {3120, 1440, 60},  {2560, 1440, 144}, {2560, 1440, 90}, {2560, 1440, 60},
    {2496, 1152, 60}, {1920, 1080, 144}, {1920, 1080, 120}, {1920, 1080, 90}, {1920, 1080, 30},
    {1920, 1080, 60}, {1920, 886, 120},  {1920, 886, 60},   {886, 1920, 120}, {886, 1920, 60},
    {768, 1024, 60},  {1152, 2496, 60},  {1440, 3120, 60},  {1600, 900, 60},  {1024, 768, 75},
    {1024, 768, 60},  {1920, 1200, 60},  {1920, 1200, 120}, {2560, 1600, 60}, {2360, 1640, 60},
    {2388, 1668, 60}, {2048, 1536, 60},  {2732, 2048, 60},  {1200, 1920, 60}, {1200, 1920, 120},
    {1600, 2560, 60}, {1640, 2360, 60},  {1668, 2388, 60},  {1536, 2048, 60}, {2048, 2732, 60},
}};

namespace {

// Total size equals active size, so there is no blanking. For example, 1920x1080 at 60 gives
// pixelRate 124416000, hSync 64800/1 and vSync 60/1.
SignalTiming Timing(const DisplayMode& mode, uint32_t vSyncFreqDivider) {
    SignalTiming t;
    // The width is widened to 64 bits before the multiply, so the product is computed in 64 bits.
    t.pixelRate = uint64_t{mode.width} * mode.height * mode.refreshHz;
    t.hSyncNumerator = mode.height * mode.refreshHz;
    t.vSyncNumerator = mode.refreshHz;
    t.activeWidth = t.totalWidth = mode.width;
    t.activeHeight = t.totalHeight = mode.height;
    t.vSyncFreqDivider = vSyncFreqDivider;
    return t;
}

} // namespace

SignalTiming MonitorModeTiming(const DisplayMode& mode) {
    return Timing(mode, 0);
}
SignalTiming TargetModeTiming(const DisplayMode& mode) {
    return Timing(mode, 1);
}

size_t PickPreferredMode(std::span<const DisplayMode> modes, uint32_t width, uint32_t height,
                         size_t defaultIndex, uint32_t refreshHz) {
    if (width == 0 || height == 0) return defaultIndex;
    const double aspect = static_cast<double>(width) / height;
    const double area = static_cast<double>(width) * height;
    size_t best = defaultIndex;
    double bestRatio = 1e9;
    double bestAreaDiff = 1e18;
    for (size_t i = 0; i < modes.size(); ++i) {
        const DisplayMode& m = modes[i];
        if (m.width == 0 || m.height == 0) continue;
        const double modeAspect = static_cast<double>(m.width) / m.height;
        // The ratio is symmetric and never below 1. For example, 2400x1080 (2.222) against
        // 1920x886 (2.167) scores about 1.025.
        const double ratio = std::max(modeAspect / aspect, aspect / modeAspect);
        const double areaDiff = std::fabs(static_cast<double>(m.width) * m.height - area);
        // Ratios within 1e-6 of each other count as a tie, broken by the smaller absolute area
        // difference. On an exact tie of both, the earlier index stays, as with 1024x768 before
        // 768x1024 for a square request.
        if (ratio < bestRatio - 0.000001 ||
            (ratio < bestRatio + 0.000001 && areaDiff < bestAreaDiff)) {
            best = i;
            bestRatio = ratio;
            bestAreaDiff = areaDiff;
        }
    }
    // Only entries of exactly the chosen size are searched for the refresh. For example, 2340x1080
    // at 120 Hz picks 2496x1152, which has no 120 Hz entry, so index 7 stays.
    if (refreshHz != 0 && best < modes.size()) {
        for (size_t i = 0; i < modes.size(); ++i) {
            if (modes[i].width == modes[best].width && modes[i].height == modes[best].height &&
                modes[i].refreshHz == refreshHz) {
                return i;
            }
        }
    }
    return best;
}

MonitorModeAnswer AnswerMonitorDescription(std::span<const uint8_t> edid, uint32_t capacity) {
    MonitorModeAnswer answer;
    // Capacity zero is the count-only query: the default answer already carries the count.
    if (capacity == 0) return answer;
    // A partial buffer is refused rather than partly filled.
    if (capacity < kMonitorModeCount) {
        answer.result = MonitorModeAnswer::Result::BufferTooSmall;
        return answer;
    }
    const std::optional<DisplayMode> mode = ParseEdid(edid);
    if (!mode) {
        answer.result = MonitorModeAnswer::Result::InvalidDescription;
        return answer;
    }
    answer.result = MonitorModeAnswer::Result::Filled;
    answer.edidMode = *mode;
    // The default index 0 only matters if no table entry has a nonzero size; the EDID's own
    // refresh steers the pick among entries of the same size.
    answer.preferredIndex =
        PickPreferredMode(kMonitorModes, mode->width, mode->height, 0, mode->refreshHz);
    return answer;
}

} // namespace quillspring
