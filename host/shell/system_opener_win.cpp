// The product's opener: the shell itself.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "host/shell/shell_opener_win.h"

namespace quillspring {

intptr_t ShellOpen(std::wstring_view target) {
    const std::wstring text(target);
    return reinterpret_cast<intptr_t>(
        ShellExecuteW(nullptr, L"open", text.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
}

} // namespace quillspring
