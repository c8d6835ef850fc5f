// The network-blocked window: why Wi-Fi devices cannot reach this PC (a Public network), and the
// ways out: make the network private (an elevated run of the host), change it in Windows
// Settings, or keep it Public and use a USB cable. Three pages: the choice, the explanation for
// "Not now" and the success page that opens when the list empties while the window is open.
//
// Tray thread only. The sources are set once at start-up (tests set fakes).
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace quillspring {

inline constexpr wchar_t kNetworkBlockedClass[] = L"QuillSpringNetworkBlocked";

struct NetworkBlockedSources {
    std::function<std::vector<std::string>()> public_networks; // PublicNetworkList
    std::function<bool()> wifi_blocked;
    std::function<bool()> make_private_running;
    std::function<void()> start_make_private;
    std::function<bool(const std::wstring& target)> shell_open; // true when the shell took it
    std::function<HWND()> pair_window;
};
void SetNetworkBlockedSources(NetworkBlockedSources sources);

// Nothing with an empty list; brings an open window forward; else opens the choice page.
void ShowNetworkBlockedWindow();
// Once per process: with the pair window open and Wi-Fi blocked.
void MaybeShowNetworkBlockedWindow();
// After a network check (failed: the make-private run failed).
void RefreshNetworkBlockedWindow(bool failed);
HWND NetworkBlockedWindowHandle(); // null while closed

} // namespace quillspring
