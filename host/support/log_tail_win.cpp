// The log files the report reads: the tail of a file other processes keep writing, its last write
// time, the service's log and the choice of the host's log for a report made outside tray mode.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <string>

#include "host/settings/host_settings.h"
#include "host/startup/host_state.h"
#include "host/support/support_report_win.h"

namespace quillspring {
namespace {

constexpr wchar_t kHostLogName[] = L"quillspring-bridge.log";

// Grows the buffer by doubling until GetModuleFileNameW returns fewer characters than the buffer
// holds, because a result equal to the size means the path was cut off; a zero result yields an
// empty path.
std::filesystem::path ProgramPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

} // namespace

// Opens the file, seeks to byte_limit bytes before its current end and reads that window once.
// When opening fails, note says why and text stays empty; when the size query, seek or read fails,
// the tail comes back with neither text nor note. For example, a 5000-byte file with a 2000-byte
// limit is read from offset 3000, and started_mid_file tells the report that its first line may be
// partial.
LogTail ReadLogTail(const std::filesystem::path& path, uint64_t byte_limit) {
    LogTail tail;
    if (path.empty()) {
        tail.note = "no log file";
        return tail;
    }
    // The writers keep the file open; share everything with them.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        // A missing file and a missing folder both read as "not found"; any other error keeps its
        // code in the note.
        tail.note = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND
                        ? "not found"
                        : "could not be opened (error " + std::to_string(err) + ")";
        return tail;
    }
    LARGE_INTEGER size = {};
    if (GetFileSizeEx(file, &size)) {
        const uint64_t total = static_cast<uint64_t>(size.QuadPart);
        // A file no longer than the limit is read from offset 0, so started_mid_file stays false.
        const uint64_t start = total > byte_limit ? total - byte_limit : 0;
        // The host's own log grows while the report is made: read the window, not to the end.
        const uint64_t wanted = std::min<uint64_t>(total - start, byte_limit);
        LARGE_INTEGER offset = {};
        offset.QuadPart = static_cast<LONGLONG>(start);
        std::string bytes(static_cast<size_t>(wanted), '\0');
        DWORD read = 0;
        if (SetFilePointerEx(file, offset, nullptr, FILE_BEGIN) &&
            ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) {
            bytes.resize(read);
            // Zero bytes are removed after the read, so text can be shorter than the count of
            // bytes read.
            bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());
            tail.text = std::move(bytes);
            tail.started_mid_file = start > 0;
        }
    }
    CloseHandle(file);
    return tail;
}

uint64_t FileLastWriteTime(const std::filesystem::path& path) {
    // Joins the two FILETIME halves into one count; 0 comes back for an empty path or a failed
    // query, and FindNewestLogFile treats 0 as no such log.
    if (path.empty()) return 0;
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
           data.ftLastWriteTime.dwLowDateTime;
}

std::filesystem::path ServiceLogPath() {
    PWSTR folder = nullptr;
    std::filesystem::path path;
    // The path stays empty when the ProgramData lookup fails; the folder string is freed on both
    // outcomes.
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder)) && folder) {
        path = std::wstring(folder) + L"\\QuillSpring\\service.log";
    }
    CoTaskMemFree(folder);
    return path;
}

// Compares the host log beside the executable with the one in the settings folder and stores the
// more recently written one in the host state; when the chosen one has no write time, log_file is
// left as it was.
void FindNewestLogFile() {
    std::filesystem::path beside_program;
    const std::wstring program = ProgramPath().wstring();
    const size_t slash = program.rfind(L'\\');
    if (slash != std::wstring::npos) beside_program = program.substr(0, slash + 1) + kHostLogName;

    std::filesystem::path in_settings_folder;
    const std::wstring settings = SettingsFilePath().wstring();
    // The settings path is split at either slash kind, while the program path is split only at
    // backslashes.
    const size_t separator = settings.find_last_of(L"\\/");
    if (separator != std::wstring::npos) {
        in_settings_folder = settings.substr(0, separator) + L"\\" + kHostLogName;
    }

    const uint64_t first = FileLastWriteTime(beside_program);
    const uint64_t second = FileLastWriteTime(in_settings_folder);
    // Equal times, including both zero, keep the log beside the program.
    const bool take_second = PreferSecondLog(first, second);
    if ((take_second ? second : first) == 0) return;
    HostState().log_file.Set(take_second ? in_settings_folder : beside_program);
}

} // namespace quillspring
