// The modes the driver offers Windows for each virtual monitor: 29 monitor modes (the monitor's
// own list, with one preferred) and 35 target modes (what the adapter can drive), and the mode
// answers the display framework's callbacks give, as plain records. The framework glue turns them
// into its own structures.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "drivers/display/monitors/display_mode.h"

namespace quillspring {

inline constexpr size_t kMonitorModeCount = 29;
inline constexpr size_t kTargetModeCount = 35;
extern const std::array<DisplayMode, kMonitorModeCount> kMonitorModes;
extern const std::array<DisplayMode, kTargetModeCount> kTargetModes;

// A video signal description without the Windows types: rationals as numerator/denominator.
struct SignalTiming {
    uint64_t pixelRate = 0;
    uint32_t hSyncNumerator = 0, hSyncDenominator = 1;
    uint32_t vSyncNumerator = 0, vSyncDenominator = 1;
    uint32_t activeWidth = 0, activeHeight = 0;
    uint32_t totalWidth = 0, totalHeight = 0;
    uint32_t videoStandard = 255; // other
    uint32_t vSyncFreqDivider = 0;
    uint32_t scanLineOrdering = 1; // progressive
};

// Monitor modes carry vSyncFreqDivider 0, target modes 1; everything else follows the mode.
SignalTiming MonitorModeTiming(const DisplayMode& mode);
SignalTiming TargetModeTiming(const DisplayMode& mode);

// The index of the mode closest to width x height: first the aspect ratio, then the area; among
// the modes of that size the first one at exactly refreshHz when there is one. A zero width or
// height (nothing announced) gives defaultIndex.
size_t PickPreferredMode(std::span<const DisplayMode> modes, uint32_t width, uint32_t height,
                         size_t defaultIndex, uint32_t refreshHz);

// The answer to "which monitor modes does this description give", for a mode buffer of
// `capacity` entries. The count is always kMonitorModeCount; the modes are kMonitorModes.
struct MonitorModeAnswer {
    enum class Result { CountOnly, BufferTooSmall, InvalidDescription, Filled };
    Result result = Result::CountOnly;
    uint32_t count = kMonitorModeCount;
    size_t preferredIndex = 0;
    DisplayMode edidMode; // Filled only: the mode the description's EDID carries
};
MonitorModeAnswer AnswerMonitorDescription(std::span<const uint8_t> edid, uint32_t capacity);

} // namespace quillspring
