/*
 * Checks the registry read against real values under HKEY_CURRENT_USER, then feeds them through
 * the setting rules.
 */
#include "drivers/display/driver/driver_settings_win.h"

#include <gtest/gtest.h>
#include <string>

namespace quillspring {
namespace {

// A key of this test's own, so that runs side by side do not meet.
class RegistryDword : public testing::Test {
protected:
    // Each process gets its own subkey, named by its id. The destructor removes the whole tree
    // even when an assertion failed.
    RegistryDword()
        : subkey_(L"Software\\QuillSpringTest\\" + std::to_wstring(GetCurrentProcessId())) {}
    ~RegistryDword() override { RegDeleteTreeW(HKEY_CURRENT_USER, subkey_.c_str()); }

    void Write(const wchar_t* name, DWORD type, const void* data, DWORD size) {
        // ASSERT_EQ in this void helper ends only the helper on failure, not the test.
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, subkey_.c_str(), name, type, data, size),
                  ERROR_SUCCESS);
    }
    std::optional<uint32_t> Read(const wchar_t* name) {
        return ReadRegistryDword(HKEY_CURRENT_USER, subkey_.c_str(), name);
    }

    std::wstring subkey_;
};

TEST_F(RegistryDword, ReadsADwordAndNothingElse) {
    EXPECT_EQ(Read(kBitrateBpsValue), std::nullopt) << "no key yet";
    const DWORD bitrate = 8000000;
    // The value goes under the same name the driver reads, but in this test's own key.
    Write(kBitrateBpsValue, REG_DWORD, &bitrate, sizeof bitrate);
    EXPECT_EQ(Read(kBitrateBpsValue), 8000000u);
    EXPECT_EQ(BitrateOverride(Read(kBitrateBpsValue)), 8000000u);

    const wchar_t text[] = L"0";
    // sizeof text counts the terminator: two wide characters, four bytes.
    Write(kAmdHwEncodeValue, REG_SZ, text, sizeof text);
    EXPECT_EQ(Read(kAmdHwEncodeValue), std::nullopt) << "a string is not the setting";
    // An unreadable value keeps hardware encoding allowed.
    EXPECT_TRUE(AmdHardwareEncodeAllowed(Read(kAmdHwEncodeValue)));

    const DWORD off = 0;
    Write(kAmdHwEncodeValue, REG_DWORD, &off, sizeof off);
    // A real DWORD 0 is the only thing shown turning encoding off.
    EXPECT_FALSE(AmdHardwareEncodeAllowed(Read(kAmdHwEncodeValue)));
}

} // namespace
} // namespace quillspring
