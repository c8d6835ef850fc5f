// The driver's settings as the encoder creation reads them from the registry, each time it needs
// them (an administrator may change them while the driver runs).
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

#include "drivers/display/driver/driver_config.h"

namespace quillspring {

// The REG_DWORD, or nothing when it is absent or of another type.
std::optional<uint32_t> ReadRegistryDword(HKEY root, const wchar_t* subkey, const wchar_t* value);

// BitrateBps when set within its range; the encoder otherwise uses kDefaultBitrateBps.
std::optional<uint32_t> ReadBitrateOverride();
// False when AmdHwEncode is 0.
bool ReadAmdHardwareEncodeAllowed();

} // namespace quillspring
