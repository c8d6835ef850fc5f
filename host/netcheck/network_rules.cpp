/*
 * Holds the stateless rules behind the network checks: firewall port text and rule matching, rule
 * path normalisation, the Public-on-gateway filter, and the texts for logs and the user.
 * LocalPortsMatch splits port text on commas and hands each trimmed piece to PieceMatches, which
 * reads numbers with ReadPortNumber. RuleMatches joins that with the rule's flags and program, and
 * FirewallBlocksPort folds the matching rules into a verdict. Program paths and adapter ids are
 * compared ignoring ASCII case only.
 */
#include "host/netcheck/network_rules.h"

#include <algorithm>
#include <cstdio>

#include "common/text_kit.h"

namespace quillspring {
namespace {

constexpr size_t kMaxExpandedPath = 520;

std::string_view Trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

bool ReadPortNumber(std::string_view text, uint32_t& value) {
    // Five digits at most keeps the value at or below 99999, far from overflow. Numbers above
    // 65535 then never equal a uint16_t port, so "99999" is not read as 34463.
    if (text.empty() || text.size() > 5) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return true;
}

bool PieceMatches(std::string_view piece, uint16_t port) {
    if (piece == "*") return true;
    const size_t dash = piece.find('-');
    uint32_t lo = 0;
    uint32_t hi = 0;
    if (dash == std::string_view::npos) return ReadPortNumber(piece, lo) && lo == port;
    // A range needs a number on each side of the first dash and lo <= port <= hi. "27185-" fails
    // on the empty right side, and "27190-27180" matches no port.
    return ReadPortNumber(Trim(piece.substr(0, dash)), lo) &&
           ReadPortNumber(Trim(piece.substr(dash + 1)), hi) && lo <= port && port <= hi;
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return AsciiLower(x) == AsciiLower(y);
           });
}

bool RuleMatches(const FirewallRule& rule, std::string_view self_path, uint16_t port) {
    return rule.enabled && rule.inbound && rule.public_profile && rule.tcp_or_any &&
           rule.service.empty() &&
           (rule.application.empty() || EqualsIgnoringAsciiCase(rule.application, self_path)) &&
           LocalPortsMatch(rule.local_ports, port);
}

std::string Quoted(const std::string& name) {
    return "\"" + LogSafeText(name) + "\"";
}

} // namespace

int NetworkCategoryFromRaw(long raw) {
    // Values 0 to 2 pass through; any other value, such as 7 or -1, becomes kNetworkOther.
    return raw >= kNetworkPublic && raw <= kNetworkDomain ? static_cast<int>(raw) : kNetworkOther;
}

bool LocalPortsMatch(std::string_view local_ports, uint16_t port) {
    const std::string_view text = Trim(local_ports);
    if (text.empty() || text == "*") return true;
    size_t start = 0;
    for (;;) {
        // On the last piece comma is npos, and substr clamps the length to the end of the text.
        // For "RPC, 27185", "RPC" fails to parse and then "27185" matches.
        const size_t comma = text.find(',', start);
        if (PieceMatches(Trim(text.substr(start, comma - start)), port)) return true;
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
}

std::string NormaliseRulePath(std::string_view raw, std::string_view expanded,
                              size_t expanded_characters) {
    // A 600-character expansion falls back to the raw text, so %X%\A.exe becomes %x%\a.exe.
    std::string path(expanded_characters <= kMaxExpandedPath && !expanded.empty() ? expanded : raw);
    for (char& c : path) c = AsciiLower(c);
    return path;
}

bool FirewallBlocksPort(const FirewallPolicy& policy, std::span<const FirewallRule> rules,
                        std::string_view self_path, uint16_t port) {
    if (!policy.enabled) return false;
    if (policy.block_all_inbound) return true;
    bool allowed = false;
    for (const FirewallRule& rule : rules) {
        if (!RuleMatches(rule, self_path, port)) continue;
        // A matching block rule decides at once, wherever it stands in the list, so rule order
        // never changes the verdict.
        if (!rule.allow) return true;
        allowed = true;
    }
    // When no block rule matches, the port is open if a matching allow rule or the profile's
    // default inbound action lets it in.
    return !(allowed || policy.default_inbound_allow);
}

std::vector<std::string> SortedUnique(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<std::string> FilterPublicGatewayNetworks(std::span<const ConnectedNetwork> networks,
                                                     std::span<const std::string> gateway_ids) {
    std::vector<std::string> names;
    for (const ConnectedNetwork& network : networks) {
        if (network.category != kNetworkPublic) continue;
        const bool on_gateway = std::any_of(
            network.adapter_ids.begin(), network.adapter_ids.end(), [&](const std::string& id) {
                return std::any_of(gateway_ids.begin(), gateway_ids.end(),
                                   [&](const std::string& gateway) {
                                       return EqualsIgnoringAsciiCase(id, gateway);
                                   });
            });
        // A network is kept when any of its adapter ids equals any gateway id, ignoring ASCII
        // case. A name seen on several networks is merged by SortedUnique.
        if (on_gateway) names.push_back(network.name);
    }
    return SortedUnique(std::move(names));
}

std::string FormatNameList(std::span<const std::string> names) {
    switch (names.size()) {
    case 0:
        return {};
    case 1:
        return Quoted(names[0]) + " is";
    case 2:
        return Quoted(names[0]) + " and " + Quoted(names[1]) + " are";
    default:
        return Quoted(names[0]) + ", " + Quoted(names[1]) + " and " +
               std::to_string(names.size() - 2) + " more are";
    }
}

std::string FormatComFailure(std::string_view step, int32_t hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX",
                  static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    return std::string(step) + " failed (" + code + ")";
}

NetworkTextChoice ChoosePublicNetworkText(size_t count, uint32_t id_one, uint32_t id_two,
                                          uint32_t family) {
    using Form = NetworkTextChoice::Form;
    switch (count) {
    case 0:
        return {};
    case 1:
        return {Form::One, id_one, 0, {0}};
    case 2:
        return {Form::Two, id_two, 0, {0, 1}};
    default:
        // Plural quotes the first two names and carries the rest in more: 7 networks give more =
        // 5.
        return {Form::Plural, family, static_cast<int64_t>(count - 2), {0, 1}};
    }
}

} // namespace quillspring
