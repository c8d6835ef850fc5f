/*
 * Reads the two settings from HKEY_LOCAL_MACHINE on every call and passes them through the range
 * and switch rules.
 */
#include "drivers/display/driver/driver_settings_win.h"

namespace quillspring {

std::optional<uint32_t> ReadRegistryDword(HKEY root, const wchar_t* subkey, const wchar_t* value) {
    DWORD data = 0;
    DWORD size = sizeof data;
    // RRF_RT_REG_DWORD makes a value of any other type fail like an absent one, so a string "0"
    // does not count. size starts at the DWORD's four bytes.
    if (RegGetValueW(root, subkey, value, RRF_RT_REG_DWORD, nullptr, &data, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return data;
}

std::optional<uint32_t> ReadBitrateOverride() {
    return BitrateOverride(
        ReadRegistryDword(HKEY_LOCAL_MACHINE, kDriverSettingsKey, kBitrateBpsValue));
}

bool ReadAmdHardwareEncodeAllowed() {
    return AmdHardwareEncodeAllowed(
        ReadRegistryDword(HKEY_LOCAL_MACHINE, kDriverSettingsKey, kAmdHwEncodeValue));
}

} // namespace quillspring
