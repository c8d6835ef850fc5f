/*
 * Resolves user32's three synthetic pointer functions on first use. Resolve fills the struct, and
 * ResolvedSyntheticPointerApi hands the one cached copy to any thread.
 */
#include "platform/runtime_api/synthetic_pointer_win.h"

namespace quillspring {

namespace {

// Casting through void* turns GetProcAddress's FARPROC into the wanted function type; a missing
// export yields null.
template <typename Fn> Fn Lookup(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

SyntheticPointerApi Resolve() {
    SyntheticPointerApi api;
    // user32 is loaded for the life of every process that has windows or input.
    const HMODULE module = GetModuleHandleW(L"user32.dll");
    if (!module) return api;
    api.create = Lookup<SyntheticPointerApi::CreateFn>(module, "CreateSyntheticPointerDevice");
    api.inject = Lookup<SyntheticPointerApi::InjectFn>(module, "InjectSyntheticPointerInput");
    api.destroy = Lookup<SyntheticPointerApi::DestroyFn>(module, "DestroySyntheticPointerDevice");
    // Any missing export clears all three, so callers need only check available().
    if (!api.available()) api = {};
    return api;
}

} // namespace

const SyntheticPointerApi& ResolvedSyntheticPointerApi() {
    static const SyntheticPointerApi api = Resolve();
    return api;
}

} // namespace quillspring
