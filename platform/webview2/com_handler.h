// A COM handler object made from a function object: IUnknown with an atomic count and the one
// Invoke of a WebView2 handler interface, forwarded to the function. mingw-w64 has no WRL Callback
// or RuntimeClass, so this stands in for them.
//
// MakeHandler returns an owner of the object's only reference: pass handler.Get() to the runtime
// (which AddRefs what it keeps). Never ComPtr::Attach a new object (mingw's Attach adds a
// reference, and the object would never be freed).
#pragma once

#include <windows.h>

#include <objbase.h>

#include <atomic>
#include <functional>
#include <utility>

#include "common/com_ref_win.h"

namespace quillspring::webview2 {

template <class Interface, class Invoke> class ComHandlerOf;

// The arguments are read from the interface's own Invoke, so a handler cannot get them wrong.
template <class Interface, class... Args>
class ComHandlerOf<Interface, HRESULT (Interface::*)(Args...)> final : public Interface {
public:
    using Function = std::function<HRESULT(Args...)>;
    explicit ComHandlerOf(Function function) : function_(std::move(function)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface)) {
            *object = static_cast<Interface*>(this);
            AddRef();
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
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        return function_ ? function_(args...) : S_OK;
    }

private:
    Function function_;
    std::atomic<ULONG> count_{1};
};

template <class Interface> using ComHandler = ComHandlerOf<Interface, decltype(&Interface::Invoke)>;

template <class Interface, class Function>
Microsoft::WRL::ComPtr<Interface> MakeHandler(Function function) {
    return AdoptRef<Interface>(
        new ComHandler<Interface>(typename ComHandler<Interface>::Function(std::move(function))));
}

} // namespace quillspring::webview2
