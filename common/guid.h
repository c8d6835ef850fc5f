// A GUID as a plain record, for code that must not see <windows.h>. Its wire form is the in-memory
// layout of a Windows GUID: Data1 u32, Data2 u16 and Data3 u16 little-endian, then Data4's 8 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quillspring {

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    std::array<uint8_t, 8> data4{};

    friend bool operator==(const Guid&, const Guid&) = default;
};

inline constexpr size_t kGuidSize = 16;

std::array<uint8_t, kGuidSize> GuidToBytes(const Guid& guid);
Guid GuidFromBytes(std::span<const uint8_t, kGuidSize> bytes);

} // namespace quillspring
