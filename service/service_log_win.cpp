// The log file and the console on Windows.
//
// The folder lives where any user may create things first, and LocalSystem appends to the file,
// so the folder gets its own access list and the file is never followed through a reparse point
// or a second hard link: a planted link would make the service write into a file of someone
// else's choosing.
#include "service/service_log_win.h"

#include <windows.h>

#include <sddl.h>
#include <shlobj.h>

#include <memory>

#include "service/service_log.h"

namespace quillspring::keeper {
namespace {

// SYSTEM and administrators full control, users read; not inherited from ProgramData.
constexpr wchar_t kFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

struct LocalFreeDeleter {
    void operator()(void* p) const { LocalFree(p); }
};

bool IsPlainFolder(const std::wstring& folder) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

} // namespace

std::wstring ProductDataFolder() {
    PWSTR known = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known))) {
        CoTaskMemFree(known);
        return {};
    }
    std::wstring folder = std::wstring(known) + L"\\QuillSpring";
    CoTaskMemFree(known);
    return folder;
}

bool CreateProtectedFolder(const std::wstring& folder) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
        return false;
    }
    std::unique_ptr<void, LocalFreeDeleter> owner(sd);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    if (CreateDirectoryW(folder.c_str(), &sa)) return true;
    return GetLastError() == ERROR_ALREADY_EXISTS && IsPlainFolder(folder);
}

bool ResetFolderAccess(const std::wstring& folder) {
    if (!IsPlainFolder(folder)) return false;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
        return false;
    }
    std::unique_ptr<void, LocalFreeDeleter> owner(sd);
    return SetFileSecurityW(folder.c_str(),
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                PROTECTED_DACL_SECURITY_INFORMATION,
                            sd) != FALSE;
}

void InitLogPath() {
    const std::wstring folder = ProductDataFolder();
    if (folder.empty()) return;
    CreateProtectedFolder(folder);
    if (!IsPlainFolder(folder)) return; // a junction planted in its place: no file log
    SetLogPath(folder + L"\\service.log");
}

LogClockTime LocalClockNow() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return {st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

void AppendLineToFile(const std::wstring& path, const std::string& line) {
    HANDLE file =
        CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool plain = GetFileInformationByHandle(file, &info) &&
                       !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                       info.nNumberOfLinks <= 1;
    if (plain && line.size() <= MAXDWORD) {
        DWORD written = 0;
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    CloseHandle(file);
}

void WriteConsoleUtf8(std::string_view text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE || text.empty()) return;
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        // A real console takes UTF-16, whatever its code page.
        const std::wstring wide = Widen(text);
        DWORD written = 0;
        WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

} // namespace quillspring::keeper
