// The WebView2 loader's two entry points, resolved at run time from WebView2Loader.dll beside the
// program (never from PATH or the current folder: a DLL planted there must not be loaded). There
// is no import library for it here, and a missing DLL must be a clean "runtime missing" answer.
//
// Resolved once per process on first use; the DLL stays loaded. Safe from any thread.
#pragma once

#include <windows.h>

#include <functional>

#include "platform/webview2/webview2_api.h"

namespace quillspring::webview2 {

struct WebView2Loader {
    // GetAvailableCoreWebView2BrowserVersionString(browser folder, out version); the version is
    // freed with CoTaskMemFree.
    std::function<HRESULT(PCWSTR browser_folder, LPWSTR* version)> available_version;
    // CreateCoreWebView2EnvironmentWithOptions(browser folder, data folder, options = null,
    // handler).
    std::function<HRESULT(PCWSTR browser_folder, PCWSTR data_folder,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)>
        create_environment;
    // Why the record is empty: the HRESULT of the failed load or lookup (0 when resolved).
    HRESULT load_error = S_OK;

    bool Resolved() const { return available_version && create_environment; }
};

// The process's loader, from WebView2Loader.dll in the program's folder. Unresolved (both members
// empty, load_error = HRESULT_FROM_WIN32 of the failure) when the DLL or an export is missing.
const WebView2Loader& SystemWebView2Loader();

} // namespace quillspring::webview2
