// The tray's network and USB checks: the list of Public networks that block Wi-Fi devices now
// (PublicNetworkList), its periodic check, and the charging-only phone check. Tray thread only,
// except where a function says otherwise.
//
// What the checks call in other parts of the host arrives through NetworkCheckHooks, filled at
// start-up; an empty member does nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/netcheck/charging_only.h"
#include "host/netcheck/public_network_check.h"

namespace quillspring {

struct NetworkCheckHooks {
    std::function<void()> push_settings_snapshot; // the settings page shows the list
    std::function<void(bool failed)> refresh_network_blocked_window;
    std::function<void()> maybe_show_network_blocked_window;
    // A warning balloon: click 0 nothing, 1 the network-blocked window.
    std::function<void(const std::wstring& text, int click)> show_balloon;
};
NetworkCheckHooks& ProcessNetworkCheckHooks();

// The system's answers (network list, firewall, port, listener, clock); tests replace members.
PublicNetworkSeams& ProcessPublicNetworkSeams();
UsbEnumerator& ProcessUsbEnumerator();

// The Public networks that block Wi-Fi devices now: sorted, without duplicates; a network whose
// name Windows does not give is "" and keeps its place.
const std::vector<std::string>& PublicNetworkList();
// The Wi-Fi listener is up and the list is not empty.
bool IsWifiBlocked();
// The periodic check (from_tick) or the one after a make-private result.
void CheckPublicNetworks(bool from_tick);
// The charging-only phone check, skipped with the wifiOnly setting as loaded.
void CheckChargingOnlyPhones();

// A network's name as user texts show it: "your network" (string 1511) when it has none.
std::wstring ShownNetworkName(const std::string& name);
// The networks named in a user text: id_one, id_two or the plural family for three or more.
std::wstring FormatPublicNetworkText(const std::vector<std::string>& names, uint32_t id_one,
                                     uint32_t id_two, uint32_t family);

// --- Console mode (before the listener starts) ---
// Prints the console's network warning lines for the port.
void ConsoleNetworkCheck(uint16_t port);
// --make-network-private: prints its result line; 1 on failure, else 0.
int RunMakeNetworkPrivate();

} // namespace quillspring
