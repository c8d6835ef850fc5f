// The mode guard's arithmetic: which listed mode best fits a device's request, the refresh rate
// it may ask of it, and the rates to try in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "host/display/display_system.h"

namespace quillspring {

// The mode nearest in aspect ratio to width x height, then nearest in area; the earlier mode on a
// tie. Modes with a zero side are skipped. Nothing when no mode qualifies.
std::optional<size_t> BestFitIndex(std::span<const DisplayMode> modes, uint32_t width,
                                   uint32_t height);

// Large modes (over 2,500,000 pixels) are not driven above 60 Hz.
uint32_t CapRefresh(uint32_t width, uint32_t height, uint32_t refreshHz);

// 0 and rates above 1000 Hz are not real requests.
bool IsPlausibleRefresh(uint32_t refreshHz);

// The rates a full commit tries, each up to three times: the asked one, then the mode's own
// (once when they are equal).
std::vector<uint32_t> RefreshCandidates(uint32_t requestedHz, uint32_t modeHz);

// (num + den / 2) / den, 0 when den is 0.
uint32_t NearestRational(uint32_t numerator, uint32_t denominator);

// Among the modes of exactly this size, the first at refreshHz (when non-zero), else the one
// with the lowest rate (the earliest on ties).
std::optional<size_t> FindModeIndex(std::span<const DisplayMode> modes, uint32_t width,
                                    uint32_t height, uint32_t refreshHz);

} // namespace quillspring
