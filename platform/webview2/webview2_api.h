// Our declarations of the few WebView2 interfaces and handlers the settings window uses. mingw-w64
// ships no WebView2 header and no import library, so the interfaces are declared here from their
// published layout: every interface lists its methods in vtable order up to the last one we call;
// earlier methods we never call stand as placeholders that keep the slots in place.
//
// Everything used belongs to the first, frozen version of each interface. The slot order and the
// IIDs are ABI facts that only a real runtime confirms (README, real-PC checklist).
#pragma once

#include <windows.h>

#include <eventtoken.h>
#include <objbase.h>

namespace quillspring::webview2 {

// Placeholder for a slot we never call: it only keeps the later slots in place.
#define QS_WV2_UNUSED(n)                                                                           \
    virtual HRESULT STDMETHODCALLTYPE Unused##n() {                                                \
        return E_NOTIMPL;                                                                          \
    }

// Values of WebView2 enums that these interfaces pass as plain int: a key event kind, a focus
// reason for MoveFocus and the kinds get_ProcessFailedKind returns.
inline constexpr int kKeyEventKindKeyDown = 0;
inline constexpr int kMoveFocusReasonProgrammatic = 0;
inline constexpr int kProcessFailedBrowserExited = 0;
inline constexpr int kProcessFailedRenderExited = 1;
inline constexpr int kProcessFailedRenderUnresponsive = 2;

// Declared ahead because the handlers' Invoke methods below take pointers to these before they are
// defined.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// The trailing number on each method is its vtable slot. IUnknown fills slots 0 to 2, so five
// fillers, 3 to 7, put put_AreDefaultScriptDialogsEnabled at 8. One missing or extra filler moves
// every later call onto a different method of the real object.
struct ICoreWebView2Settings : IUnknown {
    // Fillers have a body returning E_NOTIMPL instead of being pure, so the fake's classes compile
    // without overriding them; each is still virtual and takes one slot, the one its number names.
    QS_WV2_UNUSED(3);
    QS_WV2_UNUSED(4);
    QS_WV2_UNUSED(5);
    QS_WV2_UNUSED(6);
    QS_WV2_UNUSED(7);
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) = 0; // 8
    // From here the odd slots 9 to 17 are fillers between the even-numbered setters.
    QS_WV2_UNUSED(9);
    virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) = 0; // 10
    QS_WV2_UNUSED(11);
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) = 0; // 12
    QS_WV2_UNUSED(13);
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) = 0; // 14
    QS_WV2_UNUSED(15);
    virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) = 0; // 16
    QS_WV2_UNUSED(17);
    virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) = 0; // 18
};

// get_Source is at slot 3, and one filler at 4 puts TryGetWebMessageAsString at 5.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0; // 3
    QS_WV2_UNUSED(4);
    // The fake fails this with E_INVALIDARG for a message that is not text; the returned string is
    // freed with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) = 0; // 5
};

// No fillers: the two getters take the first two own slots.
struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) = 0;    // 3
    virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* status) = 0; // 4
};

// Four fillers, 4 to 7, sit between get_Uri and put_Cancel.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0; // 3
    QS_WV2_UNUSED(4);
    QS_WV2_UNUSED(5);
    QS_WV2_UNUSED(6);
    QS_WV2_UNUSED(7);
    virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0; // 8
};

// Only put_Handled is called, so slots 3 to 5 are all fillers.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
    QS_WV2_UNUSED(3);
    QS_WV2_UNUSED(4);
    QS_WV2_UNUSED(5);
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0; // 6
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0; // 3
};

// Two getters at 3 and 4, three fillers, then put_Handled at 8.
struct ICoreWebView2AcceleratorKeyPressedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_KeyEventKind(int* kind) = 0; // 3
    virtual HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) = 0;   // 4
    QS_WV2_UNUSED(5);
    QS_WV2_UNUSED(6);
    QS_WV2_UNUSED(7);
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0; // 8
};

// --- Handlers we implement: IUnknown and one Invoke ---

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
    // Each handler has only Invoke at slot 3, so ComHandler<Interface> reads its argument list
    // from &Interface::Invoke and forwards it to a std::function. On a failed result the
    // environment is null, as CompleteEnvironment passes it.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* env) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
    // Same shape for the controller: a failed result comes with a null controller.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result,
                                             ICoreWebView2Controller* controller) = 0;
};
// Event handlers get the view as sender, except the accelerator-key handler, which gets the
// controller.
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                             ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};
struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                             ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                             ICoreWebView2NavigationStartingEventArgs* args) = 0;
};
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                             ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};
struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                             ICoreWebView2ProcessFailedEventArgs* args) = 0;
};
struct ICoreWebView2AcceleratorKeyPressedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2Controller* sender,
                                             ICoreWebView2AcceleratorKeyPressedEventArgs* args) = 0;
};
// Receives the script's result as JSON text; the fake passes S_OK and the test's text.
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR json) = 0;
};

// --- The objects the runtime hands us ---

struct ICoreWebView2Environment : IUnknown {
    // The environment's only declared method, at its first own slot; the handler is called later
    // with the controller.
    virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0; // 3
};

// Fillers take slots 3, 5, 7 to 11, 13 to 18 and 20 to 22; slots 23 to 25 are consecutive.
struct ICoreWebView2Controller : IUnknown {
    QS_WV2_UNUSED(3);
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0; // 4
    QS_WV2_UNUSED(5);
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0; // 6
    QS_WV2_UNUSED(7);
    QS_WV2_UNUSED(8);
    QS_WV2_UNUSED(9);
    QS_WV2_UNUSED(10);
    QS_WV2_UNUSED(11);
    // reason is a plain int; kMoveFocusReasonProgrammatic above is one such value.
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0; // 12
    QS_WV2_UNUSED(13);
    QS_WV2_UNUSED(14);
    QS_WV2_UNUSED(15);
    QS_WV2_UNUSED(16);
    QS_WV2_UNUSED(17);
    QS_WV2_UNUSED(18);
    // The fake rejects a null handler or token with E_INVALIDARG and keeps only the latest
    // handler.
    virtual HRESULT STDMETHODCALLTYPE
    add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                              EventRegistrationToken* token) = 0; // 19
    QS_WV2_UNUSED(20);
    QS_WV2_UNUSED(21);
    QS_WV2_UNUSED(22);
    virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;    // 23
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                // 24
    // Returns the view with a reference the caller releases; the fake returns the view it was
    // created with.
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0; // 25
};

// Slots 3 to 44: getters at 3 and 4, NavigateToString at 6, then each registration after a run of
// fillers, the longest being 35 to 43 before add_NewWindowRequested.
struct ICoreWebView2 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0; // 3
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;                        // 4
    QS_WV2_UNUSED(5);
    virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0; // 6
    virtual HRESULT STDMETHODCALLTYPE
    add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                           EventRegistrationToken* token) = 0; // 7
    QS_WV2_UNUSED(8);
    QS_WV2_UNUSED(9);
    QS_WV2_UNUSED(10);
    QS_WV2_UNUSED(11);
    QS_WV2_UNUSED(12);
    QS_WV2_UNUSED(13);
    QS_WV2_UNUSED(14);
    virtual HRESULT STDMETHODCALLTYPE
    add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                            EventRegistrationToken* token) = 0; // 15
    QS_WV2_UNUSED(16);
    QS_WV2_UNUSED(17);
    QS_WV2_UNUSED(18);
    QS_WV2_UNUSED(19);
    QS_WV2_UNUSED(20);
    QS_WV2_UNUSED(21);
    QS_WV2_UNUSED(22);
    QS_WV2_UNUSED(23);
    QS_WV2_UNUSED(24);
    virtual HRESULT STDMETHODCALLTYPE
    add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                      EventRegistrationToken* token) = 0; // 25
    QS_WV2_UNUSED(26);
    QS_WV2_UNUSED(27);
    QS_WV2_UNUSED(28);
    // The fake records script whether or not handler is null, and queues a non-null handler until
    // CompleteScripts.
    virtual HRESULT STDMETHODCALLTYPE
    ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0; // 29
    QS_WV2_UNUSED(30);
    QS_WV2_UNUSED(31);
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0; // 32
    QS_WV2_UNUSED(33);
    virtual HRESULT STDMETHODCALLTYPE
    add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                           EventRegistrationToken* token) = 0; // 34
    QS_WV2_UNUSED(35);
    QS_WV2_UNUSED(36);
    QS_WV2_UNUSED(37);
    QS_WV2_UNUSED(38);
    QS_WV2_UNUSED(39);
    QS_WV2_UNUSED(40);
    QS_WV2_UNUSED(41);
    QS_WV2_UNUSED(42);
    QS_WV2_UNUSED(43);
    virtual HRESULT STDMETHODCALLTYPE
    add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                           EventRegistrationToken* token) = 0; // 44
};

#undef QS_WV2_UNUSED

} // namespace quillspring::webview2

// IIDs, so that __uuidof and ComPtr::As work with mingw's headers.
#define QS_WV2_IID(type, ...) __CRT_UUID_DECL(quillspring::webview2::type, __VA_ARGS__)
// Each entry registers an IID with __CRT_UUID_DECL, so __uuidof compiles for the type under mingw;
// the QueryInterface methods of ComHandler and the fake compare against these.
QS_WV2_IID(ICoreWebView2Environment, 0xda66d884, 0x6da8, 0x410e, 0x96, 0x30, 0x8c, 0x48, 0xf8, 0xb3,
           0xa4, 0x0e)
QS_WV2_IID(ICoreWebView2Controller, 0x7ccc5c7f, 0x8351, 0x4572, 0x90, 0x77, 0x9c, 0x1c, 0x80, 0x91,
           0x38, 0x35)
QS_WV2_IID(ICoreWebView2, 0x189b8aaf, 0x0426, 0x4748, 0xb9, 0xad, 0x24, 0x3f, 0x53, 0x7e, 0xb4,
           0x6b)
QS_WV2_IID(ICoreWebView2Settings, 0x203fba37, 0x6850, 0x4dcc, 0xa2, 0x5a, 0x58, 0xa3, 0x51, 0xac,
           0x62, 0x5d)
QS_WV2_IID(ICoreWebView2WebMessageReceivedEventArgs, 0xb263b5ae, 0x9c54, 0x4b75, 0xb6, 0x32, 0x40,
           0xae, 0x1a, 0x0b, 0x69, 0x12)
QS_WV2_IID(ICoreWebView2NavigationCompletedEventArgs, 0x361f5621, 0xea7f, 0x4c55, 0x95, 0xec, 0x3c,
           0x5e, 0x69, 0x92, 0xea, 0x4a)
QS_WV2_IID(ICoreWebView2AcceleratorKeyPressedEventArgs, 0x9224476e, 0xd8c3, 0x4eb7, 0xbb, 0x65,
           0x2f, 0xd7, 0x79, 0x2b, 0x27, 0xce)
QS_WV2_IID(ICoreWebView2NavigationStartingEventArgs, 0xee1938ce, 0xd385, 0x4cb0, 0x85, 0x4b, 0xf4,
           0x98, 0xf7, 0x8c, 0x3d, 0x88)
QS_WV2_IID(ICoreWebView2NewWindowRequestedEventArgs, 0x9edc7f5f, 0xc6ea, 0x4f3c, 0x82, 0x7b, 0xa8,
           0x88, 0x07, 0x94, 0xc0, 0xa9)
QS_WV2_IID(ICoreWebView2ProcessFailedEventArgs, 0xea45d1f4, 0x75c0, 0x471f, 0xa6, 0xe9, 0x80, 0x3f,
           0xbf, 0xf8, 0xfe, 0xf2)
QS_WV2_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, 0x8b4f98ce, 0xdb0d, 0x4e71,
           0x85, 0xfd, 0xc4, 0xc4, 0xef, 0x1f, 0x26, 0x30)
QS_WV2_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, 0x86ef6808, 0x3c3f, 0x4c6f,
           0x97, 0x5e, 0x8c, 0xe0, 0xb9, 0x8f, 0x70, 0xba)
QS_WV2_IID(ICoreWebView2WebMessageReceivedEventHandler, 0x199328c8, 0x9964, 0x4f5f, 0x84, 0xe6,
           0xe8, 0x75, 0xb1, 0xb7, 0x63, 0xd6)
QS_WV2_IID(ICoreWebView2NavigationCompletedEventHandler, 0x9f921239, 0x20c4, 0x455f, 0x9e, 0x3f,
           0x60, 0x47, 0xa5, 0x0e, 0x24, 0x8b)
QS_WV2_IID(ICoreWebView2AcceleratorKeyPressedEventHandler, 0xa7d303f9, 0x503c, 0x4b7e, 0xbc, 0x40,
           0x5c, 0x7c, 0xe6, 0xca, 0xba, 0xaa)
QS_WV2_IID(ICoreWebView2ExecuteScriptCompletedHandler, 0x3b717c93, 0x3ed5, 0x4450, 0x9b, 0x13, 0x7f,
           0x56, 0xaa, 0x36, 0x7a, 0xc7)
QS_WV2_IID(ICoreWebView2NavigationStartingEventHandler, 0x073337a4, 0x64d2, 0x4c7e, 0xac, 0x9f,
           0x98, 0x7f, 0x0f, 0x61, 0x34, 0x97)
QS_WV2_IID(ICoreWebView2NewWindowRequestedEventHandler, 0xacaa30ef, 0xa40c, 0x47bd, 0x9c, 0xb9,
           0xd9, 0xc2, 0xaa, 0xdc, 0x9f, 0xcb)
QS_WV2_IID(ICoreWebView2ProcessFailedEventHandler, 0x7d2183f9, 0xcca8, 0x40f2, 0x91, 0xa9, 0xea,
           0xfa, 0xd3, 0x2c, 0x8a, 0x9b)
#undef QS_WV2_IID
