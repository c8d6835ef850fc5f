// The EDID of each virtual monitor: 128 bytes of EDID 1.4 that the driver builds for the mode a
// device asked for, so that Windows prefers exactly that mode, and the reader of those EDIDs.
//
// Manufacturer VQK, product 1 (hardware id VQK0001), name "QuillSpring", one detailed timing with
// fixed blanking (160 pixels, 30 lines). ParseEdid accepts only EDIDs of this driver; every EDID
// BuildEdid writes is one ParseEdid accepts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "drivers/display/monitors/display_mode.h"

namespace quillspring {

inline constexpr size_t kEdidSize = 128;
using Edid = std::array<uint8_t, kEdidSize>;

// A zero width or height gives 1920x1080; sizes are clamped to 4095, a refresh outside 1..1000
// gives 60 Hz.
void BuildEdid(Edid& out, uint32_t serial, uint32_t width, uint32_t height, uint32_t refreshHz);

// FNV-1a over sixteen 0xFF bytes and the slot, width and height (u32 little-endian each), so a
// new mode of a slot is a new monitor to Windows.
uint32_t ComputeEdidSerial(uint32_t slot, uint32_t width, uint32_t height);

// The preferred timing of one of our own EDIDs, the refresh rounded to the nearest Hz.
std::optional<DisplayMode> ParseEdid(std::span<const uint8_t> edid);

} // namespace quillspring
