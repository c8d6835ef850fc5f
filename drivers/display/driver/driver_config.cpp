/*
 * Turns raw registry values into the driver's settings, keeping the range and default rules apart
 * from the registry reads.
 */
#include "drivers/display/driver/driver_config.h"

namespace quillspring {

std::optional<uint32_t> BitrateOverride(std::optional<uint32_t> registryValue) {
    // Both bounds are inclusive: 1000000 passes and 999999 falls back to the default.
    if (!registryValue || *registryValue < kMinBitrateBps || *registryValue > kMaxBitrateBps) {
        return std::nullopt;
    }
    return registryValue;
}

bool AmdHardwareEncodeAllowed(std::optional<uint32_t> registryValue) {
    return !registryValue || *registryValue != 0;
}

} // namespace quillspring
