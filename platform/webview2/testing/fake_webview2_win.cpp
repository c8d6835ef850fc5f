/*
 * Implements the fake WebView2 runtime for tests. FakeWebView2::Loader hands out two functions:
 * create_environment stores the host's completion handler, and CompleteEnvironment invokes it with
 * a shared Environment. That Environment's CreateCoreWebView2Controller stores a second handler,
 * which CompleteController invokes with a new Controller and View. Every fake COM object derives
 * from Unknown; Settings, View and Controller append each host call to the test's
 * FakeWebView2Calls, while View and Controller keep the last handler registered for each event.
 * The Raise methods build an args object, call that stored handler with the view or controller as
 * sender, and copy any flag it set back to the test.
 */
#include "platform/webview2/testing/fake_webview2_win.h"

#include <atomic>
#include <utility>

#include "common/com_ref_win.h"

namespace quillspring::webview2 {
namespace {

using Microsoft::WRL::ComPtr;

// Shared IUnknown for the fake objects: the count starts at 1 for the creator's reference, and
// Release deletes the object when it reaches 0.
template <class Interface> class Unknown : public Interface {
public:
    // Virtual so that Release's delete this, made through the Unknown base, runs the derived
    // destructor and releases members such as View's settings_.
    virtual ~Unknown() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        // Only IUnknown and Interface succeed, and the returned pointer carries its own reference
        // from AddRef; any other IID gets E_NOINTERFACE with *object cleared.
        if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface)) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --count_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> count_{1};
};

// Adopts the reference the object starts with (count_ is 1), so the returned ComPtr is its only
// owner.
template <class T, class... Args> ComPtr<T> Make(Args&&... args) {
    return AdoptRef(new T(std::forward<Args>(args)...));
}

// Copies text with its terminator into CoTaskMemAlloc memory, the allocator COM string out
// parameters use, so the receiver frees it with CoTaskMemFree. Example: L"about:blank" has 11
// characters, so 12 wchar_t of 2 bytes, 24 bytes, are copied. Returns null when allocation fails.
LPWSTR CoText(const std::wstring& text) {
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (copy) memcpy(copy, text.c_str(), bytes);
    return copy;
}

class Settings final : public Unknown<ICoreWebView2Settings> {
public:
    explicit Settings(FakeWebView2Calls& calls) : calls_(calls) {}
    HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) override {
        return Put("AreDefaultScriptDialogsEnabled", v);
    }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override {
        return Put("IsStatusBarEnabled", v);
    }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override {
        return Put("AreDevToolsEnabled", v);
    }
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
        return Put("AreDefaultContextMenusEnabled", v);
    }
    HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override {
        return Put("AreHostObjectsAllowed", v);
    }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override {
        return Put("IsZoomControlEnabled", v);
    }

private:
    // A later put of the same name overwrites the earlier value; any nonzero BOOL, such as 2, is
    // stored as true.
    HRESULT Put(const char* name, BOOL value) {
        calls_.settings[name] = value != FALSE;
        return S_OK;
    }
    FakeWebView2Calls& calls_;
};

class View final : public Unknown<ICoreWebView2> {
public:
    // One Settings per view, so every get_Settings returns the same object and all puts land in
    // the same map.
    explicit View(FakeWebView2Calls& calls) : calls_(calls), settings_(Make<Settings>(calls)) {}

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        // CopyTo adds a reference that the caller must release.
        return settings_.CopyTo(settings);
    }
    // Always answers about:blank, whatever was navigated.
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        *uri = CoText(L"about:blank");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        // A null pointer is recorded as an empty string, as in the other recording methods.
        calls_.navigations.push_back(html ? html : L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                     EventRegistrationToken* token) override {
        return Keep(navigation_starting, h, token);
    }
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(
        ICoreWebView2NavigationCompletedEventHandler* h, EventRegistrationToken* token) override {
        return Keep(navigation_completed, h, token);
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                                EventRegistrationToken* token) override {
        return Keep(process_failed, h, token);
    }
    HRESULT STDMETHODCALLTYPE
    ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* h) override {
        calls_.scripts.push_back(script ? script : L"");
        // The script text is recorded even without a handler; only a non-null handler is queued
        // for CompleteScripts.
        if (h) scripts.emplace_back(h);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        calls_.posted_json.push_back(json ? json : L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                     EventRegistrationToken* token) override {
        return Keep(web_message, h, token);
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                     EventRegistrationToken* token) override {
        return Keep(new_window, h, token);
    }

    // Public so the Raise methods can call them; each holds only the latest handler registered for
    // its event.
    ComPtr<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
    ComPtr<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
    ComPtr<ICoreWebView2ProcessFailedEventHandler> process_failed;
    ComPtr<ICoreWebView2WebMessageReceivedEventHandler> web_message;
    ComPtr<ICoreWebView2NewWindowRequestedEventHandler> new_window;
    std::vector<ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>> scripts;

private:
    // Rejects a null handler or token with E_INVALIDARG before touching slot; the token value is
    // always 1.
    template <class H>
    static HRESULT Keep(ComPtr<H>& slot, H* handler, EventRegistrationToken* token) {
        if (!handler || !token) return E_INVALIDARG;
        slot = handler; // the runtime keeps its own reference
        token->value = 1;
        return S_OK;
    }
    FakeWebView2Calls& calls_;
    ComPtr<Settings> settings_;
};

class Controller final : public Unknown<ICoreWebView2Controller> {
public:
    // view is the same View stored in Objects, so get_CoreWebView2 gives the host the object the
    // Raise methods use.
    Controller(FakeWebView2Calls& calls, ComPtr<View> view)
        : calls_(calls), view_(std::move(view)) {}
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        // Each call appends, so calls.visible lists values in call order.
        calls_.visible.push_back(visible != FALSE);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        calls_.bounds.push_back(bounds);
        return S_OK;
    }
    // The focus reason is ignored; only calls are counted.
    HRESULT STDMETHODCALLTYPE MoveFocus(int) override {
        ++calls_.move_focus;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(
        ICoreWebView2AcceleratorKeyPressedEventHandler* h, EventRegistrationToken* token) override {
        // Keeps only the latest handler, for RaiseAcceleratorKey.
        if (!h || !token) return E_INVALIDARG;
        accelerator = h;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        ++calls_.parent_moved;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        ++calls_.closed;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
        return view_.CopyTo(view);
    }
    ComPtr<ICoreWebView2AcceleratorKeyPressedEventHandler> accelerator;

private:
    FakeWebView2Calls& calls_;
    ComPtr<View> view_;
};

// --- Event arguments ---

class MessageArgs final : public Unknown<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    // A null text marks a message that is not a string: is_text_ becomes false. L"" is still a
    // text message.
    MessageArgs(const wchar_t* text, std::wstring source)
        : is_text_(text != nullptr), text_(text ? text : L""), source_(std::move(source)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
        *source = CoText(source_);
        return S_OK;
    }
    // The out pointer is cleared first, so a caller that gets E_INVALIDARG holds null.
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) override {
        *message = nullptr;
        if (!is_text_) return E_INVALIDARG;
        *message = CoText(text_);
        return S_OK;
    }

private:
    bool is_text_;
    std::wstring text_;
    std::wstring source_;
};

class CompletedArgs final : public Unknown<ICoreWebView2NavigationCompletedEventArgs> {
public:
    // success is handed out as BOOL 1 or 0; status is handed back unchanged.
    CompletedArgs(bool success, int status) : success_(success), status_(status) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
        *success = success_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* status) override {
        *status = status_;
        return S_OK;
    }

private:
    bool success_;
    int status_;
};

class StartingArgs final : public Unknown<ICoreWebView2NavigationStartingEventArgs> {
public:
    explicit StartingArgs(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = CoText(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancelled = cancel != FALSE;
        return S_OK;
    }
    // Public so RaiseNavigationStarting can read it after the handler returns; the last put_Cancel
    // wins.
    bool cancelled = false;

private:
    std::wstring uri_;
};

class NewWindowArgs final : public Unknown<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value != FALSE;
        return S_OK;
    }
    bool handled = false;
};

class KeyArgs final : public Unknown<ICoreWebView2AcceleratorKeyPressedEventArgs> {
public:
    KeyArgs(int kind, UINT key) : kind_(kind), key_(key) {}
    HRESULT STDMETHODCALLTYPE get_KeyEventKind(int* kind) override {
        *kind = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) override {
        *key = key_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value != FALSE;
        return S_OK;
    }
    bool handled = false;

private:
    int kind_;
    UINT key_;
};

class FailedArgs final : public Unknown<ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit FailedArgs(int kind) : kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) override {
        *kind = kind_;
        return S_OK;
    }

private:
    int kind_;
};

} // namespace

// Holds everything the fake creates or is handed, defined here so the header needs no ComPtr or
// fake classes. A pending handler is non-null only between its creation call and the matching
// Complete.
struct FakeWebView2::Objects {
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> environment_handler;
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> controller_handler;
    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<Controller> controller;
    ComPtr<View> view;
};

namespace {

// Holds references into the fake, so create_controller_result is read when the host calls, not
// when the environment is made.
class Environment final : public Unknown<ICoreWebView2Environment> {
public:
    Environment(FakeWebView2& fake, FakeWebView2::Objects& objects)
        : fake_(fake), objects_(objects) {}
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        // A failing create_controller_result is returned synchronously and no handler is stored,
        // so ControllerPending stays false.
        if (!handler) return E_INVALIDARG;
        if (FAILED(fake_.create_controller_result)) return fake_.create_controller_result;
        // Stored until CompleteController; a second call before then replaces the first handler.
        objects_.controller_handler = handler;
        return S_OK;
    }

private:
    FakeWebView2& fake_;
    FakeWebView2::Objects& objects_;
};

} // namespace

// objects_ is a raw pointer deleted in the destructor; copying is deleted in the header, so it is
// never deleted twice.
FakeWebView2::FakeWebView2() : objects_(new Objects) {}
FakeWebView2::~FakeWebView2() {
    delete objects_;
}

// Both lambdas capture this, which is why the loader must not outlive the fake.
WebView2Loader FakeWebView2::Loader() {
    WebView2Loader loader;
    loader.available_version = [this](PCWSTR, LPWSTR* out) {
        *out = nullptr;
        // out is cleared first, so a failing version_result leaves null; an empty version gives
        // S_OK with a null out.
        if (FAILED(version_result)) return version_result;
        *out = version.empty() ? nullptr : CoText(version);
        return S_OK;
    };
    loader.create_environment =
        [this](PCWSTR, PCWSTR data_folder,
               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
            // Recorded before the result check: with create_environment_result = E_FAIL,
            // data_folders gains an entry, E_FAIL is returned and EnvironmentPending stays false.
            calls.data_folders.push_back(data_folder ? data_folder : L"");
            if (FAILED(create_environment_result)) return create_environment_result;
            // Only stored; nothing is invoked until the test calls CompleteEnvironment.
            objects_->environment_handler = handler;
            return S_OK;
        };
    return loader;
}

bool FakeWebView2::EnvironmentPending() const {
    return objects_->environment_handler != nullptr;
}
bool FakeWebView2::ControllerPending() const {
    return objects_->controller_handler != nullptr;
}

HRESULT FakeWebView2::CompleteEnvironment(HRESULT result) {
    // Moving the handler out clears the pending state before Invoke, so the handler can call
    // CreateCoreWebView2Controller and store its own, and a second call returns E_UNEXPECTED.
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> handler =
        std::move(objects_->environment_handler);
    if (!handler) return E_UNEXPECTED;
    // A failed result reaches the handler with a null environment and creates nothing.
    if (FAILED(result)) return handler->Invoke(result, nullptr);
    // Made on the first success; later completions pass the same environment.
    if (!objects_->environment) objects_->environment = Make<Environment>(*this, *objects_);
    return handler->Invoke(S_OK, objects_->environment.Get());
}

HRESULT FakeWebView2::CompleteController(HRESULT result) {
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler =
        std::move(objects_->controller_handler);
    if (!handler) return E_UNEXPECTED;
    if (FAILED(result)) return handler->Invoke(result, nullptr);
    // Each success builds a new View and Controller, replacing those the Raise methods used
    // before.
    objects_->view = Make<View>(calls);
    objects_->controller = Make<Controller>(calls, objects_->view);
    ++calls.controllers_created;
    return handler->Invoke(S_OK, objects_->controller.Get());
}

// Every Raise returns E_UNEXPECTED until CompleteController has made a view and the host has
// registered the handler; the local ComPtr keeps the args alive across Invoke, and the handler's
// HRESULT is returned.
HRESULT FakeWebView2::RaiseWebMessage(const wchar_t* text) {
    View* view = objects_->view.Get();
    if (!view || !view->web_message) return E_UNEXPECTED;
    ComPtr<MessageArgs> args = Make<MessageArgs>(text, message_source);
    return view->web_message->Invoke(view, args.Get());
}

HRESULT FakeWebView2::RaiseNavigationStarting(const wchar_t* uri, bool* cancelled) {
    View* view = objects_->view.Get();
    if (!view || !view->navigation_starting) return E_UNEXPECTED;
    // A null uri reaches the handler as an empty string.
    ComPtr<StartingArgs> args = Make<StartingArgs>(uri ? uri : L"");
    const HRESULT hr = view->navigation_starting->Invoke(view, args.Get());
    // Read after Invoke, so it holds the handler's last put_Cancel; a null cancelled skips it.
    if (cancelled) *cancelled = args->cancelled;
    return hr;
}

HRESULT FakeWebView2::RaiseNavigationCompleted(bool success, int status) {
    View* view = objects_->view.Get();
    if (!view || !view->navigation_completed) return E_UNEXPECTED;
    ComPtr<CompletedArgs> args = Make<CompletedArgs>(success, status);
    return view->navigation_completed->Invoke(view, args.Get());
}

HRESULT FakeWebView2::RaiseNewWindowRequested(bool* handled) {
    View* view = objects_->view.Get();
    if (!view || !view->new_window) return E_UNEXPECTED;
    ComPtr<NewWindowArgs> args = Make<NewWindowArgs>();
    const HRESULT hr = view->new_window->Invoke(view, args.Get());
    if (handled) *handled = args->handled;
    return hr;
}

HRESULT FakeWebView2::RaiseAcceleratorKey(int kind, UINT key, bool* handled) {
    // Accelerator keys come from the controller, which is checked and passed as sender instead of
    // the view.
    Controller* controller = objects_->controller.Get();
    if (!controller || !controller->accelerator) return E_UNEXPECTED;
    ComPtr<KeyArgs> args = Make<KeyArgs>(kind, key);
    const HRESULT hr = controller->accelerator->Invoke(controller, args.Get());
    if (handled) *handled = args->handled;
    return hr;
}

HRESULT FakeWebView2::RaiseProcessFailed(int kind) {
    View* view = objects_->view.Get();
    if (!view || !view->process_failed) return E_UNEXPECTED;
    ComPtr<FailedArgs> args = Make<FailedArgs>(kind);
    return view->process_failed->Invoke(view, args.Get());
}

void FakeWebView2::CompleteScripts(const wchar_t* json) {
    View* view = objects_->view.Get();
    if (!view) return;
    // Taking the whole list first means a handler that calls ExecuteScript queues into
    // view->scripts rather than the vector being walked; each taken handler is invoked once, then
    // released.
    std::vector<ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>> pending =
        std::move(view->scripts);
    for (auto& handler : pending) handler->Invoke(S_OK, json);
}

} // namespace quillspring::webview2
