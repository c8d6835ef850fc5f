// Text to the clipboard as CF_UNICODETEXT. Another program (or another thread of this one) that
// holds the clipboard open makes OpenClipboard fail with error 5; five tries 20 ms apart give it
// about 100 ms to let go.
#include <windows.h>

#include <cstring>

#include "common/ui_strings.h"
#include "host/support/support_report_win.h"

namespace quillspring {
namespace {

ClipboardCopyResult Failed(const char* call, DWORD error) {
    return {false, call, error};
}

bool OpenClipboardWithRetries(HWND owner) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (OpenClipboard(owner)) return true;
        Sleep(20);
    }
    return false;
}

} // namespace

ClipboardCopyResult CopyTextToClipboard(HWND owner, std::string_view text) {
    const std::wstring wide = Utf8ToUtf16(text);
    // An empty conversion of a text that was not empty is a failure, not an empty copy.
    if (wide.empty() && !text.empty()) return Failed("MultiByteToWideChar", GetLastError());
    if (!OpenClipboardWithRetries(owner)) return {};

    ClipboardCopyResult result;
    if (!EmptyClipboard()) {
        result = Failed("EmptyClipboard", GetLastError());
    } else if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
               !memory) {
        result = Failed("GlobalAlloc", GetLastError());
    } else if (void* locked = GlobalLock(memory); !locked) {
        result = Failed("GlobalLock", GetLastError());
        GlobalFree(memory);
    } else {
        std::memcpy(locked, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
        GlobalUnlock(memory);
        if (SetClipboardData(CF_UNICODETEXT, memory)) {
            result.copied = true; // the clipboard owns the memory now
        } else {
            result = Failed("SetClipboardData", GetLastError());
            GlobalFree(memory);
        }
    }
    CloseClipboard();
    return result;
}

std::string ClipboardOutcomeText(const ClipboardCopyResult& result) {
    if (result.copied) return "copied to the clipboard";
    if (!result.failed_call) return "NOT copied: clipboard busy";
    return std::string("NOT copied: ") + result.failed_call +
           " failed err=" + std::to_string(result.error);
}

} // namespace quillspring
