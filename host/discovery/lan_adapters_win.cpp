/*
 * Reads the system's adapters through GetAdaptersAddresses, limited to IPv4, skipping anycast,
 * multicast and DNS server lists, and including gateways. Each adapter becomes a LanAdapter
 * holding its state, loopback type, gateway presence, name and IPv4 unicast addresses.
 */
#include <winsock2.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include "host/discovery/lan_adapters.h"

namespace quillspring {

std::vector<LanAdapter> ReadLanAdapters() {
    constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                             GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_GATEWAYS;
    // Starts at 16 KiB. On ERROR_BUFFER_OVERFLOW the call stores the size it needs in size, and
    // the loop retries up to three calls in all, since the adapter list can grow between calls.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int call = 0; call < 3 && result == ERROR_BUFFER_OVERFLOW; ++call) {
        buffer.assign(size, 0);
        result =
            GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                 reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    std::vector<LanAdapter> adapters;
    // Any other error, or an overflow still left after three calls, yields an empty list.
    if (result != NO_ERROR) return adapters;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
        LanAdapter adapter;
        adapter.up = a->OperStatus == IfOperStatusUp;
        adapter.software_loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        adapter.has_gateway = a->FirstGatewayAddress != nullptr;
        if (a->AdapterName) adapter.name = a->AdapterName;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const SOCKADDR* address = u->Address.lpSockaddr;
            // Entries without a socket address or with another family are skipped.
            if (!address || address->sa_family != AF_INET) continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(address);
            // ntohl turns the network-order address into the most-significant-first value that
            // LanAdapter holds.
            adapter.ipv4.push_back(ntohl(in->sin_addr.s_addr));
        }
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

} // namespace quillspring
