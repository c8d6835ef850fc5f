/*
 * Hosts the settings page in one process-wide window with an embedded WebView2 browser, all on the
 * tray thread. Open shows an existing window or creates one, and the browser then starts
 * asynchronously: environment, then controller, then locked-down browser settings, event handlers
 * and a NavigateToString of the page built from a resource plus a strings script. Every handler
 * captures the generation current when it was made and ignores its callback once generation_ has
 * moved on, which Fail, the destructor and a failed start do before tearing the browser down. Page
 * messages are dispatched through a copy of the hooks, and the snapshot is pushed once the page
 * has loaded, on activation and after messages that ask for it. Closing only hides the window;
 * after Fail the next Open starts over.
 */
#include "host/settings_window/settings_window_win.h"

#include <eventtoken.h>
#include <objbase.h>

#include <wrl/client.h>

#include "common/text_kit.h"
#include "host/base/log.h"
#include "host/i18n/locale.h"
#include "host/i18n/ui_strings.h"
#include "host/settings/host_settings.h"
#include "host/settings_window/page_strings.h"
#include "host/settings_window/window_layout.h"
#include "host/windows/ui_kit_win.h"
#include "platform/webview2/com_handler.h"

namespace quillspring {

using Microsoft::WRL::ComPtr;
using namespace webview2;

// The browser objects of one start; reset whenever the window fails or goes.
struct SettingsWindow::Browser {
    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> view;
    // Set when a navigation completes; until then PushSnapshot sends nothing.
    bool page_ready = false;
    // Only the navigation our own NavigateToString starts may go through.
    bool navigation_allowed = false;
    // Recorded when a navigation completes; page messages from any other source, or before it is
    // known, are dropped.
    std::wstring page_source; // the page's document, as the browser names it
};

namespace {

// The class is registered once per process, with the background chosen at that time.
bool g_class_registered = false; // tray thread only; never cleared

// Run after each completed navigation and logged: the document's ready state, the count of nav
// buttons and the length of the body text.
constexpr wchar_t kDomProbe[] =
    L"JSON.stringify({rs:document.readyState,nav:document.querySelectorAll('nav "
    L"button').length,len:(document.body&&document.body.innerText||'').length})";

// Takes the COM string, frees it and returns a copy; null gives an empty string.
std::wstring TakeCoText(LPWSTR text) {
    std::wstring out = text ? text : L"";
    if (text) CoTaskMemFree(text);
    return out;
}

RECT ClientRect(HWND window) {
    RECT rect{};
    GetClientRect(window, &rect);
    return rect;
}

LayoutRect ToLayout(const RECT& r) {
    return {r.left, r.top, r.right, r.bottom};
}

// If the query fails, a rectangle of the window's default size at the origin stands in.
LayoutRect PrimaryWorkArea() {
    RECT area{};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) {
        return {0, 0, kSettingsWindowWidth, kSettingsWindowHeight};
    }
    return ToLayout(area);
}

bool RegisterSettingsClass(HINSTANCE module, WNDPROC procedure) {
    if (g_class_registered) return true;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = procedure;
    wc.hInstance = module;
    wc.hIcon = LoadIconW(module, MAKEINTRESOURCEW(101));
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = CreateSolidBrush(IsAppsDarkTheme() ? RGB(21, 18, 24) : RGB(252, 244, 252));
    wc.lpszClassName = kSettingsWindowClass;
    if (!RegisterClassExW(&wc)) return false;
    g_class_registered = true;
    return true;
}

} // namespace

SettingsWindow::SettingsWindow(SettingsWindowDeps deps) : deps_(std::move(deps)) {}

// Bumping the generation first makes any callback still pending see a stale generation; clearing
// the window's user data before DestroyWindow sends its last messages to DefWindowProc instead of
// this object.
SettingsWindow::~SettingsWindow() {
    ++generation_;
    if (browser_ && browser_->controller) browser_->controller->Close();
    browser_.reset();
    if (window_) {
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
}

HWND SettingsWindow::window() const {
    return window_;
}

// The hooks are replaced on every call. An existing window, even a hidden one, is shown, restored
// if minimized, focused and refreshed, and error_id is left alone; with no window, because none
// was made yet or Fail destroyed it, a new one is created.
bool SettingsWindow::Open(const SettingsWindowHooks& hooks, uint32_t& error_id) {
    hooks_ = hooks;
    if (window_) {
        if (browser_ && browser_->controller) browser_->controller->put_IsVisible(TRUE);
        ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOW);
        SetForegroundWindow(window_);
        if (browser_ && browser_->controller) {
            browser_->controller->MoveFocus(kMoveFocusReasonProgrammatic);
        }
        PushSnapshot();
        return true;
    }
    return Create(error_id);
}

// Each check sets error_id and returns false before any window exists, in order: loader, installed
// runtime, COM, window class, data folder.
bool SettingsWindow::Create(uint32_t& error_id) {
    if (!deps_.loader.Resolved()) {
        HostLog("[settings] WebView2Loader.dll not found beside the program (err %lu)\n",
                static_cast<unsigned long>(HRESULT_CODE(deps_.loader.load_error)));
        HostLog("[settings] the WebView2 runtime is not installed (hr=0x%08lx)\n",
                static_cast<unsigned long>(deps_.loader.load_error));
        error_id = kErrRuntimeMissing;
        return false;
    }
    // An empty version text counts as no runtime, even when the call succeeds.
    LPWSTR version = nullptr;
    const HRESULT version_hr = deps_.loader.available_version(nullptr, &version);
    const std::wstring version_text = TakeCoText(version);
    if (FAILED(version_hr) || version_text.empty()) {
        HostLog("[settings] the WebView2 runtime is not installed (hr=0x%08lx)\n",
                static_cast<unsigned long>(version_hr));
        error_id = kErrRuntimeMissing;
        return false;
    }
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // RPC_E_CHANGED_MODE means COM already runs on this thread in another mode; the window goes on
    // with it.
    if (FAILED(com) && com != RPC_E_CHANGED_MODE) {
        HostLog("[settings] COM could not be initialised (hr=0x%08lx)\n",
                static_cast<unsigned long>(com));
        error_id = kErrComInit;
        return false;
    }
    if (!RegisterSettingsClass(deps_.module, &WindowProc)) {
        HostLog("[settings] could not register the window class (err %lu)\n", GetLastError());
        error_id = kErrRegisterClass;
        return false;
    }
    // A browser folder beside the program or at a drive root is never wanted.
    if (deps_.data_folder.empty() || !deps_.data_folder.is_absolute()) {
        HostLog("[settings] no data folder for the browser -- the window cannot open\n");
        error_id = kErrEnvironment;
        return false;
    }
    // The first rectangle comes from the primary work area; once the window exists it is moved to
    // its own monitor and scaled for its DPI.
    const LayoutRect initial = InitialSettingsWindowRect(PrimaryWorkArea());
    {
        DpiScope dpi;
        window_ = CreateWindowExW(
            WS_EX_TOOLWINDOW, kSettingsWindowClass, LoadUiString(kSettingsTitleId).c_str(),
            WS_CAPTION | WS_SYSMENU | WS_THICKFRAME, initial.left, initial.top, initial.Width(),
            initial.Height(), nullptr, nullptr, deps_.module, nullptr);
    }
    if (!window_) {
        HostLog("[settings] could not create the window (err %lu)\n", GetLastError());
        error_id = kErrCreateWindow;
        return false;
    }
    // Set after CreateWindowExW returns, so messages sent during creation find window_ unset and
    // go to DefWindowProc.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    {
        DpiScope dpi;
        MONITORINFO info{};
        info.cbSize = sizeof info;
        LayoutRect area = PrimaryWorkArea();
        // The work area of the window's monitor is preferred over the primary one.
        if (GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &info)) {
            area = ToLayout(info.rcWork);
        }
        const LayoutRect scaled = ScaledSettingsWindowRect(area, GetWindowDpi(window_));
        SetWindowPos(window_, nullptr, scaled.left, scaled.top, scaled.Width(), scaled.Height(),
                     SWP_NOACTIVATE | SWP_NOZORDER);
    }
    ApplyDarkTitleBar(window_);
    // ok only says the environment was requested; later failures arrive asynchronously through
    // Fail.
    bool ok = false;
    StartBrowser(error_id, ok);
    return ok;
}

// A failure while requesting the environment is returned through error_id and ok; every later one
// goes through Fail and browser_failed, so each failure reaches a fallback once.
void SettingsWindow::StartBrowser(uint32_t& error_id, bool& ok) {
    browser_ = std::make_unique<Browser>();
    const unsigned generation = ++generation_;
    auto environment_created =
        MakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [this, generation](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
                // A callback for a start that was torn down or replaced does nothing.
                if (generation != generation_) return S_OK;
                if (FAILED(result) || !environment || !window_) {
                    HostLog("[settings] WebView2 environment failed hr=0x%08lx\n",
                            static_cast<unsigned long>(result));
                    Fail(kErrEnvironment);
                    return result;
                }
                browser_->environment = environment;
                auto controller_created =
                    MakeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                        [this, generation](HRESULT hr, ICoreWebView2Controller* controller) {
                            if (generation != generation_) return S_OK;
                            return OnControllerCreated(hr, controller);
                        });
                const HRESULT hr =
                    environment->CreateCoreWebView2Controller(window_, controller_created.Get());
                if (FAILED(hr)) {
                    HostLog("[settings] controller creation failed hr=0x%08lx\n",
                            static_cast<unsigned long>(hr));
                    Fail(kErrEnvironment);
                }
                return hr;
            });
    // The browser's data stays in a webview2 folder inside the host's data folder.
    const std::wstring folder = (deps_.data_folder / L"webview2").wstring();
    const HRESULT hr =
        deps_.loader.create_environment(nullptr, folder.c_str(), environment_created.Get());
    if (FAILED(hr)) {
        HostLog("[settings] the WebView2 environment could not be created (hr=0x%08lx)\n",
                static_cast<unsigned long>(hr));
        // The record goes; so does anything a handler might still point at.
        ++generation_;
        browser_.reset();
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
        window_ = nullptr;
        error_id = kErrEnvironment;
        ok = false;
        return;
    }
    ok = true;
}

// Handlers are added before Navigate so the first NavigationStarting finds its permission and the
// completion is seen; failing to read the browser settings is tolerated.
HRESULT SettingsWindow::OnControllerCreated(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || !controller || !window_) {
        HostLog("[settings] controller creation failed hr=0x%08lx\n",
                static_cast<unsigned long>(result));
        Fail(kErrEnvironment);
        // A success code with no controller still reports E_FAIL.
        return FAILED(result) ? result : E_FAIL;
    }
    browser_->controller = controller;
    controller->put_IsVisible(TRUE);
    if (FAILED(controller->get_CoreWebView2(browser_->view.ReleaseAndGetAddressOf())) ||
        !browser_->view) {
        HostLog("[settings] controller creation failed hr=0x%08lx\n",
                static_cast<unsigned long>(E_FAIL));
        Fail(kErrEnvironment);
        return E_FAIL;
    }
    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(browser_->view->get_Settings(&settings)) && settings) {
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_AreDefaultScriptDialogsEnabled(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_AreHostObjectsAllowed(FALSE);
    }
    AddHandlers();
    controller->put_Bounds(ClientRect(window_));
    (void)Navigate();
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
    controller->MoveFocus(kMoveFocusReasonProgrammatic);
    return S_OK;
}

// With no page text no navigation starts and E_FAIL is only logged, leaving the window blank; the
// permission flag is set just before the one navigation it lets through.
HRESULT SettingsWindow::Navigate() {
    const std::wstring page = Utf8ToUtf16(deps_.page ? deps_.page() : std::string());
    HRESULT hr = E_FAIL;
    if (!page.empty()) {
        browser_->navigation_allowed = true;
        hr = browser_->view->NavigateToString(page.c_str());
    }
    HostLog("[settings] page %zu chars, NavigateToString hr=0x%08lx\n", page.size(),
            static_cast<unsigned long>(hr));
    return hr;
}

void SettingsWindow::AddHandlers() {
    // current() turns false once the generation moves or the browser record is gone, so events
    // from an old browser are dropped.
    const unsigned generation = generation_;
    auto current = [this, generation] { return generation == generation_ && browser_; };
    EventRegistrationToken token{};

    auto key = MakeHandler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
        [this, current](ICoreWebView2Controller*,
                        ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
            int kind = -1;
            UINT virtual_key = 0;
            if (!current() || !window_ || FAILED(args->get_KeyEventKind(&kind)) ||
                FAILED(args->get_VirtualKey(&virtual_key))) {
                return S_OK;
            }
            // The browser process waits while this runs: only flag the key and post.
            if (kind == kKeyEventKindKeyDown && virtual_key == VK_ESCAPE) {
                args->put_Handled(TRUE);
                PostMessageW(window_, WM_CLOSE, 0, 0);
            }
            return S_OK;
        });
    browser_->controller->add_AcceleratorKeyPressed(key.Get(), &token);

    auto starting = MakeHandler<ICoreWebView2NavigationStartingEventHandler>(
        [this, current](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            if (!current()) return S_OK;
            // The permission is used up by the first navigation after Navigate; every other one,
            // such as a clicked link, is cancelled and logged.
            if (browser_->navigation_allowed) {
                browser_->navigation_allowed = false;
                return S_OK;
            }
            args->put_Cancel(TRUE);
            LPWSTR uri = nullptr;
            (void)args->get_Uri(&uri);
            HostLog("[settings] refused a navigation away from the page (%s)\n",
                    PageLogText(Utf16ToUtf8(TakeCoText(uri))).c_str());
            return S_OK;
        });
    browser_->view->add_NavigationStarting(starting.Get(), &token);

    auto new_window = MakeHandler<ICoreWebView2NewWindowRequestedEventHandler>(
        [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            // Handled with no window given: nothing opens.
            args->put_Handled(TRUE);
            HostLog("[settings] refused a new window\n");
            return S_OK;
        });
    browser_->view->add_NewWindowRequested(new_window.Get(), &token);

    auto message = MakeHandler<ICoreWebView2WebMessageReceivedEventHandler>(
        [this, current](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            if (!current()) return S_OK;
            LPWSTR source = nullptr;
            if (FAILED(args->get_Source(&source))) return S_OK;
            // Only messages from the page's own recorded source are dispatched.
            if (TakeCoText(source) != browser_->page_source || browser_->page_source.empty()) {
                return S_OK;
            }
            LPWSTR text = nullptr;
            // Only string messages are accepted; a JSON value that is not a string fails to
            // convert and is dropped.
            if (FAILED(args->TryGetWebMessageAsString(&text)) || !text) return S_OK;
            DispatchPageMessage(Utf16ToUtf8(TakeCoText(text)));
            return S_OK;
        });
    browser_->view->add_WebMessageReceived(message.Get(), &token);

    auto completed = MakeHandler<ICoreWebView2NavigationCompletedEventHandler>(
        [this, current](ICoreWebView2* view, ICoreWebView2NavigationCompletedEventArgs* args) {
            BOOL success = FALSE;
            int status = 0;
            (void)args->get_IsSuccess(&success);
            (void)args->get_WebErrorStatus(&status);
            // Logged before the currency check, so even a stale browser's result shows in the log.
            HostLog("[settings] navigation %s (status %d)\n", success ? "ok" : "FAILED", status);
            if (!current() || !window_) return S_OK;
            LPWSTR source = nullptr;
            // From here the page counts as loaded, its source is known and the first snapshot goes
            // out.
            if (SUCCEEDED(view->get_Source(&source))) browser_->page_source = TakeCoText(source);
            browser_->page_ready = true;
            PushSnapshot();
            auto probed =
                MakeHandler<ICoreWebView2ExecuteScriptCompletedHandler>([](HRESULT, LPCWSTR json) {
                    HostLog("[settings] dom %s\n",
                            json ? PageLogText(Utf16ToUtf8(json)).c_str() : "(null)");
                    return S_OK;
                });
            view->ExecuteScript(kDomProbe, probed.Get());
            return S_OK;
        });
    browser_->view->add_NavigationCompleted(completed.Get(), &token);

    auto failed = MakeHandler<ICoreWebView2ProcessFailedEventHandler>(
        [this, current](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            int kind = -1;
            if (!current() || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
            HostLog("[settings] browser process failed (kind %d)\n", kind);
            // A browser exit tears everything down; a renderer exit or hang reloads the page;
            // other kinds are only logged.
            if (kind == kProcessFailedBrowserExited) {
                Fail(kErrEnvironment);
            } else if (kind == kProcessFailedRenderExited ||
                       kind == kProcessFailedRenderUnresponsive) {
                (void)Navigate(); // the next navigation-completed pushes a snapshot
            }
            return S_OK;
        });
    browser_->view->add_ProcessFailed(failed.Get(), &token);
}

// Unlike the destructor this also clears window_, so the next Open goes through Create, and the
// latest caller's failure path gets the error id.
void SettingsWindow::Fail(uint32_t error_id) {
    ++generation_;
    if (browser_ && browser_->controller) browser_->controller->Close();
    browser_.reset();
    if (window_) {
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
        window_ = nullptr;
    }
    HostLog("[settings] the browser failed -- the next open starts over\n");
    if (deps_.browser_failed) deps_.browser_failed(error_id);
}

// Does nothing while the window is gone, before the page has loaded, or without a snapshot hook.
void SettingsWindow::PushSnapshot() {
    if (!window_ || !browser_ || !browser_->page_ready || !browser_->view || !hooks_.snapshot) {
        return;
    }
    const std::wstring json = Utf8ToUtf16(hooks_.snapshot());
    browser_->view->PostWebMessageAsJson(json.c_str());
}

void SettingsWindow::DispatchPageMessage(std::string_view message) {
    if (!window_) return;
    // A hook may open the window again and replace the hooks: run a copy.
    const SettingsWindowHooks hooks = hooks_;
    // errors_ lives with the window, so the page-error cap covers every message the window
    // receives.
    const PageMessageOutcome outcome = DispatchPageMessageTo(hooks, message, errors_);
    if (outcome.push_snapshot) PushSnapshot();
    if (outcome.copy_ack && browser_ && browser_->view) {
        // The copy acknowledgement is posted as its own message, kCopyAckOk or kCopyAckFailed by
        // the hook's result.
        const std::wstring ack = Utf8ToUtf16(*outcome.copy_ack ? kCopyAckOk : kCopyAckFailed);
        browser_->view->PostWebMessageAsJson(ack.c_str());
    }
}

// The user data holds this object; messages before it is set, after it is cleared, or for another
// window go to DefWindowProc.
LRESULT CALLBACK SettingsWindow::WindowProc(HWND window, UINT message, WPARAM wparam,
                                            LPARAM lparam) {
    auto* self = reinterpret_cast<SettingsWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self || self->window_ != window) return DefWindowProcW(window, message, wparam, lparam);
    return self->OnMessage(message, wparam, lparam);
}

LRESULT SettingsWindow::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    ICoreWebView2Controller* controller = browser_ ? browser_->controller.Get() : nullptr;
    switch (message) {
    case WM_SIZE:
        // Keeps the browser filling the client area.
        if (controller) controller->put_Bounds(ClientRect(window_));
        return 0;
    case WM_MOVE:
        // Lets the browser place its drop-down lists under the moved window.
        if (controller) controller->NotifyParentWindowPositionChanged();
        return 0;
    case WM_ACTIVATE:
        // Any activation refreshes the page, so changes made elsewhere show when the user comes
        // back.
        if (LOWORD(wparam) != WA_INACTIVE) PushSnapshot();
        return 0;
    case WM_CLOSE:
        // Hides instead of destroying: the window and its browser stay for the next Open.
        if (controller) controller->put_IsVisible(FALSE);
        ShowWindow(window_, SW_HIDE);
        return 0;
    case WM_SETTINGCHANGE: {
        // lParam is often null.
        const auto* area = reinterpret_cast<const wchar_t*>(lparam);
        // Only a color-scheme change redraws the title bar.
        if (area && wcscmp(area, L"ImmersiveColorSet") == 0) ApplyDarkTitleBar(window_);
        return 0;
    }
    case WM_DPICHANGED:
        // For WM_DPICHANGED, lParam points at the rectangle the system suggests for the new DPI.
        ApplySuggestedRect(window_, *reinterpret_cast<const RECT*>(lparam));
        return 0;
    default:
        return DefWindowProcW(window_, message, wparam, lparam);
    }
}

// --- The process's window ---

namespace {

// Created by the first OpenSettingsWindow and kept for the process.
SettingsWindow* g_window = nullptr; // tray thread; never freed once made

} // namespace

// The first call fixes the window's dependencies, its module included; later calls only replace
// the failure path and the hooks.
bool OpenSettingsWindow(HINSTANCE module, const SettingsWindowHooks& hooks, uint32_t& error_id,
                        std::function<void(uint32_t)> browser_failed) {
    if (!g_window) {
        SettingsWindowDeps deps;
        deps.loader = webview2::SystemWebView2Loader();
        deps.module = module;
        deps.data_folder = HostDataDirectory();
        deps.page = [module] { return BuildSettingsPage(module); };
        g_window = new SettingsWindow(std::move(deps));
    }
    // The failure path belongs to the latest caller.
    g_window->SetBrowserFailed(std::move(browser_failed));
    return g_window->Open(hooks, error_id);
}

void PushSettingsSnapshot() {
    // Does nothing before the window has been opened once.
    if (g_window) g_window->PushSnapshot();
}

void DispatchPageMessage(std::string_view message) {
    if (g_window) g_window->DispatchPageMessage(message);
}

// The page is the RCDATA resource's bytes with the strings script inserted; any resource failure
// returns an empty page, which Navigate refuses.
std::string BuildSettingsPage(HINSTANCE module) {
    std::string page;
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(kSettingsPageResource), RT_RCDATA);
    if (!found) {
        HostLog("[settings] page resource missing (err %lu) -- the window will be blank\n",
                GetLastError());
    } else if (HGLOBAL loaded = LoadResource(module, found)) {
        const void* bytes = LockResource(loaded);
        const DWORD size = SizeofResource(module, found);
        // A zero size or a failed lock also leaves the page empty.
        if (bytes && size) page.assign(static_cast<const char*>(bytes), size);
    }
    if (page.empty()) return page;
    const uint16_t chosen = ChosenUiLanguage();
    const auto lookup = [chosen](uint32_t id) {
        // A plural member comes from the chosen table only: another language's forms would not
        // match the page's plural rules.
        const bool plural = id > kPageNetbannerBase && id <= kPageNetbannerBase + 6;
        return Utf16ToUtf8(plural && chosen ? LoadStringForLanguage(id, chosen) : LoadUiString(id));
    };
    const PageStringsScript script =
        BuildPageStringsScript(Utf16ToUtf8(LoadUiString(kStrLanguageTag)), lookup);
    return InsertStringsScript(page, script.script);
}

} // namespace quillspring
