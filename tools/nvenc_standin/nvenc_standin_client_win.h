// The stand-in NVENC library as a test steers it: the same module the driver's encoder loads from
// beside the program.
#pragma once

#include <windows.h>

#include <string>

#include "tools/nvenc_standin/nvenc_standin_control.h"

namespace quillspring {

class StandinNvenc {
public:
    // The library is loaded by name. If loading fails, module_ stays null, which Loaded() reports.
    StandinNvenc() : module_(LoadLibraryW(L"nvEncodeAPI64.dll")) {}
    ~StandinNvenc() {
        // This releases only this object's load. DllMain pins the module, so it stays in the
        // process.
        if (module_ != nullptr) FreeLibrary(module_);
    }
    StandinNvenc(const StandinNvenc&) = delete;
    StandinNvenc& operator=(const StandinNvenc&) = delete;

    bool Loaded() const { return module_ != nullptr; }
    void Reset(int mode) { Get<QsNvencStandinResetFn>(kQsNvencStandinReset)(mode); }
    void FailCall(const char* entry, int32_t status, int32_t count = 1) {
        Get<QsNvencStandinFailCallFn>(kQsNvencStandinFailCall)(entry, status, count);
    }
    void SetArgbCodecs(int mask) {
        Get<QsNvencStandinSetArgbCodecsFn>(kQsNvencStandinSetArgbCodecs)(mask);
    }
    std::string CallLog() { return Text(kQsNvencStandinCallLog); }
    std::string Violations() { return Text(kQsNvencStandinViolations); }

private:
    // Looks up an export by name and casts it to the requested function-pointer type through
    // void*.
    template <typename F> F Get(const char* name) {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }
    std::string Text(const char* name) {
        const auto read = Get<QsNvencStandinTextFn>(name);
        // The first call, with a null buffer, only returns the length. The string is one byte
        // longer so the export's terminating NUL fits, and pop_back then drops that NUL.
        std::string text(read(nullptr, 0) + 1, '\0');
        read(text.data(), text.size());
        text.pop_back();
        return text;
    }
    HMODULE module_;
};

} // namespace quillspring
