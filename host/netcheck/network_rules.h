// The network checks' rules as pure functions: which connected networks are Public on an adapter
// that carries the PC's routed traffic, whether Windows Firewall's public profile would let this
// host in on a port, and the texts that name those networks. Safe from any thread; the system
// queries that feed them live in network_list_win.cpp and firewall_win.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillspring {

// The network list manager's categories; any other answer reads as Other.
enum NetworkCategory : int {
    kNetworkPublic = 0,
    kNetworkPrivate = 1,
    kNetworkDomain = 2,
    kNetworkOther = 3,
};
int NetworkCategoryFromRaw(long raw);

// One connected network as the network list manager describes it.
struct ConnectedNetwork {
    std::string name;                     // UTF-8, empty when Windows gives none
    int category = kNetworkOther;         // before it is read
    std::vector<std::string> adapter_ids; // braced GUIDs as StringFromGUID2 writes them
};

// Windows Firewall's public profile, with the defaults a failed read leaves.
struct FirewallPolicy {
    bool enabled = true;
    bool block_all_inbound = false;
    bool default_inbound_allow = false;
};

// An inbound rule as the check keeps it.
struct FirewallRule {
    bool enabled = true;
    bool inbound = true;
    bool allow = true;
    bool public_profile = true;
    bool tcp_or_any = true;
    std::string local_ports; // as the rule states them
    std::string application; // normalised (NormaliseRulePath); empty when the rule names none
    std::string service;     // empty when none
};

// The firewall's numbers (icftypes.h).
inline constexpr long kFwProfilePublic = 4; // NET_FW_PROFILE2_PUBLIC, a bit mask value
inline constexpr long kFwProtocolTcp = 6;
inline constexpr long kFwProtocolAny = 256;
inline constexpr long kFwDirectionIn = 1;
inline constexpr long kFwActionAllow = 1;

// A rule's profiles are a mask; the public profile is the bit whose value is 4, so "all
// profiles" (0x7FFFFFFF) includes it.
constexpr bool IncludesPublicProfile(long profiles) {
    return (profiles & kFwProfilePublic) != 0;
}
constexpr bool IsTcpOrAnyProtocol(long protocol) {
    return protocol == kFwProtocolTcp || protocol == kFwProtocolAny;
}

// A rule's local-ports text against a port: empty or "*" matches; otherwise a comma list of "*",
// ports and "lo-hi" ranges. A port is 1-5 decimal digits; keywords (RPC ...) match nothing.
bool LocalPortsMatch(std::string_view local_ports, uint16_t port);

// The rule path as rules and this program are compared: the expansion (environment variables
// expanded) when it has at most 520 characters, else the raw text; ASCII lower-cased.
std::string NormaliseRulePath(std::string_view raw, std::string_view expanded,
                              size_t expanded_characters);

// Whether the public profile would drop this program's inbound TCP connections on the port.
bool FirewallBlocksPort(const FirewallPolicy& policy, std::span<const FirewallRule> rules,
                        std::string_view self_path, uint16_t port);

// Names of Public networks with an adapter among the gateway ids (ASCII case-insensitive), sorted
// by byte value, without duplicates. Empty names keep their place.
std::vector<std::string> FilterPublicGatewayNetworks(std::span<const ConnectedNetwork> networks,
                                                     std::span<const std::string> gateway_ids);

// Sorted by byte value, without duplicates.
std::vector<std::string> SortedUnique(std::vector<std::string> names);

// For log lines: "\"A\" is", "\"A\" and \"B\" are", "\"A\", \"B\" and N more are"; names made
// log-safe (control bytes as '?').
std::string FormatNameList(std::span<const std::string> names);

// "<step> failed (0x%08lX)".
std::string FormatComFailure(std::string_view step, int32_t hr);

// Which string names the networks in a user text: one name (id_one with %1), two (id_two with %1
// and %2), or more (the plural family for count - 2, with %1, %2 and %3 = count - 2).
struct NetworkTextChoice {
    enum class Form { None, One, Two, Plural } form = Form::None;
    uint32_t id = 0;           // the string, or the plural family
    int64_t more = 0;          // count - 2 for Plural
    std::vector<size_t> names; // indices of the names the text quotes
    friend bool operator==(const NetworkTextChoice&, const NetworkTextChoice&) = default;
};
NetworkTextChoice ChoosePublicNetworkText(size_t count, uint32_t id_one, uint32_t id_two,
                                          uint32_t family);

} // namespace quillspring
