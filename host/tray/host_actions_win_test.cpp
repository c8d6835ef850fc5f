// The registry and event actions against scratch copies of HKCU and HKLM (redirected in this
// process only), so that no test writes a Run value the prefix would start.
#include "host/tray/host_actions_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "host/base/log.h"

namespace quillspring {
namespace {

// Redirects a predefined root, for this process only, to a fresh scratch key under the real
// HKEY_CURRENT_USER. The tests' writes under HKCU or HKLM then land in a tree the destructor
// deletes.
class RedirectedRoot {
public:
    RedirectedRoot(HKEY root, const wchar_t* scratch) : root_(root), scratch_name_(scratch) {
        // Deleting first clears whatever an interrupted earlier run left, so each test starts with
        // no values.
        RegDeleteTreeW(HKEY_CURRENT_USER, scratch_name_);
        RegCreateKeyExW(HKEY_CURRENT_USER, scratch_name_, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &scratch_, nullptr);
        // The scratch key is opened before the override, so even when root_ is HKCU itself the
        // scratch key stays under the real HKCU.
        RegOverridePredefKey(root_, scratch_);
    }
    ~RedirectedRoot() {
        // The override is undone before the tree is deleted, so the deletion addresses the real
        // HKCU path rather than a path inside the scratch key.
        RegOverridePredefKey(root_, nullptr);
        RegCloseKey(scratch_);
        RegDeleteTreeW(HKEY_CURRENT_USER, scratch_name_);
    }

private:
    HKEY root_;
    const wchar_t* scratch_name_;
    HKEY scratch_ = nullptr;
};

// Full round trip on the redirected HKCU: absent, set, read back as the quoted module path plus
// --tray, deleted, then deleted again.
TEST(HostActionsWin, StartAtSignInWritesReadsAndDeletesTheRunValue) {
    RedirectedRoot hkcu(HKEY_CURRENT_USER, L"Software\\QuillSpringTests\\RunHkcu");
    EXPECT_FALSE(IsStartAtSignInSet());
    ASSERT_TRUE(SetStartAtSignIn(true));
    EXPECT_TRUE(IsStartAtSignInSet());
    wchar_t data[400] = {};
    DWORD size = sizeof data;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                           L"QuillSpring", RRF_RT_REG_SZ, nullptr, data, &size),
              ERROR_SUCCESS);
    wchar_t path[260] = {};
    GetModuleFileNameW(nullptr, path, 260);
    // SetStartAtSignIn asks for the running process's module, so the test executable's own path is
    // the one expected here.
    EXPECT_EQ(std::wstring(data), L"\"" + std::wstring(path) + L"\" --tray");
    EXPECT_TRUE(SetStartAtSignIn(false));
    EXPECT_FALSE(IsStartAtSignInSet());
    EXPECT_TRUE(SetStartAtSignIn(false)) << "already off is success";
}

// Under a redirected HKLM: no status until Status exists, an empty vendor until Vendor is written,
// and no status at all once Status outgrows the read buffer.
TEST(HostActionsWin, WintabStatusIsReadOnlyWhenTheServiceWroteIt) {
    RedirectedRoot hklm(HKEY_LOCAL_MACHINE, L"Software\\QuillSpringTests\\WintabHklm");
    EXPECT_EQ(ReadWintabSlotStatus(), std::nullopt);
    const wchar_t* key = L"SOFTWARE\\MossGrove Studios\\QuillSpring\\Wintab";
    const auto set = [key](const wchar_t* name, const std::wstring& value) {
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    };
    set(L"Status", L"taken");
    auto status = ReadWintabSlotStatus();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->status, "taken");
    EXPECT_EQ(status->vendor, "") << "no Vendor value";
    set(L"Vendor", L"wacom_tablet.dll");
    EXPECT_EQ(ReadWintabSlotStatus()->vendor, "wacom_tablet.dll");
    set(L"Status", std::wstring(300, L'x')); // 600 bytes: more than the service ever writes
    EXPECT_EQ(ReadWintabSlotStatus(), std::nullopt);
}

// Before the test creates the events the request fails and logs error 2; afterwards only the event
// for the requested state is signaled.
TEST(HostActionsWin, WintabRequestSetsTheServicesEvent) {
    ScopedLogCapture log;
    EXPECT_FALSE(RequestWintabSlot(true)) << "no service, no event";
    EXPECT_TRUE(log.Contains("[bridge] wintab slot: service event unavailable (err 2)\n"));
    // Auto-reset events created unsignaled, so a zero-timeout wait reports exactly whether
    // RequestWintabSlot set each one; the successful wait on off also resets it.
    const HANDLE on = CreateEventW(nullptr, FALSE, FALSE, L"Global\\QuillSpring.WintabOn");
    const HANDLE off = CreateEventW(nullptr, FALSE, FALSE, L"Global\\QuillSpring.WintabOff");
    EXPECT_TRUE(RequestWintabSlot(false));
    EXPECT_EQ(WaitForSingleObject(off, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(on, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(log.Contains("[bridge] wintab slot: asked the service to turn it off\n"));
    CloseHandle(on);
    CloseHandle(off);
}

} // namespace
} // namespace quillspring
