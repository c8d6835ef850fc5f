// The settings window: one resizable tool window around one WebView2 browser that shows the
// settings page (a resource, handed over as a string with the UI texts written in). Created on the
// first open, then only hidden and shown; Escape and the close button hide it. The page's messages
// go to the hooks of the latest open; the host answers with a snapshot.
//
// Everything runs on the tray thread (a COM single-threaded apartment, initialised by the first
// open): the open, the window procedure and every browser callback. The browser itself is locked
// to the one page: every other navigation is cancelled, new windows are refused and messages are
// taken only from the page's own document.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/settings_window/settings_bridge.h"
#include "platform/webview2/webview2_loader_win.h"

namespace quillspring {

inline constexpr wchar_t kSettingsWindowClass[] = L"QuillSpringSettingsWindow";
inline constexpr int kSettingsPageResource = 201;
inline constexpr uint32_t kSettingsTitleId = 1600;
inline constexpr uint32_t kSettingsFallbackTextId = 1601;
inline constexpr uint32_t kErrRuntimeMissing = 1602;
inline constexpr uint32_t kErrComInit = 1603;
inline constexpr uint32_t kErrRegisterClass = 1604;
inline constexpr uint32_t kErrCreateWindow = 1605;
inline constexpr uint32_t kErrEnvironment = 1606;

struct SettingsWindowDeps {
    webview2::WebView2Loader loader;
    HINSTANCE module = nullptr;        // class, icon, title and page resource
    std::filesystem::path data_folder; // the browser's folder goes below it; empty: no window
    std::function<std::string()> page; // the page with its strings (BuildSettingsPage)
    // The browser failed after the open had succeeded: the window is gone, the next open starts
    // over. Called with the error id the user is told.
    std::function<void(uint32_t error_id)> browser_failed;
};

class SettingsWindow {
public:
    explicit SettingsWindow(SettingsWindowDeps deps);
    ~SettingsWindow();
    SettingsWindow(const SettingsWindow&) = delete;
    SettingsWindow& operator=(const SettingsWindow&) = delete;

    // Shows the window, creating it on first use; false with the string id of the reason.
    [[nodiscard]] bool Open(const SettingsWindowHooks& hooks, uint32_t& error_id);
    // Posts a fresh snapshot when the page is ready; otherwise nothing.
    void PushSnapshot();
    // One text message of the page.
    void DispatchPageMessage(std::string_view message);

    HWND window() const;
    void SetBrowserFailed(std::function<void(uint32_t)> browser_failed) {
        deps_.browser_failed = std::move(browser_failed);
    }

    struct Browser;

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    bool Create(uint32_t& error_id);
    void StartBrowser(uint32_t& error_id, bool& ok);
    HRESULT OnControllerCreated(HRESULT result, webview2::ICoreWebView2Controller* controller);
    void AddHandlers();
    HRESULT Navigate();
    void Fail(uint32_t error_id);
    LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam);

    SettingsWindowDeps deps_;
    SettingsWindowHooks hooks_;
    HWND window_ = nullptr;
    std::unique_ptr<Browser> browser_;
    PageErrorBudget errors_;
    unsigned generation_ = 0; // a callback of an earlier browser never touches a newer one
};

// --- The process's one window (tray thread) ---

// Opens (or shows) the process's settings window; browser_failed runs when the browser fails
// after a successful open.
[[nodiscard]] bool OpenSettingsWindow(HINSTANCE module, const SettingsWindowHooks& hooks,
                                      uint32_t& error_id,
                                      std::function<void(uint32_t)> browser_failed);
// Does nothing while no settings window exists.
void PushSettingsSnapshot();
void DispatchPageMessage(std::string_view message);

// RCDATA 201 of the module with the UI texts written in place of its marker.
std::string BuildSettingsPage(HINSTANCE module);

} // namespace quillspring
