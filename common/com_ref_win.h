// Adopting a COM reference that the caller was handed: an out-parameter the callee AddRef'd, or a
// new object whose count starts at 1.
//
// mingw-w64's Microsoft::WRL::ComPtr::Attach calls AddRef on the pointer it is given (the Windows
// SDK's does not), so code that adopts with Attach keeps every such object alive for good when it
// is built here. Every adoption in this tree goes through AdoptRef, which takes the reference over
// as it is, with either library.
#pragma once

#include <wrl/client.h>

namespace quillspring {

// An owner of `reference` that takes over the caller's reference (no AddRef); null stays null.
template <class T> [[nodiscard]] Microsoft::WRL::ComPtr<T> AdoptRef(T* reference) {
    Microsoft::WRL::ComPtr<T> owner;
    *owner.GetAddressOf() = reference;
    return owner;
}

} // namespace quillspring
