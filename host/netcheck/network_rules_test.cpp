/*
 * Checks the pure network rules through case tables: port text matching, the profile and protocol
 * tests, the firewall verdict, rule path normalisation, the Public-on-gateway filter, category
 * mapping, and the log and user texts. Each row runs in a loop with its input or label streamed
 * into the failure message, so a failing row names itself. Allow and Block build rules whose flags
 * all favour matching. The small lambdas each clear one flag to show that this flag alone takes a
 * rule out of the verdict.
 */
#include "host/netcheck/network_rules.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

TEST(NetworkRules, LocalPortsMatch) {
    struct Case {
        const char* ports;
        uint16_t port;
        bool match;
    };
    // Some rows are worth noting. A keyword piece such as "RPC" doesn't stop a later piece from
    // matching. Leading zeros are read, so "00080" is 80. Spaces around a range's dash are
    // trimmed.
    constexpr Case kCases[] = {
        {"", 27185, true},
        {"*", 27185, true},
        {" * ", 27185, true},
        {"80,443,27180-27190", 27185, true},
        {"27186-27190", 27185, false},
        {"RPC, 27185", 27185, true},
        {"RPC", 27185, false},
        {"RPC-EPMap", 27185, false},
        {"27185-", 27185, false},
        {"00080", 80, true},
        {"99999", 34463, false}, // 99999 mod 65536: never read as a 16-bit wrap
        {"27190-27180", 27185, false},
        {"27180 - 27190", 27185, true},
        {"1,2,*", 27185, true},
        {"123456", 57920, false}, // six digits: no port number
        {"27185", 27186, false},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(LocalPortsMatch(c.ports, c.port), c.match) << '"' << c.ports << "\" " << c.port;
    }
}

TEST(NetworkRules, PublicProfileIsTheBitWhoseValueIsFour) {
    // 5 sets the bit whose value is 4; 16 lies outside it, and 0x7FFFFFFF, meaning all profiles,
    // includes it.
    for (long profiles : {4L, 7L, 5L, 0x7FFFFFFFL}) EXPECT_TRUE(IncludesPublicProfile(profiles));
    for (long profiles : {0L, 1L, 2L, 3L, 16L}) EXPECT_FALSE(IncludesPublicProfile(profiles));
    EXPECT_TRUE(IsTcpOrAnyProtocol(6));
    EXPECT_TRUE(IsTcpOrAnyProtocol(256));
    // 17 is UDP, which the check doesn't count.
    EXPECT_FALSE(IsTcpOrAnyProtocol(17));
}

// Every FirewallRule flag defaults to true, so this rule is enabled, inbound, allowing, on the
// public profile and for TCP or any protocol.
FirewallRule Allow(std::string ports, std::string app = "", std::string service = "") {
    FirewallRule rule;
    rule.local_ports = std::move(ports);
    rule.application = std::move(app);
    rule.service = std::move(service);
    return rule;
}
FirewallRule Block(std::string ports) {
    FirewallRule rule = Allow(std::move(ports));
    rule.allow = false;
    return rule;
}

TEST(NetworkRules, FirewallBlocksPort) {
    constexpr uint16_t kPort = 27185;
    // The path is lower-case, as NormaliseRulePath leaves paths. The any-case row spells the
    // rule's program in mixed case to show that the comparison ignores ASCII case.
    const std::string self = "c:\\program files\\quillspring\\quillspring_host.exe";
    const FirewallPolicy on;
    FirewallPolicy off;
    off.enabled = false;
    FirewallPolicy shields_up;
    shields_up.block_all_inbound = true;
    FirewallPolicy default_allow;
    default_allow.default_inbound_allow = true;
    auto disabled = [](FirewallRule r) {
        r.enabled = false;
        return r;
    };
    auto outbound = [](FirewallRule r) {
        r.inbound = false;
        return r;
    };
    auto private_only = [](FirewallRule r) {
        r.public_profile = false;
        return r;
    };
    auto udp = [](FirewallRule r) {
        r.tcp_or_any = false;
        return r;
    };
    struct Case {
        const char* what;
        FirewallPolicy policy;
        std::vector<FirewallRule> rules;
        bool blocked;
    };
    // The two rows where an allow and a block both match show that block wins in either order.
    // "block on another port" shows that a block which doesn't match is not an allow, so the
    // default Block still applies.
    const Case kCases[] = {
        {"no rule, default Block", on, {}, true},
        {"no rule, default Allow", default_allow, {}, false},
        {"public profile off", off, {Block("*")}, false},
        {"block all inbound", shields_up, {Allow("*")}, true},
        {"allow on the port", on, {Allow("27180-27190")}, false},
        {"allow for this program, any case",
         on,
         {Allow("*", "C:\\Program Files\\QuillSpring\\QuillSpring_Host.exe")},
         false},
        {"allow for another program", on, {Allow("*", "c:\\other.exe")}, true},
        {"allow bound to a service", on, {Allow("*", "", "SomeService")}, true},
        {"allow and block both match", on, {Allow("*"), Block("27185")}, true},
        {"block first", on, {Block("27185"), Allow("*")}, true},
        {"block on another port", on, {Block("80")}, true},
        {"block on another port, default Allow", default_allow, {Block("80")}, false},
        {"disabled allow", on, {disabled(Allow("*"))}, true},
        {"outbound allow", on, {outbound(Allow("*"))}, true},
        {"private-profile allow", on, {private_only(Allow("*"))}, true},
        {"UDP allow", on, {udp(Allow("*"))}, true},
        {"disabled block, default Allow", default_allow, {disabled(Block("*"))}, false},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(FirewallBlocksPort(c.policy, c.rules, self, kPort), c.blocked) << c.what;
    }
}

TEST(NetworkRules, RulePathsAreExpandedWhenShortAndLowerCased) {
    EXPECT_EQ(
        NormaliseRulePath("%ProgramFiles%\\Q\\Host.EXE", "C:\\Program Files\\Q\\Host.EXE", 28),
        "c:\\program files\\q\\host.exe");
    // A 600-character expansion is over the 520 limit, so the raw text is lower-cased instead.
    EXPECT_EQ(NormaliseRulePath("%X%\\A.exe", std::string(600, 'x'), 600), "%x%\\a.exe");
    EXPECT_EQ(NormaliseRulePath("", "", 0), "");
}

ConnectedNetwork Network(std::string name, int category, std::vector<std::string> ids) {
    return {std::move(name), category, std::move(ids)};
}

TEST(NetworkRules, FilterPublicGatewayNetworks) {
    const std::vector<std::string> gateways = {"{AAAA-1}", "{BBBB-2}"};
    const std::vector<ConnectedNetwork> networks = {
        Network("Home", kNetworkPublic, {"{aaaa-1}"}),         // case-insensitive id
        Network("Cable link", kNetworkPublic, {"{CCCC-3}"}),   // no gateway on its adapter
        Network("Office", kNetworkPrivate, {"{AAAA-1}"}),      // Private
        Network("Corp", kNetworkDomain, {"{BBBB-2}"}),         // Domain
        Network("Home", kNetworkPublic, {"{BBBB-2}"}),         // seen on two adapters: once
        Network("", kNetworkPublic, {"{CCCC-3}", "{BBBB-2}"}), // nameless keeps its place
        Network("Cafe", kNetworkPublic, {"{BBBB-2}"}),
        Network("Odd", kNetworkOther, {"{AAAA-1}"}),
    };
    // The empty name sorts first by byte value. "Home" appears once although two networks carry
    // it. "Cable link" has no gateway adapter, but the nameless network has one through {BBBB-2}.
    const std::vector<std::string> expected = {"", "Cafe", "Home"};
    EXPECT_EQ(FilterPublicGatewayNetworks(networks, gateways), expected);
    // With no gateway ids, no network qualifies.
    EXPECT_TRUE(FilterPublicGatewayNetworks(networks, {}).empty());
    EXPECT_EQ(NetworkCategoryFromRaw(0), kNetworkPublic);
    EXPECT_EQ(NetworkCategoryFromRaw(2), kNetworkDomain);
    EXPECT_EQ(NetworkCategoryFromRaw(7), kNetworkOther);
    EXPECT_EQ(NetworkCategoryFromRaw(-1), kNetworkOther);
}

TEST(NetworkRules, NameListsForLogLines) {
    const std::vector<std::string> none, one = {"Home"}, two = {"A", "B"}, three = {"A", "B", "C"},
                                         odd = {"Evil\nline"};
    EXPECT_EQ(FormatNameList(none), "");
    EXPECT_EQ(FormatNameList(one), "\"Home\" is");
    EXPECT_EQ(FormatNameList(two), "\"A\" and \"B\" are");
    EXPECT_EQ(FormatNameList(three), "\"A\", \"B\" and 1 more are");
    // The newline in the name becomes '?' in the log text.
    EXPECT_EQ(FormatNameList(odd), "\"Evil?line\" is") << "a network name is outside text";
    // An HRESULT with the top bit set comes out as its eight hex digits.
    EXPECT_EQ(FormatComFailure("SetCategory", static_cast<int32_t>(0x80004001u)),
              "SetCategory failed (0x80004001)");
}

TEST(NetworkRules, UserTextChoice) {
    using Form = NetworkTextChoice::Form;
    EXPECT_EQ(ChoosePublicNetworkText(0, 1212, 1213, 8024).form, Form::None);
    EXPECT_EQ(ChoosePublicNetworkText(1, 1212, 1213, 8024),
              (NetworkTextChoice{Form::One, 1212, 0, {0}}));
    EXPECT_EQ(ChoosePublicNetworkText(2, 1212, 1213, 8024),
              (NetworkTextChoice{Form::Two, 1213, 0, {0, 1}}));
    EXPECT_EQ(ChoosePublicNetworkText(3, 1212, 1213, 8024),
              (NetworkTextChoice{Form::Plural, 8024, 1, {0, 1}}));
    // Seven networks leave 5 for the plural text.
    EXPECT_EQ(ChoosePublicNetworkText(7, 1501, 1502, 8032).more, 5);
}

} // namespace
} // namespace quillspring
