// Windows' side of the checks, for real: the network list walk against IP Helper's gateway
// adapters, and the elevated launch and its waiter with cmd.exe standing in for the host (a test
// never starts a copy of itself: that would run its tests again).
#include <windows.h>

#include <setupapi.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>

#include "host/base/log.h"
#include "host/netcheck/make_private_win.h"
#include "host/netcheck/network_system_win.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;

// Narrows each UTF-16 unit to one byte, which is correct only for ASCII text such as the serial
// built below.
std::string Utf16ToUtf8Ascii(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

std::string Lower(std::string text) {
    // The unsigned char cast keeps tolower defined for bytes above 127.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(NetworkListWin, EveryGatewayAdapterCarriesAConnectedNetwork) {
    std::vector<ConnectedNetwork> networks;
    std::string error;
    // Every network's category must be at most kNetworkOther. Every gateway adapter id, compared
    // case-insensitively, must appear among the networks' adapter ids.
    ASSERT_TRUE(ForEachConnectedNetwork(networks, error)) << error;
    std::vector<std::string> seen;
    for (const ConnectedNetwork& n : networks) {
        EXPECT_LE(n.category, kNetworkOther);
        for (const std::string& id : n.adapter_ids) seen.push_back(Lower(id));
    }
    for (const std::string& gateway : ListGatewayAdapterIds()) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), Lower(gateway)), seen.end()) << gateway;
        // Gateway adapter ids are expected in brace form.
        EXPECT_EQ(gateway.front(), '{');
    }
}

// A USB device staged in the system's device list (SetupAPI), removed again at the end.
class StagedUsbDevice {
public:
    StagedUsbDevice(const std::wstring& instance, const std::vector<std::wstring>& hardware,
                    const std::vector<std::wstring>& compatible) {
        static const GUID kUsbClass = {
            0x36fc9e60, 0xc465, 0x11cf, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
        // Each step runs only if the one before it succeeded, so staged_ is true only when the
        // device was created, both id lists were set and the device was registered.
        set_ = SetupDiCreateDeviceInfoList(&kUsbClass, nullptr);
        device_.cbSize = sizeof device_;
        staged_ = set_ != INVALID_HANDLE_VALUE &&
                  SetupDiCreateDeviceInfoW(set_, instance.c_str(), &kUsbClass, nullptr, nullptr, 0,
                                           &device_) &&
                  SetList(SPDRP_HARDWAREID, hardware) && SetList(SPDRP_COMPATIBLEIDS, compatible) &&
                  SetupDiRegisterDeviceInfo(set_, &device_, 0, nullptr, nullptr, nullptr);
    }
    ~StagedUsbDevice() {
        // Only a registered device is removed; the info list is destroyed whenever it was created.
        if (staged_) SetupDiRemoveDevice(set_, &device_);
        if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    }
    bool staged() const { return staged_; }

private:
    bool SetList(DWORD property, const std::vector<std::wstring>& ids) {
        std::wstring multi;
        // Builds a multi-string: each id is followed by a zero, with one more zero at the end.
        // Example: {A, BC} gives A\0BC\0\0, 6 characters, so 12 bytes are passed.
        for (const std::wstring& id : ids) multi += id + L'\0';
        multi += L'\0';
        return SetupDiSetDeviceRegistryPropertyW(
            set_, &device_, property, reinterpret_cast<const BYTE*>(multi.data()),
            static_cast<DWORD>(multi.size() * sizeof(wchar_t)));
    }

    HDEVINFO set_ = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA device_{};
    bool staged_ = false;
};

TEST(UsbDevicesWin, AStagedChargingOnlyPhoneIsFoundByItsIds) {
    // The process id in the serial keeps concurrent test runs from staging the same instance.
    const std::wstring serial = L"QS" + std::to_wstring(GetCurrentProcessId());
    const StagedUsbDevice phone(L"USB\\VID_1234&PID_0001\\" + serial,
                                {L"USB\\VID_1234&PID_0001&REV_0100", L"USB\\VID_1234&PID_0001"},
                                {L"USB\\Class_ff&SubClass_42&Prot_01", L"USB\\Class_ff"});
    // When staging fails, the test is skipped rather than failed.
    if (!phone.staged()) GTEST_SKIP() << "this system does not let a test stage a device";
    std::vector<UsbDeviceIds> devices;
    std::string error;
    ASSERT_TRUE(EnumerateUsbDevices(devices, error)) << error;
    const std::string key = "USB\\VID_1234&PID_0001\\" + Utf16ToUtf8Ascii(serial);
    const auto found = std::find_if(devices.begin(), devices.end(), [&](const UsbDeviceIds& d) {
        // Instance ids are compared case-insensitively.
        return Lower(d.instance_id) == Lower(key);
    });
    ASSERT_NE(found, devices.end());
    EXPECT_EQ(found->hardware_ids, (std::vector<std::string>{"USB\\VID_1234&PID_0001&REV_0100",
                                                             "USB\\VID_1234&PID_0001"}));
    EXPECT_EQ(found->compatible_ids.front(), "USB\\Class_ff&SubClass_42&Prot_01");
    // The staged device's ids must be enough for FindChargingOnlyDevices to report its instance
    // id.
    const std::vector<std::string> charging = FindChargingOnlyDevices(devices);
    EXPECT_NE(std::find(charging.begin(), charging.end(), key), charging.end());
}

std::wstring Cmd() {
    wchar_t folder[MAX_PATH] = {};
    // cmd.exe from the system directory is the program launched in place of the host.
    GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder) + L"\\cmd.exe";
}

struct ChildRun {
    // Set once, by post_result. The helper posts once per run, and each run here gets a fresh
    // ChildRun.
    std::promise<MakePrivateResult> result;
    HANDLE child = nullptr; // a copy of the child's handle, for the test to end it
};

MakePrivateLauncher CmdLauncher(const std::wstring& arguments, ChildRun& run,
                                DWORD wait_ms = 20000) {
    MakePrivateLauncher launcher;
    // Captures run by reference, so run must outlive the helper that owns this launcher.
    launcher.launch = [arguments, &run](HANDLE& process, DWORD& error) {
        if (!LaunchElevatedCopy(Cmd(), arguments, process, error)) return false;
        // The helper closes its own handle after the wait, so this duplicate lets the test end the
        // child and wait for it afterwards. If duplication fails, run.child stays null.
        DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &run.child, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        return true;
    };
    launcher.post_result = [&run](MakePrivateResult r) { run.result.set_value(r); };
    launcher.wait_ms = wait_ms;
    return launcher;
}

TEST(MakePrivateWin, TheChildsExitCodeDecidesTheResult) {
    struct Case {
        const wchar_t* arguments;
        MakePrivateResult result;
        const char* line;
    };
    // Exit codes 0 and 1 from cmd map to Done and Failed, and each case's log line names the code.
    const Case kCases[] = {
        {L"/c exit 0", MakePrivateResult::Done, "[network] make-private: helper exited 0\n"},
        {L"/c exit 1", MakePrivateResult::Failed, "[network] make-private: helper exited 1\n"},
    };
    for (const Case& c : kCases) {
        ScopedLogCapture log;
        ChildRun run;
        auto future = run.result.get_future();
        MakePrivateHelper helper(CmdLauncher(c.arguments, run));
        ASSERT_TRUE(helper.Start());
        // The first run is still in flight, so a second Start is refused.
        EXPECT_FALSE(helper.Start()) << "one run at a time";
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(future.get(), c.result);
        // Running is already false when the result arrives, because the helper clears it before
        // posting.
        EXPECT_FALSE(helper.Running());
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        if (run.child) CloseHandle(run.child);
    }
}

TEST(MakePrivateWin, AChildStillRunningCountsAsFailedAndStopDoesNotWaitForIt) {
    ScopedLogCapture log;
    ChildRun run;
    auto future = run.result.get_future();
    // The child says when it runs its loop, so the test stops and ends a child that is running
    // rather than one that may still be starting.
    const std::filesystem::path started =
        std::filesystem::temp_directory_path() /
        ("qs-netcheck-child-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::remove(started);
    {
        // The child writes the marker file, then loops far longer than any wait in the test.
        MakePrivateHelper helper(CmdLauncher(L"/c (echo started>\"" + started.wstring() +
                                                 L"\") & for /l %i in (1,1,2000000000) do rem",
                                             run, 60000));
        ASSERT_TRUE(helper.Start());
        for (const auto until = std::chrono::steady_clock::now() + 30s;
             !std::filesystem::exists(started) && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(std::filesystem::exists(started)) << "the child never ran";
        const auto stopped_at = std::chrono::steady_clock::now();
        helper.Stop();
        // Stop wakes the waiter through the stop event instead of letting it wait out wait_ms.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
    }
    // The helper was destroyed when its scope closed. Its result was posted during Stop, so the
    // future is ready at once.
    ASSERT_EQ(future.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(future.get(), MakePrivateResult::Failed);
    // The exit code read from the still-running child is the one this log line shows.
    EXPECT_TRUE(log.Contains("[network] make-private: helper exited 259\n"));
    ASSERT_NE(run.child, nullptr);
    // Ended and waited for: a child that outlived the test would keep its output open.
    EXPECT_TRUE(TerminateProcess(run.child, 0)) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(run.child, 10000), WAIT_OBJECT_0);
    CloseHandle(run.child);
    std::error_code ignored;
    std::filesystem::remove(started, ignored);
}

TEST(MakePrivateWin, AMissingProgramFailsWithoutTheShellsErrorBox) {
    HANDLE process = nullptr;
    DWORD error = 0;
    const auto started = std::chrono::steady_clock::now();
    // A missing program must fail quickly: the launch asks the shell for no error box, which would
    // otherwise block the call.
    EXPECT_FALSE(
        LaunchElevatedCopy(L"C:\\qs-missing\\quillspring_host.exe", L"--x", process, error));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(process, nullptr);
    EXPECT_NE(error, 0u);

    ScopedLogCapture log;
    std::promise<MakePrivateResult> result;
    MakePrivateLauncher launcher;
    launcher.launch = [](HANDLE& p, DWORD& e) {
        return LaunchElevatedCopy(L"C:\\qs-missing\\quillspring_host.exe", L"", p, e);
    };
    launcher.post_result = [&result](MakePrivateResult r) { result.set_value(r); };
    MakePrivateHelper helper(std::move(launcher));
    ASSERT_TRUE(helper.Start());
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    // Through the helper, the same failure becomes NotLaunched and logs the launch error.
    EXPECT_EQ(future.get(), MakePrivateResult::NotLaunched);
    EXPECT_TRUE(log.Contains("[network] make-private: elevated launch failed ("));
}

} // namespace
} // namespace quillspring
