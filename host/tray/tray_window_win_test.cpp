// The tray window's handler on a real window: the menu opened as the icon's click opens it and
// driven by keys, its commands reaching what they act on, the once-a-second tick, the notices and
// what a click on their balloons does. The shell's side of the icon is a recorder (Wine reports
// no balloon events), HKCU and HKLM are scratch keys of this process, the clock is the test's.
#include "host/tray/tray_window_win.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cwchar>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/base/log.h"
#include "host/pairing/host_identity.h"
#include "host/shell/testing/recording_opener_win.h"
#include "host/shell/testing/shell_child_win.h"
#include "host/startup/host_state.h"
#include "host/stream/stream_notices.h"
#include "host/transport/socket_sessions.h"
#include "host/tray/tray_icon_win.h"
#include "host/tray/tray_ids.h"
#include "host/tray/tray_menu.h"
#include "host/usb/usb_state.h"
#include "host/windows/testing/menu_keys_win.h"

namespace quillspring {
namespace {

// A session's socket that records whether the registry shut it.
class WatchedSocket final : public IStreamSocket {
public:
    long Send(std::span<const uint8_t>) override { return -1; }
    long Receive(std::span<uint8_t>) override { return -1; }
    void SetReceiveTimeout(uint32_t) override {}
    void SetSendTimeout(uint32_t) override {}
    void Abort() override { shut = true; }
    void Close() override {}
    std::atomic<bool> shut{false};
};

// The USB session's driver connection as the slot holds it.
class WatchedChannel final : public IByteChannel {
public:
    int Read(uint8_t*, size_t) override { return 0; }
    bool Write(const uint8_t*, size_t) override { return true; }
    void Shutdown() override { ++shutdowns; }
    std::atomic<int> shutdowns{0};
};

// One call the icon made of the shell.
struct IconCall {
    DWORD message = 0;
    UINT flags = 0;
    std::wstring tip;
    std::wstring title;
    std::wstring text;
    DWORD info_flags = 0;
};

// A root key (HKCU or HKLM) that this process sees as an empty scratch key, so that nothing the
// commands write reaches the prefix's real keys (a Run value there would start with wineboot).
class RedirectedRoot {
public:
    RedirectedRoot(HKEY root, const wchar_t* scratch) : root_(root), scratch_name_(scratch) {
        RegDeleteTreeW(HKEY_CURRENT_USER, scratch_name_);
        RegCreateKeyExW(HKEY_CURRENT_USER, scratch_name_, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &scratch_, nullptr);
        RegOverridePredefKey(root_, scratch_);
    }
    ~RedirectedRoot() {
        RegOverridePredefKey(root_, nullptr);
        RegCloseKey(scratch_);
        RegDeleteTreeW(HKEY_CURRENT_USER, scratch_name_);
    }

private:
    HKEY root_;
    const wchar_t* scratch_name_;
    HKEY scratch_ = nullptr;
};

constexpr wchar_t kWintabKey[] = L"SOFTWARE\\MossGrove Studios\\QuillSpring\\Wintab";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class TrayWindow : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"QuillSpringTrayTest";
        RegisterClassW(&wc);
        window_ = CreateWindowExW(0, wc.lpszClassName, L"tray test", 0, 0, 0, 0, 0, nullptr,
                                  nullptr, wc.hInstance, nullptr);
        ASSERT_NE(window_, nullptr);
        Hooks() = TrayHooks{};
        Hooks().now_ms = [this] { return now_.load(); };
        SetTrayIconShell([this](DWORD message, const NOTIFYICONDATAW& data) {
            std::lock_guard<std::mutex> lock(icon_mutex_);
            icon_calls_.push_back({message, data.uFlags, data.szTip, data.szInfoTitle, data.szInfo,
                                   data.dwInfoFlags});
            return message != NIM_MODIFY || !icon_lost_;
        });
        InitTrayIcon(window_, nullptr, L"start");
        HostState().tray_window = window_;
    }
    void TearDown() override {
        HostState().tray_window = nullptr;
        SetTrayIconShell(nullptr);
        for (const auto id : sessions_) SocketSessions().Remove(id);
        UsbState().driver_slot.Clear();
        UsbState().bye.Clear();
        DestroyWindow(window_);
        Hooks() = TrayHooks{};
    }

    static TrayHooks& Hooks() {
        static TrayHooks hooks;
        return hooks;
    }

    std::shared_ptr<WatchedSocket> AddSession(const std::string& name,
                                              const std::string& address = {}) {
        auto socket = std::make_shared<WatchedSocket>();
        const auto id = SocketSessions().Add(socket, nullptr, address);
        SocketSessions().SetClientName(id, name);
        sessions_.push_back(id);
        return socket;
    }

    std::vector<IconCall> TakeIconCalls() {
        std::lock_guard<std::mutex> lock(icon_mutex_);
        return std::exchange(icon_calls_, {});
    }
    // The last balloon the icon was asked to show.
    std::optional<IconCall> LastBalloon() {
        std::lock_guard<std::mutex> lock(icon_mutex_);
        for (auto it = icon_calls_.rbegin(); it != icon_calls_.rend(); ++it) {
            if (it->message == NIM_MODIFY && it->flags == NIF_INFO) return *it;
        }
        return std::nullopt;
    }

    void Tick() { SendMessageW(window_, WM_TIMER, kTrayTimerId, 0); }
    // Posted work (commands a balloon click posts) runs here.
    static void Pump() {
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    void ClickBalloon() {
        SendMessageW(window_, kTrayCallback, kTrayIconId, NIN_BALLOONUSERCLICK);
        Pump();
    }

    // Opens the menu as a right click on the icon does and presses the keys in it; pumps this
    // thread's messages (the menu runs in them) until the menu has closed and its command has run.
    void ChooseFromMenu(const std::vector<WORD>& keys) {
        std::atomic<bool> done{false};
        const DWORD thread = GetCurrentThreadId();
        std::thread driver([&] {
            EXPECT_TRUE(PressKeysInMenu(thread, keys)) << "the menu did not open, or did not close";
            done = true;
        });
        PostMessageW(window_, kTrayCallback, kTrayIconId, WM_RBUTTONUP);
        MSG msg{};
        while (!done) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            Sleep(10);
        }
        driver.join();
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }

    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (const auto result = TrayWindowMessage(Hooks(), window, message, wparam, lparam)) {
            return *result;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    HWND window_ = nullptr;
    std::vector<SocketSessionRegistry::EntryId> sessions_;
    std::atomic<uint64_t> now_{1000000};
    std::atomic<bool> icon_lost_{false};
    std::mutex icon_mutex_;
    std::vector<IconCall> icon_calls_;
};

TEST_F(TrayWindow, MenuDisconnectsTheDeviceChosenAndSkipsOneGoneSinceItOpened) {
    const auto tab = AddSession("Tab S9");
    const auto pixel = AddSession("Pixel 8");
    ScopedLogCapture log;

    // Header, Pair wireless, Reconnect, Disconnect device; into it, past "Tab S9".
    ChooseFromMenu({VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_RIGHT, VK_DOWN, VK_RETURN});
    EXPECT_TRUE(log.Contains("[bridge] tray: disconnect device #1 requested\n")) << log.Text();
    EXPECT_TRUE(pixel->shut);
    EXPECT_FALSE(tab->shut);

    // Pixel 8's session ends and a new one takes its place (on Windows, often its socket number
    // too): the old menu's entry no longer names anything.
    SocketSessions().Remove(sessions_.back());
    sessions_.pop_back();
    const auto newcomer = AddSession("Pixel 8");
    SendMessageW(window_, WM_COMMAND, kCmdDisconnectFirst + 1, 0);
    EXPECT_FALSE(newcomer->shut);
    EXPECT_FALSE(tab->shut);

    // Escape chooses nothing.
    ChooseFromMenu({VK_ESCAPE});
    EXPECT_FALSE(tab->shut);
    EXPECT_FALSE(newcomer->shut);
}

TEST_F(TrayWindow, ConnectNoticesFollowTheSettingAndTheThrottle) {
    ScopedLogCapture log;
    HostState().live_settings.Update([](HostSettings& s) { s.connectNotice = "wifi"; });
    // A null record, one not announced (USB), one shown, and the same again within 30 s.
    SendMessageW(window_, kTrayConnectNotice, 0, 0);
    for (bool wifi : {false, true, true}) {
        SendMessageW(window_, kTrayConnectNotice, 0,
                     reinterpret_cast<LPARAM>(new ConnectNotice{"Tab S9", wifi}));
    }
    EXPECT_TRUE(log.Contains("[notice] Tab S9 connected over USB: not announced "
                             "(connectNotice=wifi)\n"))
        << log.Text();
    EXPECT_TRUE(log.Contains("[notice] balloon: Tab S9 connected over Wi-Fi\n")) << log.Text();
    EXPECT_TRUE(log.Contains("[notice] Tab S9 connected over Wi-Fi: announced <30 s ago, quiet\n"))
        << log.Text();
}

// The tip shows the bridge state and the relayed rate of the last second; a tip the shell no
// longer takes means the icon is gone, and it is added again at most every five seconds.
TEST_F(TrayWindow, TickKeepsTheTipCurrentAndAddsALostIconAgain) {
    std::atomic<uint64_t> relayed{77777};
    Hooks().relayed_bytes = [&relayed] { return relayed.load(); };
    UsbState().bridge_state = UsbBridgeState::Streaming;
    Tick();
    relayed += 10 * 1024;
    now_ += 1000;
    (void)TakeIconCalls();
    Tick();
    std::vector<IconCall> calls = TakeIconCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(calls[0].flags, static_cast<UINT>(NIF_TIP)) << "the tip only: icon and balloon stay";
    EXPECT_EQ(calls[0].tip, L"QuillSpring bridge \u2014 streaming\n10 KB/s");
    UsbState().bridge_state = UsbBridgeState::Searching;
    now_ += 1000;
    Tick();
    calls = TakeIconCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tip, L"QuillSpring bridge \u2014 searching for device\n0 KB/s");

    // Explorer lost the icon: the next tick adds it again, then not before five seconds passed.
    ScopedLogCapture log;
    icon_lost_ = true;
    now_ += 1000;
    Tick();
    calls = TakeIconCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].message, static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(calls[1].flags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_EQ(calls[1].tip, L"QuillSpring bridge \u2014 searching for device\n0 KB/s");
    EXPECT_TRUE(log.Contains("[tray] icon added (icon missing at the 1 Hz tick)\n")) << log.Text();
    const uint64_t re_added = now_;
    for (uint64_t later : {re_added + 1000, re_added + 4999}) {
        now_ = later;
        Tick();
        calls = TakeIconCalls();
        ASSERT_EQ(calls.size(), 1u) << later - re_added;
        EXPECT_EQ(calls[0].message, static_cast<DWORD>(NIM_MODIFY));
    }
    now_ = re_added + 5000;
    Tick();
    calls = TakeIconCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].message, static_cast<DWORD>(NIM_ADD));
    icon_lost_ = false;
}

// Disconnect on the USB device: the session says Bye, and the tick shuts its driver connection
// half a second later; a request whose session ended never reaches the next session.
TEST_F(TrayWindow, TickShutsTheUsbSessionTheUserDisconnectedAndNoLaterOne) {
    WatchedChannel first;
    ASSERT_TRUE(UsbState().driver_slot.Publish(first, nullptr));
    // Header, Pair wireless, Reconnect, Disconnect device; into it: the USB device.
    ChooseFromMenu({VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_RIGHT, VK_RETURN});
    ASSERT_TRUE(UsbState().bye.Raised());
    const uint64_t raised = UsbState().bye.Tick();
    EXPECT_EQ(UsbState().bye.Session(), UsbState().driver_slot.Session());
    now_ = raised + 499;
    Tick();
    EXPECT_EQ(first.shutdowns, 0);
    now_ = raised + 500;
    Tick();
    EXPECT_EQ(first.shutdowns, 1);
    EXPECT_TRUE(UsbState().bye.Raised()) << "until the session is gone";
    UsbState().driver_slot.Clear();
    Tick();
    EXPECT_FALSE(UsbState().bye.Raised());

    // The menu was opened for one session; it ended and the next began before the choice ran.
    ASSERT_TRUE(UsbState().driver_slot.Publish(first, nullptr));
    ChooseFromMenu({VK_ESCAPE});
    UsbState().driver_slot.Clear();
    WatchedChannel second;
    ASSERT_TRUE(UsbState().driver_slot.Publish(second, nullptr));
    SendMessageW(window_, WM_COMMAND, kCmdDisconnectFirst, 0);
    EXPECT_FALSE(UsbState().bye.Raised()) << "the device the user saw is gone: skipped";
    // A request raised for the ended session (the pump's own, as it ended) is dropped, not turned
    // on the newcomer.
    UsbState().bye.Raise(now_, UsbState().driver_slot.Session() - 1);
    now_ += 600;
    Tick();
    EXPECT_EQ(second.shutdowns, 0);
    EXPECT_FALSE(UsbState().bye.Raised());
}

// Each balloon carries what a click on it does; a later balloon replaces the earlier one's action,
// a hidden or timed-out one does nothing, and a click acts once.
TEST_F(TrayWindow, BalloonClicksDoWhatTheCurrentBalloonSays) {
    int network_window = 0, downloads = 0, settings_windows = 0;
    Hooks().show_network_blocked_window = [&] { ++network_window; };
    Hooks().network_blocked_window_open = [] { return false; };
    Hooks().download_update = [&] { ++downloads; };
    Hooks().show_settings_window = [&](HWND) { ++settings_windows; };
    Hooks().menu.available_update = [] { return std::string("1.0.18"); };
    Hooks().announce_update = [](const std::string&) { return true; };
    const auto update_balloon = [this] { SendMessageW(window_, kTrayUpdateAvailable, 0, 0); };
    const auto connect_balloon = [this] {
        SendMessageW(window_, kTrayConnectNotice, 0,
                     reinterpret_cast<LPARAM>(new ConnectNotice{"", true}));
    };
    HostState().live_settings.Update([](HostSettings& s) { s.connectNotice = "always"; });

    // The make-private run failed: a click opens the network-blocked window.
    SendMessageW(window_, kTrayMakePrivateDone, 1, 0);
    std::optional<IconCall> balloon = LastBalloon();
    ASSERT_TRUE(balloon);
    EXPECT_EQ(balloon->title, L"QuillSpring");
    EXPECT_EQ(balloon->info_flags, static_cast<DWORD>(NIIF_WARNING));
    EXPECT_EQ(balloon->text, L"Couldn't change the network to Private. Click here for how to do "
                             L"it in Windows Settings.");
    ClickBalloon();
    EXPECT_EQ(network_window, 1);
    ClickBalloon();
    EXPECT_EQ(network_window, 1) << "a click acts once";

    // An update: a click runs the download command.
    update_balloon();
    balloon = LastBalloon();
    ASSERT_TRUE(balloon);
    EXPECT_EQ(balloon->title, L"Update available");
    EXPECT_EQ(balloon->info_flags, static_cast<DWORD>(NIIF_INFO));
    ClickBalloon();
    EXPECT_EQ(downloads, 1);

    // The encoder on the CPU: a click opens the settings window.
    SendMessageW(window_, kTrayCpuEncoderNotice, 2, 0);
    balloon = LastBalloon();
    ASSERT_TRUE(balloon);
    EXPECT_EQ(balloon->title, L"The picture may lag");
    ClickBalloon();
    EXPECT_EQ(settings_windows, 1);

    // A connect notice after the update's balloon takes its place: its click does nothing.
    update_balloon();
    connect_balloon();
    EXPECT_EQ(LastBalloon()->text, L"A device connected over Wi-Fi.");
    ClickBalloon();
    EXPECT_EQ(downloads, 1);

    // Gone by itself or hidden: a late click does nothing.
    for (LPARAM gone : {NIN_BALLOONTIMEOUT, NIN_BALLOONHIDE}) {
        update_balloon();
        SendMessageW(window_, kTrayCallback, kTrayIconId, gone);
        ClickBalloon();
        EXPECT_EQ(downloads, 1) << gone;
    }
    EXPECT_EQ(network_window, 1);
    EXPECT_EQ(settings_windows, 1);
    HostState().live_settings.Update([](HostSettings& s) { s.connectNotice = "wifi"; });
}

// The fixed commands nothing else drives, each through the real window: Reconnect and Start at
// sign-in chosen in the menu by keys, the others as the menu posts them.
TEST_F(TrayWindow, FixedCommandsReachWhatTheyActOn) {
    RedirectedRoot hkcu(HKEY_CURRENT_USER, L"Software\\QuillSpringTests\\TrayHkcu");
    RedirectedRoot hklm(HKEY_LOCAL_MACHINE, L"Software\\QuillSpringTests\\TrayHklm");
    ScopedLogCapture log;

    // Reconnect: the USB session's driver connection is shut; the session then reconnects.
    WatchedChannel driver;
    ASSERT_TRUE(UsbState().driver_slot.Publish(driver, nullptr));
    ChooseFromMenu({VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN}); // header, Pair wireless, Reconnect
    EXPECT_TRUE(log.Contains("[bridge] tray: reconnect requested\n")) << log.Text();
    EXPECT_EQ(driver.shutdowns, 1);
    UsbState().driver_slot.Clear();

    // Force 120 Hz: main's mode guard is asked.
    int forced = 0;
    Hooks().force_120hz = [&forced] { ++forced; };
    SendMessageW(window_, WM_COMMAND, kCmdForce120Hz, 0);
    EXPECT_EQ(forced, 1);
    EXPECT_TRUE(log.Contains("[bridge] tray: force 120 Hz requested\n"));

    // Start when I sign in (no Wintab status: from the bottom Quit, Settings, then it): the Run
    // value of the scratch HKCU, and the settings page told.
    int snapshots = 0;
    Hooks().push_settings_snapshot = [&snapshots] { ++snapshots; };
    ChooseFromMenu({VK_UP, VK_UP, VK_UP, VK_RETURN});
    EXPECT_TRUE(log.Contains("[bridge] start at sign-in -> on\n")) << log.Text();
    wchar_t run[400] = {};
    DWORD size = sizeof run;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"QuillSpring", RRF_RT_REG_SZ, nullptr, run,
                           &size),
              ERROR_SUCCESS);
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    EXPECT_EQ(std::wstring(run), L"\"" + std::wstring(path) + L"\" --tray");
    EXPECT_EQ(snapshots, 1);
    SendMessageW(window_, WM_COMMAND, kCmdStartAtSignIn, 0);
    EXPECT_TRUE(log.Contains("[bridge] start at sign-in -> off\n"));
    size = sizeof run;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"QuillSpring", RRF_RT_REG_SZ, nullptr, run,
                           &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(snapshots, 2);

    // The Wintab slot: on unless the service says it is on.
    std::vector<bool> asked;
    Hooks().request_wintab_slot = [&asked](bool on) {
        asked.push_back(on);
        return true;
    };
    const auto status = [](const wchar_t* text) {
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, kWintabKey, L"Status", REG_SZ, text,
                        static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
    };
    SendMessageW(window_, WM_COMMAND, kCmdWintabSlot, 0); // no status: the service never said
    status(L"on");
    SendMessageW(window_, WM_COMMAND, kCmdWintabSlot, 0);
    status(L"taken");
    SendMessageW(window_, WM_COMMAND, kCmdWintabSlot, 0);
    EXPECT_EQ(asked, (std::vector<bool>{true, false, true}));
}

// Forget removes the paired device the menu listed at that place, and only while it lists one.
TEST_F(TrayWindow, ForgetRevokesTheListedPairedDevice) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("qs-tray-forget-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(LoadHostIdentity(folder, false));
    PairedDeviceStore& store = CurrentHostIdentity()->store();
    std::array<uint8_t, 32> key{};
    key.fill(0x5A);
    (void)store.Pin(key, "Old tablet", 1, "", "");
    ASSERT_EQ(store.Snapshot().size(), 1u);
    const std::string fingerprint = store.Snapshot()[0].fp;

    ChooseFromMenu({VK_ESCAPE}); // the menu lists the paired devices as it opens
    ScopedLogCapture log;
    SendMessageW(window_, WM_COMMAND, kCmdForgetFirst + 1, 0); // past the list: nothing
    EXPECT_EQ(store.Snapshot().size(), 1u);
    SendMessageW(window_, WM_COMMAND, kCmdForgetFirst, 0);
    EXPECT_TRUE(store.Snapshot().empty());
    EXPECT_TRUE(log.Contains("[pair] tray: revoked " + fingerprint + " (Old tablet)\n"))
        << log.Text();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// A Wi-Fi device that sent no name is listed by the address its connection came from.
TEST_F(TrayWindow, NamelessWifiDeviceIsListedByItsAddress) {
    AddSession("", "192.168.1.23");
    AddSession("");
    AddSession("Tab S9", "192.168.1.24");
    ChooseFromMenu({VK_ESCAPE});
    ASSERT_EQ(TrayDevices().size(), 3u);
    EXPECT_EQ(TrayDevices()[0].label, L"Wi-Fi 192.168.1.23");
    EXPECT_EQ(TrayDevices()[1].label, L"Wi-Fi device");
    EXPECT_EQ(TrayDevices()[2].label, L"Tab S9");
}

// Each start the runner was asked for, passed on to the real runner.
struct RecordedStarts {
    std::vector<std::pair<std::wstring, ChildWindow>> starts;
    ProcessRunner Runner() {
        return [this](const std::wstring& line, ChildWindow window) {
            starts.emplace_back(line, window);
            return StartProcess(line, window);
        };
    }
};

// The pid of "[bridge] restart: started pid N, quitting".
uint32_t StartedPid(const std::string& log) {
    const std::string prefix = "[bridge] restart: started pid ";
    const size_t at = log.find(prefix);
    return at == std::string::npos
               ? 0
               : static_cast<uint32_t>(std::stoul(log.substr(at + prefix.size())));
}

// Takes the Quit command the restart posted from the tray window's queue without handling it
// (handled, it would set this process's quit signal).
bool TakePostedQuit(HWND window) {
    MSG msg{};
    bool quit = false;
    while (PeekMessageW(&msg, window, WM_COMMAND, WM_COMMAND, PM_REMOVE)) {
        quit = quit || LOWORD(msg.wParam) == kCmdQuit;
    }
    return quit;
}

TEST_F(TrayWindow, RestartQuitsOnlyOnceTheNewHostHasStarted) {
    wchar_t windows[MAX_PATH] = {};
    GetWindowsDirectoryW(windows, MAX_PATH);
    const std::wstring missing =
        L"\"" + std::wstring(windows) + L"\\no-such-host.exe\" --tray --wait-pid=12";
    RecordedStarts runner;
    {
        ScopedLogCapture log;
        EXPECT_FALSE(RestartHost(missing, 77, runner.Runner(), window_));
        EXPECT_EQ(log.Text(),
                  "[bridge] restart: could not start the new host (err 2) - still running\n");
        EXPECT_FALSE(TakePostedQuit(window_)) << "the host must stay";
    }
    ASSERT_EQ(runner.starts.size(), 1u);
    EXPECT_EQ(runner.starts[0].first,
              L"\"" + std::wstring(windows) + L"\\no-such-host.exe\" --tray --wait-pid=77");
    EXPECT_EQ(runner.starts[0].second, ChildWindow::NoConsole);

    // A host that starts: its pid is logged, Quit is posted, and it got none of this process's
    // handles.
    testing::ShellChild child;
    ScopedLogCapture log;
    EXPECT_TRUE(RestartHost(child.CommandLine() + L" --connect-window", 4321, {}, window_));
    const uint32_t pid = StartedPid(log.Text());
    ASSERT_NE(pid, 0u) << log.Text();
    EXPECT_EQ(log.Text(), "[bridge] restart: started pid " + std::to_string(pid) + ", quitting\n");
    EXPECT_TRUE(TakePostedQuit(window_));
    EXPECT_EQ(child.Release(pid), std::optional<DWORD>(testing::kShellChildClean));

    // Without a tray window there is nothing to post to.
    testing::ShellChild windowless;
    ScopedLogCapture quiet;
    EXPECT_TRUE(RestartHost(windowless.CommandLine(), 4321, {}, nullptr));
    EXPECT_EQ(windowless.Release(StartedPid(quiet.Text())),
              std::optional<DWORD>(testing::kShellChildClean));
}

// Files and Windows Settings pages go to the one opener; a file type without an association goes
// to notepad, shown as it shows itself.
TEST_F(TrayWindow, EditorAndDisplaySettingsGoThroughTheOpenerOrNotepad) {
    (void)testing::TakeRecordedShellOpens();
    std::vector<std::pair<std::wstring, ChildWindow>> runs;
    ProcessStart answer{true, 99, 0};
    Hooks().run_program = [&](const std::wstring& line, ChildWindow window) {
        runs.emplace_back(line, window);
        return answer;
    };
    ScopedLogCapture log;

    SendMessageW(window_, WM_COMMAND, kCmdArrangeDisplays, 0);
    EXPECT_EQ(testing::TakeRecordedShellOpens(), std::vector<std::wstring>{L"ms-settings:display"});
    testing::SetRecordedShellAnswer(31); // Wine has nothing for Settings pages
    SendMessageW(window_, WM_COMMAND, kCmdArrangeDisplays, 0);
    testing::SetRecordedShellAnswer(42);
    EXPECT_EQ(testing::TakeRecordedShellOpens().size(), 1u);
    EXPECT_TRUE(log.Contains("[bridge] the shell could not open ms-settings:display (31)\n"))
        << log.Text();

    // A type with an editor for its "open" verb (in this process's own HKCR) goes to the opener.
    {
        RedirectedRoot classes(HKEY_CLASSES_ROOT, L"Software\\QuillSpringTests\\TrayClasses");
        const auto set = [](const wchar_t* key, const wchar_t* text) {
            return RegSetKeyValueW(HKEY_CLASSES_ROOT, key, nullptr, REG_SZ, text,
                                   static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
        };
        ASSERT_EQ(set(L".qs-edited", L"QuillSpring.EditedFile"), ERROR_SUCCESS);
        ASSERT_EQ(set(L"QuillSpring.EditedFile\\shell\\open\\command",
                      L"\"C:\\windows\\notepad.exe\" \"%1\""),
                  ERROR_SUCCESS);
        OpenInAssociatedEditor(Hooks(), L"C:\\data\\notes.qs-edited");
    }
    EXPECT_EQ(testing::TakeRecordedShellOpens(),
              std::vector<std::wstring>{L"C:\\data\\notes.qs-edited"});

    const std::wstring unknown = L"C:\\data\\notes.qs-unregistered-type";
    OpenInAssociatedEditor(Hooks(), unknown);
    OpenInAssociatedEditor(Hooks(), L"C:\\data\\README");
    OpenInAssociatedEditor(Hooks(), L"");
    answer = ProcessStart{false, 0, 740};
    OpenInAssociatedEditor(Hooks(), unknown);
    EXPECT_TRUE(testing::TakeRecordedShellOpens().empty());
    const std::vector<std::pair<std::wstring, ChildWindow>> expected{
        {L"notepad.exe \"" + unknown + L"\"", ChildWindow::Normal},
        {L"notepad.exe \"C:\\data\\README\"", ChildWindow::Normal},
        {L"notepad.exe \"" + unknown + L"\"", ChildWindow::Normal},
    };
    EXPECT_EQ(runs, expected);
    EXPECT_TRUE(log.Contains("[bridge] could not start notepad.exe for "
                             "C:\\data\\notes.qs-unregistered-type (err 740)\n"))
        << log.Text();
}

TEST_F(TrayWindow, RegisteredAndUnknownMessagesReachTheDefaultProcedure) {
    const UINT registered = RegisterWindowMessageW(L"QuillSpringTrayTestMessage");
    for (UINT message : {registered, static_cast<UINT>(0x8005), static_cast<UINT>(0x8009)}) {
        EXPECT_FALSE(TrayWindowMessage(TrayHooks{}, window_, message, 0, 0).has_value())
            << std::hex << message;
    }
    EXPECT_TRUE(TrayWindowMessage(TrayHooks{}, window_, kTrayClientTooOldNotice, 0, 0));
}

} // namespace
} // namespace quillspring
