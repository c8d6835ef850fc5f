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

// Posted window messages (WM_APP + n). The stream's notices (0x8002 encoder load, 0x8007 app
// too old, 0x8008 connect notice) are numbered beside their posters in stream_notices.h.
enum TrayMessage : unsigned {
    kTrayCallback = 0x8001,
    kTrayMakePrivateDone = 0x8003, // wParam 0 done, 1 failed, 2 not launched
    kTrayUpdateAvailable = 0x8004,
    kTrayCpuEncoderNotice = 0x8006, // wParam: the CPU-encoder cause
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

} // namespace quillspring
