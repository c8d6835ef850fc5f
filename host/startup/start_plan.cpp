/*
 * Turns the host's command-line arguments and settings into start-up decisions without side
 * effects, so each decision can be tested alone. It covers argument scanning, the single-instance
 * rule, which thread runs each transport, the tray log paths, releasing the console and the
 * settings file's bad-copy path. RequestConnectWindow receives its window lookup, posting and
 * sleeping as callbacks, so its retry loop runs without real windows or real time.
 */
#include "host/startup/start_plan.h"

#include <string_view>

namespace quillspring {
namespace {

constexpr std::string_view kWaitPid = "--wait-pid=";
constexpr std::string_view kUsbmuxSerial = "--usbmux-serial=";

bool StartsWith(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix just compares unequal
    // instead of throwing.
    return text.substr(0, prefix.size()) == prefix;
}

std::optional<uint32_t> ParseProcessId(std::string_view text) {
    // Ten digits is the most 32 bits can hold (UINT32_MAX is 4294967295). Longer text cannot fit,
    // and the 64-bit accumulator cannot overflow. A sign such as "-3" fails the digit check below.
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten digits can still exceed 32 bits: "4294967296" passes the length check and is rejected
    // here.
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

} // namespace

BridgeArgs ScanBridgeArgs(std::span<const std::string> args) {
    BridgeArgs out;
    for (const std::string& arg : args) {
        // Matches are exact, so "--print-settings=1" sets nothing and unknown arguments are
        // ignored. A repeated --usbmux-serial= overwrites the earlier one, so the last wins, even
        // when its value is empty.
        if (arg == "--allow-preview")
            out.allow_preview = true;
        else if (arg == "--usbmux-list")
            out.usbmux_list = true;
        else if (arg == "--print-settings")
            out.print_settings = true;
        else if (arg == "--support-report")
            out.support_report = true;
        else if (arg == "--make-network-private")
            out.make_network_private = true;
        else if (arg == "--connect-window")
            out.connect_window = true;
        else if (StartsWith(arg, kUsbmuxSerial))
            out.usbmux_serial = arg.substr(kUsbmuxSerial.size());
    }
    return out;
}

std::vector<uint32_t> ScanWaitPids(std::span<const std::string> args) {
    std::vector<uint32_t> pids;
    for (const std::string& arg : args) {
        if (!StartsWith(arg, kWaitPid)) continue;
        const std::optional<uint32_t> pid =
            ParseProcessId(std::string_view(arg).substr(kWaitPid.size()));
        // Zero parses but is dropped. Duplicates are kept, in argument order.
        if (pid && *pid != 0) pids.push_back(*pid);
    }
    return pids;
}

bool NeedsSingleInstance(bool tray, const BridgeArgs& args) {
    // Any one of these one-shot commands drops the mutex. connect_window and allow_preview do not
    // affect it.
    return tray && !args.print_settings && !args.support_report && !args.make_network_private &&
           !args.usbmux_list;
}

TransportPlan PlanTransports(bool tray, bool wifi, bool wifi_only) {
    TransportPlan plan;
    if (tray) {
        // In tray mode the main thread runs the message loop, so each transport that runs gets its
        // own thread.
        plan.usb_pump_thread = !wifi_only;
        plan.wifi_listener_thread = wifi;
        plan.main_thread = MainThreadRole::MessageLoop;
    } else if (wifi && wifi_only) {
        plan.main_thread = MainThreadRole::WifiListener;
    } else {
        plan.wifi_listener_thread = wifi;
        plan.main_thread = MainThreadRole::UsbPump;
    }
    return plan;
}

TrayLogChoice ChooseTrayLog(const std::filesystem::path& program,
                            const std::filesystem::path& settings_file) {
    TrayLogChoice choice;
    choice.beside_program = program.has_parent_path() ? program.parent_path() / kTrayLogName
                                                      : std::filesystem::path(kTrayLogName);
    choice.fallback_folder = settings_file.parent_path();
    return choice;
}

bool ShouldFreeConsole(bool has_console_window, unsigned long attached_processes,
                       bool has_log_path) {
    // A count of 1 means this process is the console's only user, so freeing it takes nothing from
    // a shell.
    return has_console_window && (attached_processes == 1 || has_log_path);
}

std::filesystem::path BadCopyPath(const std::filesystem::path& settings_file) {
    std::filesystem::path bad = settings_file;
    bad += ".bad";
    return bad;
}

bool RequestConnectWindow(const std::function<void*()>& find_window,
                          const std::function<void(void*)>& post_request,
                          const std::function<void(std::chrono::milliseconds)>& sleep) {
    // There are at most 50 finds and sleeps only between them: 49 sleeps of 100 ms, about 4.9 s of
    // waiting before giving up.
    for (int attempt = 1; attempt <= kConnectWindowAttempts; ++attempt) {
        if (void* window = find_window()) {
            post_request(window);
            return true;
        }
        if (attempt < kConnectWindowAttempts) sleep(kConnectWindowRetryDelay);
    }
    return false;
}

} // namespace quillspring
