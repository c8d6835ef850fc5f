// The display driver's two settings: REG_DWORD values under HKEY_LOCAL_MACHINE
// SOFTWARE\QuillSpring, written by an administrator if at all. Nothing in the system writes them.
#pragma once

#include <cstdint>
#include <optional>

namespace quillspring {

inline constexpr wchar_t kDriverSettingsKey[] = L"SOFTWARE\\QuillSpring";
inline constexpr wchar_t kBitrateBpsValue[] = L"BitrateBps";
inline constexpr wchar_t kAmdHwEncodeValue[] = L"AmdHwEncode";

inline constexpr uint32_t kDefaultBitrateBps = 20000000;
inline constexpr uint32_t kMinBitrateBps = 1000000;
inline constexpr uint32_t kMaxBitrateBps = 100000000;

// The registry's BitrateBps when it lies within 1000000..100000000; anything else keeps the
// default.
std::optional<uint32_t> BitrateOverride(std::optional<uint32_t> registryValue);
// AmdHwEncode 0 turns hardware encoding off on AMD adapters; absent or any other value keeps it.
bool AmdHardwareEncodeAllowed(std::optional<uint32_t> registryValue);

} // namespace quillspring
