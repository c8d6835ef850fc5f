/*
 * Applies the address rules to LanAdapter records without calling the system. InBlock does the
 * prefix matching and Eligible admits only up adapters that are not the software loopback.
 * PickLanIPv4 runs FirstPreferred twice, first over gateway adapters and then over all adapters.
 * The list functions keep the system's adapter order.
 */
#include "host/discovery/lan_adapters.h"

#include <cstdio>
#include <optional>

namespace quillspring {
namespace {

bool InBlock(uint32_t address, uint32_t block, int prefix_bits) {
    // prefix_bits must be between 1 and 32, because shifting by 32 is undefined. With 12 the mask
    // is 0xFFF00000: 172.31.x.x masks to 0xAC100000 and matches, while 172.32.x.x gives 0xAC200000
    // and does not.
    const uint32_t mask = ~uint32_t{0} << (32 - prefix_bits);
    return (address & mask) == block;
}

bool IsLinkLocal(uint32_t address) {
    return InBlock(address, 0xA9FE0000, 16);
}
bool IsLoopbackAddress(uint32_t address) {
    return InBlock(address, 0x7F000000, 8);
}

bool Eligible(const LanAdapter& adapter) {
    return adapter.up && !adapter.software_loopback;
}

// First private address, else first address, over the eligible adapters that pass the filter.
template <typename Filter>
std::optional<uint32_t> FirstPreferred(std::span<const LanAdapter> adapters, Filter keep) {
    std::optional<uint32_t> first;
    for (const LanAdapter& adapter : adapters) {
        // Adapters are scanned in list order, and addresses in each adapter's own order.
        if (!Eligible(adapter) || !keep(adapter)) continue;
        for (uint32_t address : adapter.ipv4) {
            if (IsLoopbackAddress(address) || IsLinkLocal(address)) continue;
            // The first private address in any passing adapter ends the search at once. Otherwise
            // the first usable address is kept.
            if (IsPrivateIpv4(address)) return address;
            if (!first) first = address;
        }
    }
    return first;
}

} // namespace

std::string FormatIpv4(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    return text;
}

bool IsPrivateIpv4(uint32_t address) {
    return InBlock(address, 0x0A000000, 8) || InBlock(address, 0xAC100000, 12) ||
           InBlock(address, 0xC0A80000, 16);
}

std::vector<std::string> ListGatewayIpv4Addresses(std::span<const LanAdapter> adapters) {
    std::vector<std::string> out;
    for (const LanAdapter& adapter : adapters) {
        if (!Eligible(adapter) || !adapter.has_gateway) continue;
        for (uint32_t address : adapter.ipv4) {
            // Only link-local addresses are dropped here. 127/8 addresses on an ordinary adapter
            // are listed.
            if (!IsLinkLocal(address)) out.push_back(FormatIpv4(address));
        }
    }
    return out;
}

std::vector<std::string> ListGatewayAdapterIds(std::span<const LanAdapter> adapters) {
    std::vector<std::string> out;
    for (const LanAdapter& adapter : adapters) {
        // Unnamed adapters are skipped. An adapter with a gateway but no addresses is still
        // listed.
        if (Eligible(adapter) && adapter.has_gateway && !adapter.name.empty()) {
            out.push_back(adapter.name);
        }
    }
    return out;
}

std::string PickLanIPv4(std::span<const LanAdapter> adapters) {
    std::optional<uint32_t> pick =
        FirstPreferred(adapters, [](const LanAdapter& a) { return a.has_gateway; });
    // Runs only when the gateway pass found nothing usable, for example a gateway adapter with
    // only 169.254 addresses.
    if (!pick) pick = FirstPreferred(adapters, [](const LanAdapter&) { return true; });
    return pick ? FormatIpv4(*pick) : std::string();
}

} // namespace quillspring
