/*
 * Loads WebView2Loader.dll from the application folder only, looks up its two exports and wraps
 * them in a WebView2Loader record. SystemWebView2Loader keeps the first result in a function-local
 * static, so the load and the lookups run once and every later caller gets the same record,
 * whether it resolved or not.
 */
#include "platform/webview2/webview2_loader_win.h"

namespace quillspring::webview2 {
namespace {

using AvailableVersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
using CreateEnvironmentFunction = HRESULT(STDAPICALLTYPE*)(
    PCWSTR, PCWSTR, IUnknown*, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

WebView2Loader Resolve() {
    WebView2Loader loader;
    HMODULE module =
        LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    if (!module) {
        loader.load_error = HRESULT_FROM_WIN32(GetLastError());
        return loader;
    }
    const auto version = reinterpret_cast<AvailableVersionFunction>(reinterpret_cast<void*>(
        GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
    const auto create = reinterpret_cast<CreateEnvironmentFunction>(reinterpret_cast<void*>(
        GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
    // Both exports are required: if either lookup fails, neither is stored, so the record is
    // resolved in full or not at all.
    if (!version || !create) {
        loader.load_error = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
        return loader;
    }
    loader.available_version = version;
    loader.create_environment =
        [create](PCWSTR browser_folder, PCWSTR data_folder,
                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
            // The wrapper always passes null for the options argument, so callers supply only
            // three arguments.
            return create(browser_folder, data_folder, nullptr, handler);
        };
    return loader;
}

} // namespace

const WebView2Loader& SystemWebView2Loader() {
    static const WebView2Loader loader = Resolve();
    return loader;
}

} // namespace quillspring::webview2
