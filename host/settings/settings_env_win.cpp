// The process's environment and data folder, read through the wide API so that values and
// profile paths outside the ANSI code page arrive intact.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <mutex>

#include "host/base/log.h"
#include "host/i18n/ui_strings.h"
#include "host/settings/host_settings.h"

namespace quillspring {
namespace {

std::wstring ReadEnvW(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD got =
            GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (got == 0) return {}; // unset, or set to nothing
        if (got < value.size()) {
            value.resize(got);
            return value;
        }
        value.resize(got); // got is the size needed, terminator included
    }
}

std::filesystem::path ShellLocalAppData() {
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &path);
    std::filesystem::path result;
    if (SUCCEEDED(hr) && path) result = path;
    CoTaskMemFree(path);
    return result;
}

} // namespace

bool GetEnvValue(const char* name, std::string& value) {
    const std::wstring wide = ReadEnvW(Utf8ToUtf16(name).c_str());
    value = Utf16ToUtf8(wide);
    return !value.empty();
}

std::filesystem::path HostDataDirectory() {
    std::filesystem::path folder =
        ChooseHostDataDirectory(ReadEnvW(L"LOCALAPPDATA"), &ShellLocalAppData);
    if (folder.empty()) {
        static std::once_flag logged;
        std::call_once(logged, [] {
            HostLog("[bridge] no data folder: LOCALAPPDATA is not set and the shell knows no local "
                    "application-data folder; settings and pairings are not kept\n");
        });
    }
    return folder;
}

} // namespace quillspring
