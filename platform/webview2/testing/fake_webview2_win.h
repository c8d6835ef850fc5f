// An in-process stand-in for the WebView2 runtime: a loader whose environment, controller, view
// and settings implement our declarations, record what the host asks of them and let a test
// finish the asynchronous creations and raise the browser's events by hand.
//
// Single-threaded, like the runtime's own callbacks: everything runs on the test's thread.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "platform/webview2/webview2_api.h"
#include "platform/webview2/webview2_loader_win.h"

namespace quillspring::webview2 {

struct FakeWebView2Calls {
    std::vector<std::wstring> data_folders; // create_environment's data folder, per call
    std::vector<std::wstring> navigations;  // NavigateToString texts
    std::vector<std::wstring> posted_json;  // PostWebMessageAsJson texts
    std::vector<std::wstring> scripts;      // ExecuteScript texts
    std::vector<bool> visible;              // put_IsVisible values
    std::vector<RECT> bounds;
    std::map<std::string, bool> settings; // put_* of the settings object, by name
    int move_focus = 0;
    int parent_moved = 0;
    int closed = 0;
    int controllers_created = 0;
};

class FakeWebView2 {
public:
    FakeWebView2();
    ~FakeWebView2();
    FakeWebView2(const FakeWebView2&) = delete;
    FakeWebView2& operator=(const FakeWebView2&) = delete;

    // What the loader answers.
    HRESULT version_result = S_OK;
    std::wstring version = L"120.0.2210.91";
    HRESULT create_environment_result = S_OK;
    HRESULT create_controller_result = S_OK;
    std::wstring message_source = L"about:blank";

    // A loader over this fake; it must not outlive it.
    WebView2Loader Loader();

    // Invoke the pending creation handler; a failed result passes no object.
    HRESULT CompleteEnvironment(HRESULT result = S_OK);
    HRESULT CompleteController(HRESULT result = S_OK);
    bool EnvironmentPending() const;
    bool ControllerPending() const;

    // The browser's events. A null text is a message that is no string (an object).
    HRESULT RaiseWebMessage(const wchar_t* text);
    HRESULT RaiseNavigationStarting(const wchar_t* uri, bool* cancelled);
    HRESULT RaiseNavigationCompleted(bool success, int status);
    HRESULT RaiseNewWindowRequested(bool* handled);
    HRESULT RaiseAcceleratorKey(int kind, UINT key, bool* handled);
    HRESULT RaiseProcessFailed(int kind);
    // Completes every pending ExecuteScript with this result text.
    void CompleteScripts(const wchar_t* json);

    FakeWebView2Calls calls;

    struct Objects;

private:
    Objects* objects_;
};

} // namespace quillspring::webview2
