/*
 * Windows side of the host's actions. It reads the Wintab slot's Status and Vendor strings from
 * HKLM and signals the service through one of two global named events. It also writes, checks or
 * deletes the per-user Run value that starts the host at sign-in. Registry reads restrict the type
 * to REG_SZ, so a value of another type reads as absent.
 */
#include "host/tray/host_actions_win.h"

#include <windows.h>

#include "host/base/log.h"
#include "host/i18n/ui_strings.h"
#include "host/tray/host_actions.h"

namespace quillspring {
namespace {

constexpr wchar_t kWintabKey[] = L"SOFTWARE\\MossGrove Studios\\QuillSpring\\Wintab";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"QuillSpring";

// A REG_SZ value of at most 511 bytes, terminated by the read (the service writes it, and a
// plain value read would not terminate it).
std::optional<std::wstring> ReadShortString(HKEY root, const wchar_t* key, const wchar_t* name) {
    // A longer value makes RegGetValueW fail with ERROR_MORE_DATA, so an oversized value reads as
    // absent rather than cut, as the test's 300-character Status shows.
    wchar_t buffer[256] = {};
    DWORD size = sizeof buffer;
    if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(buffer);
}

} // namespace

std::optional<WintabSlotStatus> ReadWintabSlotStatus() {
    // Status alone decides whether a status is returned at all; a missing Vendor only leaves the
    // vendor empty.
    const auto status = ReadShortString(HKEY_LOCAL_MACHINE, kWintabKey, L"Status");
    if (!status) return std::nullopt;
    const auto vendor = ReadShortString(HKEY_LOCAL_MACHINE, kWintabKey, L"Vendor");
    return WintabSlotStatus{Utf16ToUtf8(*status), vendor ? Utf16ToUtf8(*vendor) : std::string()};
}

bool RequestWintabSlot(bool on) {
    // EVENT_MODIFY_STATE is all SetEvent needs. Opening fails when no one has created the event,
    // which the test sees as error 2.
    const HANDLE event =
        OpenEventW(EVENT_MODIFY_STATE, FALSE,
                   on ? L"Global\\QuillSpring.WintabOn" : L"Global\\QuillSpring.WintabOff");
    if (!event) {
        HostLog("[bridge] wintab slot: service event unavailable (err %lu)\n", GetLastError());
        return false;
    }
    SetEvent(event);
    CloseHandle(event);
    HostLog("[bridge] wintab slot: asked the service to turn it %s\n", on ? "on" : "off");
    return true;
}

bool IsStartAtSignInSet() {
    // A null data buffer with a size pointer only asks for the size, so success means a string
    // value exists, whatever it holds.
    DWORD size = 0;
    return RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_REG_SZ, nullptr, nullptr,
                        &size) == ERROR_SUCCESS;
}

bool SetStartAtSignIn(bool on) {
    if (!on) {
        const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
        // A missing value already means off, so ERROR_FILE_NOT_FOUND counts as success and turning
        // it off twice both succeed.
        return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    }
    wchar_t path[260] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, 260);
    // Zero means the call failed, and a length equal to the buffer means the path was cut. Neither
    // is written.
    if (length == 0 || length >= 260) return false;
    const std::wstring command = StartAtSignInCommand(path);
    // The byte count includes the terminating null: a 10-character command is written as 22 bytes.
    return RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, REG_SZ, command.c_str(),
                           static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
}

} // namespace quillspring
