/*
 * Connects the public-network and charging-only check state to the system queries, the settings
 * and the tray. Process-wide statics hold the check state, the seams, the hooks and the USB
 * enumerator, so tests can replace seams and hooks before a check runs. When its list changed,
 * CheckPublicNetworks pushes the settings snapshot, refreshes and may show the network-blocked
 * window, and may show a balloon. The console-mode functions call the system queries directly and
 * only log.
 */
#include "host/netcheck/network_checks_win.h"

#include <windows.h>

#include "common/text_kit.h"
#include "common/ui_strings.h"
#include "host/base/log.h"
#include "host/i18n/locale.h"
#include "host/netcheck/network_system_win.h"
#include "host/startup/host_state.h"
#include "host/transport/socket_sessions.h"
#include "host/transport/wifi_listener_win.h"

namespace quillspring {
namespace {

// Ids handed to LoadUiString, FormatUiString and FormatUiPlural; kPluralNetworkBalloon names a
// plural family rather than one string.
constexpr uint32_t kStrYourNetwork = 1511;
constexpr uint32_t kStrNetworkBalloonOne = 1212;
constexpr uint32_t kStrNetworkBalloonTwo = 1213;
constexpr uint32_t kPluralNetworkBalloon = 8024;
constexpr uint32_t kStrChargingOnly = 1211;

uint16_t CheckedPort() {
    const uint16_t listening = WifiListeningPort();
    // A listening port of 0 means no listener is open, so the port from the settings as loaded is
    // checked instead.
    return listening != 0 ? listening : HostState().settings_as_loaded.Snapshot().wifiPort;
}

PublicNetworkCheck& CheckState() {
    static PublicNetworkCheck check;
    return check;
}

} // namespace

NetworkCheckHooks& ProcessNetworkCheckHooks() {
    static NetworkCheckHooks hooks;
    return hooks;
}

PublicNetworkSeams& ProcessPublicNetworkSeams() {
    static PublicNetworkSeams seams = [] {
        PublicNetworkSeams s;
        s.listener_up = [] { return WifiListenerUp.load(); };
        s.public_networks = PublicNetworksOnGatewayAdapters;
        s.firewall_blocks_port = QueryFirewallBlocksPort;
        s.wifi_port = CheckedPort;
        // GetTickCount64 is cut to 32 bits, so this tick wraps after 2^32 ms, about 49.7 days.
        s.tick = [] { return static_cast<uint32_t>(GetTickCount64()); };
        return s;
    }();
    return seams;
}

UsbEnumerator& ProcessUsbEnumerator() {
    static UsbEnumerator enumerate = EnumerateUsbDevices;
    return enumerate;
}

const std::vector<std::string>& PublicNetworkList() {
    return CheckState().List();
}

bool IsWifiBlocked() {
    const PublicNetworkSeams& seams = ProcessPublicNetworkSeams();
    // An unset listener_up seam counts as the listener being down.
    return seams.listener_up && seams.listener_up() && !PublicNetworkList().empty();
}

std::wstring ShownNetworkName(const std::string& name) {
    return name.empty() ? LoadUiString(kStrYourNetwork) : Utf8ToUtf16(name);
}

std::wstring FormatPublicNetworkText(const std::vector<std::string>& names, uint32_t id_one,
                                     uint32_t id_two, uint32_t family) {
    const NetworkTextChoice choice = ChoosePublicNetworkText(names.size(), id_one, id_two, family);
    std::vector<std::wstring> args;
    // choice.names holds indexes into names; each chosen network is shown through
    // ShownNetworkName, so a nameless one gets the default text.
    for (size_t index : choice.names) args.push_back(ShownNetworkName(names[index]));
    switch (choice.form) {
    case NetworkTextChoice::Form::None:
        return {};
    case NetworkTextChoice::Form::Plural:
        // The plural form gets the count of further networks as its last argument, formatted for
        // the locale, and the same count picks the plural case.
        args.push_back(FormatLocaleInteger(choice.more));
        return FormatUiPlural(choice.id, choice.more, args);
    default:
        return FormatUiString(choice.id, args);
    }
}

void CheckPublicNetworks(bool from_tick) {
    const PublicNetworkCheckResult result =
        CheckState().Run(ProcessPublicNetworkSeams(), from_tick);
    // An unchanged list leaves the settings page, the window and the balloon alone; each empty
    // hook is skipped.
    if (!result.list_changed) return;
    const NetworkCheckHooks& hooks = ProcessNetworkCheckHooks();
    if (hooks.push_settings_snapshot) hooks.push_settings_snapshot();
    if (hooks.refresh_network_blocked_window) hooks.refresh_network_blocked_window(false);
    if (hooks.maybe_show_network_blocked_window) hooks.maybe_show_network_blocked_window();
    // The balloon appears only when the check asks for an announcement, and clicking it opens the
    // network-blocked window.
    if (result.announce && hooks.show_balloon) {
        hooks.show_balloon(FormatPublicNetworkText(PublicNetworkList(), kStrNetworkBalloonOne,
                                                   kStrNetworkBalloonTwo, kPluralNetworkBalloon),
                           1);
    }
}

void CheckChargingOnlyPhones() {
    // Static, so the check keeps its state between calls.
    static ChargingOnlyCheck check;
    const bool wifi_only = HostState().settings_as_loaded.Snapshot().wifiOnly;
    if (check.Run(wifi_only, ProcessUsbEnumerator())) {
        const NetworkCheckHooks& hooks = ProcessNetworkCheckHooks();
        // Clicking this balloon does nothing.
        if (hooks.show_balloon) hooks.show_balloon(LoadUiString(kStrChargingOnly), 0);
    }
}

void ConsoleNetworkCheck(uint16_t port) {
    std::string error;
    const std::vector<std::string> names = PublicNetworksOnGatewayAdapters(error);
    // A failed network query also yields an empty list, so nothing is logged.
    if (names.empty()) return;
    // Starts as blocking, so a firewall query that fails still gives the warning.
    bool blocks = true;
    std::string firewall_error;
    const std::string list = FormatNameList(names);
    if (QueryFirewallBlocksPort(port, blocks, firewall_error) && !blocks) {
        HostLog("[network] %s set to Public, but the firewall lets this host in - no warning\n",
                list.c_str());
        return;
    }
    HostLog("[network] WARNING: %s set to Public -- Windows Firewall will drop Wi-Fi devices "
            "(P15); run with --make-network-private elevated to fix\n",
            list.c_str());
}

int RunMakeNetworkPrivate() {
    std::string error;
    const int changed = MakeGatewayNetworksPrivate(error);
    // A negative count signals failure; the error text passes through LogSafeText before it is
    // logged.
    if (changed < 0) {
        HostLog("[network] make-private failed: %s\n", LogSafeText(error).c_str());
        return 1;
    }
    HostLog("[network] make-private: %d network(s) changed\n", changed);
    return 0;
}

} // namespace quillspring
