#include "host/discovery/lan_adapters.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quillspring {
namespace {

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    // Ip(192, 168, 1, 7) gives 0xC0A80107.
    return a << 24 | b << 16 | c << 8 | d;
}

LanAdapter Up(std::vector<uint32_t> addresses, bool gateway = false) {
    LanAdapter adapter;
    adapter.up = true;
    adapter.has_gateway = gateway;
    adapter.ipv4 = std::move(addresses);
    return adapter;
}

LanAdapter Down(std::vector<uint32_t> addresses, bool gateway = false) {
    LanAdapter adapter = Up(std::move(addresses), gateway);
    adapter.up = false;
    return adapter;
}

LanAdapter Loopback() {
    // Having a gateway does not save it: the software_loopback flag alone excludes it.
    LanAdapter adapter = Up({Ip(127, 0, 0, 1)}, true);
    adapter.software_loopback = true;
    return adapter;
}

TEST(LanAddresses, PrivateBlocks) {
    EXPECT_TRUE(IsPrivateIpv4(Ip(10, 1, 2, 3)));
    EXPECT_TRUE(IsPrivateIpv4(Ip(172, 16, 0, 1)));
    EXPECT_TRUE(IsPrivateIpv4(Ip(172, 31, 255, 255)));
    // 172.32 and 172.15 fall just outside 172.16/12, on either side.
    EXPECT_FALSE(IsPrivateIpv4(Ip(172, 32, 0, 1)));
    EXPECT_FALSE(IsPrivateIpv4(Ip(172, 15, 0, 1)));
    EXPECT_TRUE(IsPrivateIpv4(Ip(192, 168, 0, 1)));
    EXPECT_FALSE(IsPrivateIpv4(Ip(100, 64, 0, 5)));
    EXPECT_EQ(FormatIpv4(Ip(192, 168, 1, 7)), "192.168.1.7");
}

TEST(PickLanIPv4, FollowsTheAddressRule) {
    struct Case {
        const char* name;
        std::vector<LanAdapter> adapters;
        std::string expected;
    };
    const Case cases[] = {
        {"link-local before private",
         {Up({Ip(169, 254, 10, 20), Ip(192, 168, 1, 7)})},
         "192.168.1.7"},
        {"private beats a shared address",
         {Up({Ip(100, 64, 0, 5)}), Up({Ip(172, 20, 0, 3)})},
         "172.20.0.3"},
        {"only a shared address", {Up({Ip(100, 64, 0, 5)})}, "100.64.0.5"},
        {"172.32 is not private", {Up({Ip(172, 32, 0, 1), Ip(10, 0, 0, 2)})}, "10.0.0.2"},
        {"down adapter never chosen",
         {Down({Ip(192, 168, 1, 7)}), Up({Ip(100, 64, 0, 5)})},
         "100.64.0.5"},
        {"loopback never chosen", {Loopback(), Up({Ip(127, 0, 0, 2)})}, ""},
        {"nothing usable", {Down({Ip(10, 0, 0, 1)}), Up({Ip(169, 254, 1, 1)})}, ""},
        {"no adapters", {}, ""},
        // A virtual switch's private address listed first loses to the adapter with a gateway.
        {"gateway adapter preferred",
         {Up({Ip(172, 20, 0, 3)}), Up({Ip(192, 168, 1, 7)}, true)},
         "192.168.1.7"},
        {"gateway adapter preferred even without a private address",
         {Up({Ip(172, 20, 0, 3)}), Up({Ip(100, 64, 0, 5)}, true)},
         "100.64.0.5"},
        {"private first among gateway adapters",
         {Up({Ip(100, 64, 0, 5)}, true), Up({Ip(10, 0, 0, 9)}, true)},
         "10.0.0.9"},
        {"gateway adapter with only link-local falls back",
         {Up({Ip(169, 254, 3, 3)}, true), Up({Ip(172, 20, 0, 3)})},
         "172.20.0.3"},
        {"down gateway adapter falls back",
         {Down({Ip(192, 168, 1, 7)}, true), Up({Ip(172, 20, 0, 3)})},
         "172.20.0.3"},
    };
    // << c.name labels a failing expectation with its case.
    for (const Case& c : cases) EXPECT_EQ(PickLanIPv4(c.adapters), c.expected) << c.name;
}

TEST(ListGatewayIpv4Addresses, KeepsUpGatewayAdaptersWithoutLinkLocal) {
    const std::vector<LanAdapter> adapters = {
        Up({Ip(192, 168, 1, 7), Ip(169, 254, 9, 9), Ip(10, 0, 0, 1)}, true),
        Up({Ip(192, 168, 50, 1)}), // no gateway: ignored even though private
        Up({Ip(169, 254, 1, 2)}, true),
        Down({Ip(10, 9, 9, 9)}, true),
        Loopback(),
        Up({Ip(100, 64, 0, 5), Ip(10, 0, 0, 2), Ip(10, 0, 0, 3)}, true),
    };
    const std::vector<std::string> expected = {"192.168.1.7", "10.0.0.1", "100.64.0.5", "10.0.0.2",
                                               "10.0.0.3"};
    EXPECT_EQ(ListGatewayIpv4Addresses(adapters), expected);
}

TEST(ListGatewayAdapterIds, KeepsNamedUpGatewayAdapters) {
    auto named = [](LanAdapter adapter, const char* name) {
        adapter.name = name;
        return adapter;
    };
    const std::vector<LanAdapter> adapters = {
        named(Up({Ip(192, 168, 1, 7)}, true), "{A}"),
        named(Up({Ip(192, 168, 50, 1)}), "{NO-GATEWAY}"),
        named(Down({Ip(10, 9, 9, 9)}, true), "{DOWN}"),
        named(Loopback(), "{LOOPBACK}"),
        named(Up({}, true), "{NO-ADDRESS}"), // a gateway without an IPv4 address still carries
        Up({Ip(10, 0, 0, 2)}, true),         // no name: nothing to match networks against
    };
    // {A} passes, and {NO-ADDRESS} passes without addresses. The no-gateway, down and loopback
    // adapters fail, and the last one has no name.
    const std::vector<std::string> expected = {"{A}", "{NO-ADDRESS}"};
    EXPECT_EQ(ListGatewayAdapterIds(adapters), expected);
}

} // namespace
} // namespace quillspring
