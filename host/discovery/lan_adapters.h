// The PC's network adapters as the LAN tier sees them, and the two address rules built on them:
// the addresses the DNS-SD record lists, and the one address the pairing QR code carries. The rules
// are pure over adapter records; only ReadLanAdapters asks the system.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillspring {

struct LanAdapter {
    bool up = false;
    bool software_loopback = false;
    bool has_gateway = false;
    std::string name;           // the system's adapter name (a braced GUID on Windows)
    std::vector<uint32_t> ipv4; // unicast addresses, most significant byte first (192.168.1.7 is
                                // 0xC0A80107), in the order the system lists them
};

// "%u.%u.%u.%u".
std::string FormatIpv4(uint32_t address);
bool IsPrivateIpv4(uint32_t address); // 10/8, 172.16/12, 192.168/16

// The IPv4 addresses of up adapters that have a gateway (the software loopback excepted), without
// 169.254/16, in the system's order.
std::vector<std::string> ListGatewayIpv4Addresses(std::span<const LanAdapter> adapters);

// The names of up adapters that have a gateway (the software loopback excepted), in the system's
// order: the adapters that carry the PC's routed traffic.
std::vector<std::string> ListGatewayAdapterIds(std::span<const LanAdapter> adapters);

// The address the pairing QR code gives devices, or empty. Only up adapters other than the
// software loopback count, and none of their 127/8 or 169.254/16 addresses. Among those, adapters
// with a gateway come first: an address there is one devices on the LAN can reach, where a virtual
// switch's private address is not. Within the chosen set, the first private address wins, else
// the first address. Without any gateway adapter the rule runs over all of them.
std::string PickLanIPv4(std::span<const LanAdapter> adapters);

// The system's adapters with their IPv4 unicast addresses and whether each has a gateway; empty
// when the system cannot list them. Windows only.
std::vector<LanAdapter> ReadLanAdapters();

} // namespace quillspring
