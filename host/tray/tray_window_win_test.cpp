// The tray window's handler on a real window: the menu opened as the icon's click opens it and
// driven by keys, its disconnect reaching the session the user picked, and the connect notices.
#include <windows.h>

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/bridge_state.h"
#include "host/log.h"
#include "host/stream/stream_notices.h"
#include "host/transport/socket_sessions.h"
#include "host/tray/tray_ids.h"
#include "host/tray/tray_menu.h"
#include "host/tray/tray_window_win.h"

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
    }
    void TearDown() override {
        for (const auto id : sessions_) SocketSessions().Remove(id);
        DestroyWindow(window_);
    }

    std::shared_ptr<WatchedSocket> AddSession(const std::string& name) {
        auto socket = std::make_shared<WatchedSocket>();
        const auto id = SocketSessions().Add(socket);
        SocketSessions().SetClientName(id, name);
        sessions_.push_back(id);
        return socket;
    }

    // Opens the menu as a right click on the icon does and presses the keys in it; pumps this
    // thread's messages until the menu has closed and its command has run.
    void ChooseFromMenu(const std::vector<WORD>& keys) {
        std::atomic<bool> done{false};
        std::thread driver([&] {
            HWND menu = nullptr;
            for (int i = 0; i < 250 && !menu; ++i) {
                Sleep(20);
                for (HWND w = FindWindowExW(nullptr, nullptr, L"#32768", nullptr); w && !menu;
                     w = FindWindowExW(nullptr, w, L"#32768", nullptr)) {
                    if (IsWindowVisible(w)) menu = w;
                }
            }
            for (WORD key : keys) {
                if (!menu) break;
                Sleep(100);
                PostMessageW(menu, WM_KEYDOWN, key, 0);
            }
            Sleep(300);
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
        static const TrayHooks hooks;
        if (const auto result = TrayWindowMessage(hooks, window, message, wparam, lparam)) {
            return *result;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    HWND window_ = nullptr;
    std::vector<SocketSessionRegistry::EntryId> sessions_;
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
