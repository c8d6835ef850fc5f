// The notification-area icon: one icon data record for the process, filled by the tray-mode run
// before the first add. Touched only on the tray (main) thread.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <functional>
#include <string_view>

namespace quillspring {

enum class BalloonIcon : DWORD { Info = NIIF_INFO, Warning = NIIF_WARNING };

// The window, icon id 1, callback message, icon and tip; flags message, icon and tip.
void InitTrayIcon(HWND window, HICON icon, std::wstring_view tip);
// Adds the icon; logs "[tray] icon added (reason)" or "NOT added", a failure only when the
// previous add did not fail too.
bool AddTrayIcon(const char* reason);
void DeleteTrayIcon();
bool TrayIconAddFailed();
// Cut to the record's field sizes.
void SetTrayTip(std::wstring_view text);
void SetBalloonText(std::wstring_view text);
void SetBalloonTitle(std::wstring_view text);
// Modifies only the icon's tip; false when the shell no longer knows the icon.
bool UpdateTrayTip(std::wstring_view text);
// Shows a balloon by modifying only the balloon part of the icon.
bool ShowIconBalloon(BalloonIcon icon, std::wstring_view title, std::wstring_view text);

// What the icon asks of the shell (NIM_ADD, NIM_MODIFY, NIM_DELETE with the record). Tests put a
// recorder in its place: Wine reports no balloon events and a lost icon cannot be provoked there.
// An empty function puts the shell back.
using TrayIconShell = std::function<bool(DWORD message, const NOTIFYICONDATAW& data)>;
void SetTrayIconShell(TrayIconShell shell);

} // namespace quillspring
