/*
 * Checks the two registry value rules with plain numbers, with no registry involved.
 */
#include "drivers/display/driver/driver_config.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

// Each case pairs a registry value with the override expected. Each bound and the value just past
// it pin the inclusive range, and 0xFFFFFFFF checks the top of uint32_t.
TEST(DriverConfig, BitrateOverrideOnlyWithinItsRange) {
    const struct {
        std::optional<uint32_t> value;
        std::optional<uint32_t> used;
    } cases[] = {
        {std::nullopt, std::nullopt}, {0u, std::nullopt},          {999999u, std::nullopt},
        {1000000u, 1000000u},         {20000000u, 20000000u},      {100000000u, 100000000u},
        {100000001u, std::nullopt},   {0xFFFFFFFFu, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(BitrateOverride(c.value), c.used);
}

TEST(DriverConfig, OnlyZeroTurnsAmdHardwareEncodingOff) {
    EXPECT_TRUE(AmdHardwareEncodeAllowed(std::nullopt));
    // Only zero disables encoding; 1 and the largest value both keep it on.
    EXPECT_FALSE(AmdHardwareEncodeAllowed(0u));
    EXPECT_TRUE(AmdHardwareEncodeAllowed(1u));
    EXPECT_TRUE(AmdHardwareEncodeAllowed(0xFFFFFFFFu));
}

} // namespace
} // namespace quillspring
