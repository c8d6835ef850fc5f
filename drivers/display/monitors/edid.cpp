#include "drivers/display/monitors/edid.h"

#include <algorithm>
#include <numeric>

#include "common/byte_io.h"

namespace quillspring {
namespace {

constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// "VQK" in three five-bit letters (A = 1), big-endian.
constexpr uint8_t kManufacturer[2] = {0x5A, 0x2B};
constexpr uint8_t kChromaticity[10] = {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54};
constexpr uint8_t kMonitorName[13] = {'Q', 'u', 'i', 'l', 'l',  'S', 'p',
                                      'r', 'i', 'n', 'g', 0x0A, 0x20};

constexpr uint32_t kMaxActive = 4095;
constexpr uint32_t kHorizontalBlanking = 160;
constexpr uint32_t kVerticalBlanking = 30;

constexpr size_t kTimingOffset = 54;

void WriteDetailedTiming(uint8_t* t, uint32_t width, uint32_t height, uint32_t refreshHz) {
    if (width == 0 || height == 0) {
        width = 1920;
        height = 1080;
    }
    width = std::min(width, kMaxActive);
    height = std::min(height, kMaxActive);
    const uint64_t refresh = (refreshHz >= 1 && refreshHz <= 1000) ? refreshHz : 60;
    const uint64_t total = uint64_t{width + kHorizontalBlanking} * (height + kVerticalBlanking);
    // In 10 kHz units. At least 1: a clock of 0 marks an unused descriptor, and our own reader
    // would refuse the EDID of a tiny mode such as 1x1 at 1 Hz.
    const uint64_t clock = std::clamp<uint64_t>((total * refresh + 5000) / 10000, 1, 0xFFFF);

    StoreU16Le(t, static_cast<uint16_t>(clock));
    t[2] = static_cast<uint8_t>(width & 0xFF);
    t[3] = kHorizontalBlanking;
    t[4] = static_cast<uint8_t>((width >> 4) & 0xF0);
    t[5] = static_cast<uint8_t>(height & 0xFF);
    t[6] = kVerticalBlanking;
    t[7] = static_cast<uint8_t>((height >> 4) & 0xF0);
    t[8] = 0x30;  // horizontal front porch 48
    t[9] = 0x20;  // horizontal sync width 32
    t[10] = 0x35; // vertical front porch 3, sync width 5
    // 11..16: porch upper bits, image size and borders all 0.
    t[17] = 0x1A; // digital separate sync, H+ V-, progressive
}

void WriteDummyDescriptor(uint8_t* d) {
    d[3] = 0x10;
}

} // namespace

void BuildEdid(Edid& out, uint32_t serial, uint32_t width, uint32_t height, uint32_t refreshHz) {
    out.fill(0);
    uint8_t* e = out.data();
    std::copy(std::begin(kHeader), std::end(kHeader), e);
    e[8] = kManufacturer[0];
    e[9] = kManufacturer[1];
    StoreU16Le(e + 10, 1); // product code
    StoreU32Le(e + 12, serial);
    e[16] = 0;    // week
    e[17] = 0x24; // year 1990 + 36
    e[18] = 1;    // version 1.4
    e[19] = 4;
    e[20] = 0x80; // digital input
    e[23] = 0x78; // gamma 2.20
    e[24] = 0x06; // sRGB, preferred timing is native
    std::copy(std::begin(kChromaticity), std::end(kChromaticity), e + 25);
    std::fill(e + 38, e + 54, 0x01); // no standard timings
    WriteDetailedTiming(e + kTimingOffset, width, height, refreshHz);
    e[75] = 0xFC; // display product name
    std::copy(std::begin(kMonitorName), std::end(kMonitorName), e + 77);
    WriteDummyDescriptor(e + 90);
    WriteDummyDescriptor(e + 108);
    e[126] = 0; // no extensions
    const unsigned sum = std::accumulate(e, e + 127, 0u);
    e[127] = static_cast<uint8_t>((256 - sum % 256) % 256);
}

uint32_t ComputeEdidSerial(uint32_t slot, uint32_t width, uint32_t height) {
    uint8_t bytes[28];
    std::fill(bytes, bytes + 16, 0xFF);
    StoreU32Le(bytes + 16, slot);
    StoreU32Le(bytes + 20, width);
    StoreU32Le(bytes + 24, height);
    uint32_t hash = 0x811C9DC5;
    for (uint8_t b : bytes) {
        hash ^= b;
        hash *= 0x01000193;
    }
    return hash;
}

std::optional<DisplayMode> ParseEdid(std::span<const uint8_t> edid) {
    if (edid.size() != kEdidSize) return std::nullopt;
    if (!std::equal(std::begin(kHeader), std::end(kHeader), edid.begin())) return std::nullopt;
    if (std::accumulate(edid.begin(), edid.end(), 0u) % 256 != 0) return std::nullopt;
    if (edid[8] != kManufacturer[0] || edid[9] != kManufacturer[1]) return std::nullopt;
    const uint8_t* t = edid.data() + kTimingOffset;
    const uint64_t clock = LoadU16Le(t);
    const uint32_t width = t[2] | uint32_t{static_cast<uint8_t>(t[4] >> 4)} << 8;
    const uint32_t height = t[5] | uint32_t{static_cast<uint8_t>(t[7] >> 4)} << 8;
    if (clock == 0 || width == 0 || height == 0) return std::nullopt;
    const uint64_t hTotal = width + (t[3] | uint32_t{t[4] & 0x0Fu} << 8);
    const uint64_t vTotal = height + (t[6] | uint32_t{t[7] & 0x0Fu} << 8);
    const uint64_t total = hTotal * vTotal;
    const uint64_t refresh = (clock * 10000 + total / 2) / total;
    return DisplayMode{width, height, static_cast<uint32_t>(refresh)};
}

} // namespace quillspring
