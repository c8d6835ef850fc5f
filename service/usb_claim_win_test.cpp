// The phone claimer's Windows side: its claim records in the registry, the watcher thread seeing
// a wanted-mutex come and go (over the fake device layer: Wine has no WinUSB, and its driver
// install and uninstall calls end the process), and the SetupDi scan against a phone written into
// Wine's device registry.
#include "service/usb_claim_win.h"

#include <setupapi.h>

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "service/service_log.h"
#include "service/testing/fake_pnp.h"

namespace quillspring::keeper {
namespace {

using testing::FakeClaimStore;
using testing::FakeNode;
using testing::FakePnp;

// Builds a name from the stem, the process id and the tick count, so that repeated or parallel
// runs each get their own registry key or mutex. For example, the stem "QSPHONE" in process 4120
// at tick 900 gives "QSPHONE4120_900".
std::wstring Unique(const wchar_t* stem) {
    return stem + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetTickCount64());
}

// Looks only under HKLM and closes the key at once. Any failure to open it, not just absence,
// counts as missing.
bool KeyExists(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// The test mixes records the store wrote with values it must leave out of a listing: a string, a
// 64-bit number, and a DWORD under a 600-character name. Only the two DWORD records with state 1
// are expected back.
TEST(ClaimRecords, ListSkipsOddValuesAndDeleteTakesTheEmptyParents) {
    const std::wstring root = L"SOFTWARE\\" + Unique(L"QuillSpringTestMaker");
    const std::wstring key = root + L"\\QuillSpring\\UsbClaim";
    RegistryClaimStore store(key);
    store.Write(L"USB\\VID_1\\A", 1);
    HKEY raw = nullptr;
    // This open can only succeed because the first Write created the key together with its two new
    // parents under the unique root.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &raw), 0);
    const wchar_t text[] = L"odd";
    RegSetValueExW(raw, L"USB\\VID_2\\TEXT", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   sizeof text);
    const uint64_t wide = 1;
    RegSetValueExW(raw, L"USB\\VID_3\\QWORD", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&wide),
                   sizeof wide);
    // This value is a well-formed DWORD 1, yet the expected list omits it, so a name this long is
    // never reported.
    const std::wstring long_name(600, L'L');
    const DWORD one = 1;
    RegSetValueExW(raw, long_name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                   sizeof one);
    RegCloseKey(raw);
    store.Write(L"USB\\VID_4\\B", 1);
    store.Write(L"USB\\VID_5\\C", 3);

    std::vector<std::wstring> answered = store.ListWithState(1);
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::wstring>{L"USB\\VID_1\\A", L"USB\\VID_4\\B"}));
    EXPECT_EQ(store.ListWithState(3), std::vector<std::wstring>{L"USB\\VID_5\\C"});
    EXPECT_EQ(store.Read(L"USB\\VID_5\\C"), 3u);
    store.Write(L"USB\\VID_5\\C", 0);
    EXPECT_EQ(store.Read(L"USB\\VID_5\\C"), 0u);

    // A sibling keeps the maker's key; the product key goes.
    const std::wstring sibling = root + L"\\Other";
    // The sibling under the root makes DeleteAll's parent cleanup stop there: root\QuillSpring is
    // left empty and goes, but the root still holds Other and stays.
    HKEY made = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, sibling.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &made,
                    nullptr);
    RegCloseKey(made);
    long error = 0;
    EXPECT_TRUE(store.DeleteAll(error));
    EXPECT_FALSE(KeyExists(key));
    EXPECT_FALSE(KeyExists(root + L"\\QuillSpring"));
    EXPECT_TRUE(KeyExists(root));
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, sibling.c_str());
    // With the sibling gone, the root holds no subkeys and no values, so this call removes it.
    DeleteRegistryKeyIfEmpty(root);
    EXPECT_FALSE(KeyExists(root));
    EXPECT_TRUE(store.DeleteAll(error)); // nothing left is fine
}

// Polls up to 400 times at 25 ms, about 10 s in all. It returns as soon as the condition holds,
// and gives false on timeout so the test fails instead of hanging.
bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 400; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

TEST(PhoneWatcherThread, FollowsTheWantedMutexAndGivesPhonesBack) {
    const std::wstring phone = L"USB\\VID_18D1&PID_4EE1\\WATCHED";
    FakePnp pnp;
    pnp.nodes[phone] = FakeNode{};
    FakeClaimStore store;
    PhoneWatcherConfig config;
    config.wanted_mutex_name = L"Local\\" + Unique(L"QuillSpringTest.UsbWanted");
    config.period_ms = 50;
    ScopedServiceLogCapture capture;
    // A manual-reset event that starts unset. It must be set before Stop, as at the end of the
    // test.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    PhoneWatcher watcher(pnp, store, config);
    watcher.Start(stop);
    EXPECT_TRUE(capture.Contains("  [usb] no arrival notifications; falling back to the 2 s scan"));
    EXPECT_TRUE(capture.Contains("  [usb] phone watcher started"));

    // As the host's USB pump does: created without ownership, held while it runs.
    HANDLE wanted = CreateMutexW(nullptr, FALSE, config.wanted_mutex_name.c_str());
    ASSERT_NE(wanted, nullptr);
    // The watcher only sees that a mutex of this name exists; it neither needs to own it nor owns
    // it.
    EXPECT_TRUE(WaitFor([&] { return capture.Contains("  [usb] bridge wants USB"); }));
    EXPECT_TRUE(WaitFor([&] { return capture.Contains("answers AOA"); }));
    // This is the only handle, so closing it destroys the mutex, and the next scan reports that
    // the bridge no longer wants USB.
    CloseHandle(wanted);
    EXPECT_TRUE(WaitFor([&] { return capture.Contains("  [usb] bridge no longer wants USB"); }));
    EXPECT_TRUE(WaitFor([&] { return capture.Contains("(bridge stopped)"); }));
    SetEvent(stop);
    watcher.Stop(true);
    // Giving the phones back leaves no claim records. The fake saw exactly one install for the
    // watched phone during the whole run.
    EXPECT_TRUE(store.values.empty());
    EXPECT_EQ(pnp.Count("install USB\\VID_18D1&PID_4EE1\\WATCHED"), 1);
    CloseHandle(stop);
}

TEST(PhoneWatcherThread, GivesClaimedPhonesBackAtStopButNotAtShutdown) {
    // Runs the same scenario once with a give-back and once as at system shutdown. The mutex is
    // held throughout, so the bridge still wants USB when the stop arrives.
    for (bool give_back : {true, false}) {
        const std::wstring phone = L"USB\\VID_18D1&PID_4EE1\\STOPPED";
        FakePnp pnp;
        pnp.nodes[phone] = FakeNode{.service = L"WinUSB"};
        FakeClaimStore store;
        PhoneWatcherConfig config;
        config.wanted_mutex_name = L"Local\\" + Unique(L"QuillSpringTest.UsbWanted");
        HANDLE wanted = CreateMutexW(nullptr, FALSE, config.wanted_mutex_name.c_str());
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        {
            PhoneWatcher watcher(pnp, store, config);
            // Seeds an answered claim before Start, as if an earlier run had already claimed a
            // phone bound to WinUSB.
            store.values[phone] = kClaimAnswered;
            watcher.Start(stop);
            SetEvent(stop);
            const auto before = std::chrono::steady_clock::now();
            // The stop is already set, so the thread must be joined well inside the 3 s bound.
            // With give_back true the record drops to 0; with false it keeps kClaimAnswered.
            watcher.Stop(give_back);
            EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
        }
        EXPECT_EQ(store.Read(phone), give_back ? 0u : uint32_t{kClaimAnswered}) << give_back;
        CloseHandle(stop);
        CloseHandle(wanted);
    }
}

// A phone written into Wine's device registry, removed again at the end.
struct RegisteredDevice {
    HDEVINFO set = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA data{};
    bool made = false;
    RegisteredDevice(const std::wstring& id, const std::wstring& service,
                     const std::wstring& compatible) {
        data.cbSize = sizeof data;
        const GUID usb_class = {
            0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
        set = SetupDiCreateDeviceInfoList(&usb_class, nullptr);
        // Only a device that was both created and registered counts as made. The destructor
        // removes only such a device.
        made = SetupDiCreateDeviceInfoW(set, id.c_str(), &usb_class, nullptr, nullptr, 0, &data) &&
               SetupDiRegisterDeviceInfo(set, &data, 0, nullptr, nullptr, nullptr);
        if (!made) return;
        // Drops the last path segment, the serial, for the hardware ID. For example,
        // "USB\VID_18D1&PID_4EE1\QSPHONE…" gives "USB\VID_18D1&PID_4EE1". The two nulls end the
        // REG_MULTI_SZ list, and the byte size counts both.
        const std::wstring hardware = id.substr(0, id.rfind(L'\\')) + L'\0' + L'\0';
        const std::wstring compat = compatible + L'\0' + L'\0';
        SetupDiSetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID,
                                          reinterpret_cast<const BYTE*>(hardware.data()),
                                          static_cast<DWORD>(hardware.size() * 2));
        SetupDiSetDeviceRegistryPropertyW(set, &data, SPDRP_COMPATIBLEIDS,
                                          reinterpret_cast<const BYTE*>(compat.data()),
                                          static_cast<DWORD>(compat.size() * 2));
        // The service is a single string, so its size counts one terminating null.
        SetupDiSetDeviceRegistryPropertyW(set, &data, SPDRP_SERVICE,
                                          reinterpret_cast<const BYTE*>(service.c_str()),
                                          static_cast<DWORD>((service.size() + 1) * 2));
    }
    // Removes the device before destroying the list. The list is destroyed even when creation
    // failed, as long as the list itself was made.
    ~RegisteredDevice() {
        if (made) SetupDiRemoveDevice(set, &data);
        if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
    }
};

TEST(SetupDiPhoneLayer, ScansPhonesAndPreparesThemForWinUsb) {
    const std::wstring serial = Unique(L"QSPHONE");
    const std::wstring phone_id = L"USB\\VID_18D1&PID_4EE1\\" + serial;
    const std::wstring mouse_id = L"USB\\VID_046D&PID_C52B\\" + serial;
    // Both devices share the unique serial. The phone carries the MTP compatible ID and the mouse
    // a HID class ID, so the scan must tell them apart.
    RegisteredDevice phone(phone_id, L"WUDFWpdMtp", L"USB\\MS_COMP_MTP");
    RegisteredDevice mouse(mouse_id, L"HidUsb", L"USB\\Class_03");
    ASSERT_TRUE(phone.made && mouse.made) << GetLastError();

    auto layer = MakeSetupDiPhoneLayer();
    int candidates = 0;
    bool saw_mouse = false;
    for (const UsbDeviceEntry& device : layer->ListUsbDevices()) {
        // The comparison ignores case, so a match does not depend on the case in which the scan
        // reports the instance id.
        if (_wcsicmp(device.instance_id.c_str(), phone_id.c_str()) == 0) {
            EXPECT_TRUE(IsPhoneCandidate(device));
            ++candidates;
        }
        if (_wcsicmp(device.instance_id.c_str(), mouse_id.c_str()) == 0) {
            EXPECT_FALSE(IsPhoneCandidate(device));
            saw_mouse = true;
        }
    }
    EXPECT_EQ(candidates, 1);
    EXPECT_TRUE(saw_mouse);

    // 0 means success. The check then reads DeviceInterfaceGUIDs from the device's hardware key.
    // The zeroed buffer makes the first string of the multi-string compare on its own.
    EXPECT_EQ(layer->PrepareForWinUsb(phone_id), 0u);
    HKEY key =
        SetupDiOpenDevRegKey(phone.set, &phone.data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    ASSERT_NE(key, INVALID_HANDLE_VALUE);
    wchar_t value[128] = {};
    DWORD size = sizeof value, type = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"DeviceInterfaceGUIDs", nullptr, &type,
                               reinterpret_cast<BYTE*>(value), &size),
              0);
    RegCloseKey(key);
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    EXPECT_STREQ(value, L"{C2D4E5F6-1A2B-3C4D-5E6F-7A8B9C0D1E2F}");
    // An instance id that no device has must give back a nonzero error.
    EXPECT_NE(layer->PrepareForWinUsb(L"USB\\VID_0000&PID_0000\\NOBODY"), 0u);
}

} // namespace
} // namespace quillspring::keeper
