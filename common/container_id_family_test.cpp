/*
 * Checks that each family member has the expected in-memory byte layout and maps back to its own
 * index. Also checks that MemberIndex rejects slot bytes of eight or more and any one-bit change
 * in the first fifteen bytes.
 */
#include "common/container_id_family.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

TEST(VirtualContainerIdFamily, MembersAreTheEightSlotIds) {
    for (uint32_t n = 0; n < VirtualContainerIdFamily::kMemberCount; ++n) {
        const Guid id = VirtualContainerIdFamily::Member(n);
        // {72D0952D-1DFD-4C10-BFE9-202CA68B54nn} in memory.
        const std::array<uint8_t, kGuidSize> expected = {
            0x2D, 0x95, 0xD0, 0x72, 0xFD, 0x1D, 0x10, 0x4C,
            0xBF, 0xE9, 0x20, 0x2C, 0xA6, 0x8B, 0x54, static_cast<uint8_t>(n)};
        EXPECT_EQ(GuidToBytes(id), expected);
        EXPECT_EQ(VirtualContainerIdFamily::MemberIndex(id), n);
    }
}

TEST(VirtualContainerIdFamily, RecognisesOnlyTheFirstFifteenBytesWithASlotBelowEight) {
    const std::array<uint8_t, kGuidSize> member5 = GuidToBytes(VirtualContainerIdFamily::Member(5));
    EXPECT_EQ(VirtualContainerIdFamily::MemberIndex(member5), 5u);

    std::array<uint8_t, kGuidSize> ninth = member5;
    // 8 is the first slot past kMemberCount, so it is refused even though bytes 0-14 match.
    ninth[15] = 8;
    EXPECT_EQ(VirtualContainerIdFamily::MemberIndex(ninth), std::nullopt);
    ninth[15] = 0xFF;
    EXPECT_EQ(VirtualContainerIdFamily::MemberIndex(ninth), std::nullopt);

    // A change in any of the first fifteen bytes leaves the family.
    for (size_t i = 0; i < 15; ++i) {
        std::array<uint8_t, kGuidSize> other = member5;
        // Flipping the lowest bit of one byte at a time shows that every one of the fifteen prefix
        // bytes is compared.
        other[i] ^= 0x01;
        EXPECT_EQ(VirtualContainerIdFamily::MemberIndex(other), std::nullopt) << "byte " << i;
    }
    EXPECT_EQ(VirtualContainerIdFamily::MemberIndex(Guid{}), std::nullopt);
}

} // namespace
} // namespace quillspring
