// The host's start-up decisions as plain functions over plain inputs: the arguments main reads,
// which transports run where, the tray-mode log file, and the second instance's request for the
// connect window.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillspring {

inline constexpr const char* kDriverAddress = "127.0.0.1";
inline constexpr unsigned kDriverPort = 27184;
inline constexpr unsigned kUsbmuxPort = 27015;
inline constexpr std::chrono::milliseconds kWaitPidTimeout{15000};
inline constexpr int kConnectWindowAttempts = 50;
inline constexpr std::chrono::milliseconds kConnectWindowRetryDelay{100};
inline constexpr const char* kTrayLogName = "quillspring-bridge.log";

// The switches main reads itself; the settings switches are the settings layer's.
struct BridgeArgs {
    bool allow_preview = false;
    bool usbmux_list = false;
    bool print_settings = false;
    bool support_report = false;
    bool make_network_private = false;
    bool connect_window = false;
    std::optional<std::string> usbmux_serial; // --usbmux-serial=
};

BridgeArgs ScanBridgeArgs(std::span<const std::string> args);
// The non-zero ids of every --wait-pid=, in order; a text that is no decimal id is skipped.
std::vector<uint32_t> ScanWaitPids(std::span<const std::string> args);
// The tray instance takes the single-instance mutex; the one-shot commands run beside it.
bool NeedsSingleInstance(bool tray, const BridgeArgs& args);

enum class MainThreadRole { MessageLoop, UsbPump, WifiListener };

struct TransportPlan {
    bool usb_pump_thread = false;
    bool wifi_listener_thread = false;
    MainThreadRole main_thread = MainThreadRole::UsbPump;
};

// Which transports run, and on which thread. wifiOnly means the cable is not served, in either
// mode: no USB pump at all.
TransportPlan PlanTransports(bool tray, bool wifi, bool wifi_only);

// The tray-mode log beside the program, and the folder tried next (the settings folder).
struct TrayLogChoice {
    std::filesystem::path beside_program;
    std::filesystem::path fallback_folder; // empty: no second try
};
TrayLogChoice ChooseTrayLog(const std::filesystem::path& program,
                            const std::filesystem::path& settings_file);

// The console is given up when the log has somewhere to go, or when nobody else shares it.
bool ShouldFreeConsole(bool has_console_window, unsigned long attached_processes,
                       bool has_log_path);

std::filesystem::path BadCopyPath(const std::filesystem::path& settings_file);

// A second instance asks the running one for its connect window: finds its window up to 50 times,
// 100 ms apart, and posts the request once found. False when the window never appeared.
bool RequestConnectWindow(const std::function<void*()>& find_window,
                          const std::function<void(void*)>& post_request,
                          const std::function<void(std::chrono::milliseconds)>& sleep);

} // namespace quillspring
