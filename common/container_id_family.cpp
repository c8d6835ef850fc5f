/*
 * Builds and recognises the container GUIDs that share one base and differ only in their last
 * in-memory byte, the slot number.
 */
#include "common/container_id_family.h"

#include <algorithm>
#include <cassert>

namespace quillspring {
namespace {

constexpr Guid kFamilyBase{
    0x72D0952D, 0x1DFD, 0x4C10, {0xBF, 0xE9, 0x20, 0x2C, 0xA6, 0x8B, 0x54, 0x00}};

} // namespace

Guid VirtualContainerIdFamily::Member(uint32_t n) {
    assert(n < kMemberCount);
    Guid id = kFamilyBase;
    // data4[7] is in-memory byte 15, so Member(5) ends in 0x05.
    id.data4[7] = static_cast<uint8_t>(n);
    return id;
}

std::optional<uint32_t> VirtualContainerIdFamily::MemberIndex(std::span<const uint8_t, 16> bytes) {
    const std::array<uint8_t, kGuidSize> base = GuidToBytes(kFamilyBase);
    // The first fifteen in-memory bytes must match the base. Byte 15 is the slot and is then
    // checked against kMemberCount.
    if (!std::equal(base.begin(), base.begin() + 15, bytes.begin())) return std::nullopt;
    if (bytes[15] >= kMemberCount) return std::nullopt;
    return bytes[15];
}

std::optional<uint32_t> VirtualContainerIdFamily::MemberIndex(const Guid& guid) {
    const std::array<uint8_t, kGuidSize> bytes = GuidToBytes(guid);
    return MemberIndex(std::span<const uint8_t, kGuidSize>(bytes));
}

} // namespace quillspring
