/*
 * Keeps one notification-icon record for the process and sends copies of it to the shell, or to a
 * hook when one is set. InitTrayIcon must fill the record before AddTrayIcon. The Set functions
 * only change the stored record, while UpdateTrayTip and ShowIconBalloon store and then send a
 * NIM_MODIFY whose flags name just the changed part. A failed add is remembered, so a run of
 * failures is logged once.
 */
#include "host/tray/tray_icon_win.h"

#include <algorithm>

#include "host/base/log.h"
#include "host/tray/tray_ids.h"

namespace quillspring {
namespace {

NOTIFYICONDATAW g_icon{};
// True after the last add failed. It silences the log for further failures until an add succeeds.
bool g_add_failed = false;
TrayIconShell g_shell;

bool Notify(DWORD message, NOTIFYICONDATAW& data) {
    // A non-empty hook takes the shell's place; assigning an empty function makes this fall back
    // to Shell_NotifyIconW.
    if (g_shell) return g_shell(message, data);
    return Shell_NotifyIconW(message, &data) != FALSE;
}

template <size_t N> void CopyCut(wchar_t (&field)[N], std::wstring_view text) {
    // Copies at most N-1 characters and always terminates, so a 200-character tip in the 128-wide
    // szTip keeps 127.
    const size_t count = std::min(text.size(), N - 1);
    std::copy_n(text.data(), count, field);
    field[count] = L'\0';
}

} // namespace

void InitTrayIcon(HWND window, HICON icon, std::wstring_view tip) {
    g_icon = NOTIFYICONDATAW{};
    g_icon.cbSize = sizeof g_icon;
    g_icon.hWnd = window;
    g_icon.uID = kTrayIconId;
    g_icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    g_icon.uCallbackMessage = kTrayCallback;
    g_icon.hIcon = icon;
    CopyCut(g_icon.szTip, tip);
}

bool AddTrayIcon(const char* reason) {
    NOTIFYICONDATAW add = g_icon;
    add.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    const bool added = Notify(NIM_ADD, add);
    if (added || !g_add_failed)
        HostLog("[tray] icon %s (%s)\n", added ? "added" : "NOT added", reason);
    g_add_failed = !added;
    return added;
}

void DeleteTrayIcon() {
    NOTIFYICONDATAW del = g_icon;
    // Flags are cleared because a delete needs only the window and icon id from the record.
    del.uFlags = 0;
    Notify(NIM_DELETE, del);
}

bool TrayIconAddFailed() {
    return g_add_failed;
}

void SetTrayTip(std::wstring_view text) {
    CopyCut(g_icon.szTip, text);
}
void SetBalloonText(std::wstring_view text) {
    CopyCut(g_icon.szInfo, text);
}
void SetBalloonTitle(std::wstring_view text) {
    CopyCut(g_icon.szInfoTitle, text);
}

bool UpdateTrayTip(std::wstring_view text) {
    SetTrayTip(text);
    NOTIFYICONDATAW modify = g_icon;
    modify.uFlags = NIF_TIP;
    return Notify(NIM_MODIFY, modify);
}

bool ShowIconBalloon(BalloonIcon icon, std::wstring_view title, std::wstring_view text) {
    SetBalloonTitle(title);
    SetBalloonText(text);
    // The icon kind is written into the stored record, so later modifies carry it as well.
    g_icon.dwInfoFlags = static_cast<DWORD>(icon);
    NOTIFYICONDATAW modify = g_icon;
    modify.uFlags = NIF_INFO;
    return Notify(NIM_MODIFY, modify);
}

void SetTrayIconShell(TrayIconShell shell) {
    g_shell = std::move(shell);
}

} // namespace quillspring
