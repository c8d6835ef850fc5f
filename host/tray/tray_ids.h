// The tray window's names and numbers: its class, its posted messages and its commands.
#pragma once

namespace quillspring {

inline constexpr const wchar_t* kTrayWindowClass = L"QuillSpringBridgeTray";
inline constexpr const wchar_t* kTrayWindowTitle = L"QuillSpring bridge";
inline constexpr const wchar_t* kTrayInstanceMutex = L"Local\\QuillSpring.Tray";
inline constexpr unsigned kTrayIconId = 1;
inline constexpr unsigned kTrayIconResource = 101;
inline constexpr unsigned kTrayTimerId = 1;
inline constexpr unsigned kTrayTimerMs = 1000;

// Posted window messages (WM_APP + n).
enum TrayMessage : unsigned {
    kTrayCallback = 0x8001,
    kTrayUpdateAvailable = 0x8004,
};

// WM_COMMAND ids.
enum TrayCommand : unsigned {
    kTrayCommandConnectWindow = 1013,
};

// Strings of the tray.
enum TrayStringId : unsigned {
    kStrTrayTipStarting = 1000,
    kStrSettingsUnreadable = 1214,
};

}  // namespace quillspring
