// Windows' answers behind the network checks: the network list manager's connected networks and
// their categories, Windows Firewall's public profile and inbound rules, and the present USB
// devices. Each call initialises COM (single-threaded) for itself and balances only a successful
// initialisation; a thread already in another apartment is used as it is. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/netcheck/charging_only.h"
#include "host/netcheck/network_rules.h"
#include "host/netcheck/public_network_check.h"

namespace quillspring {

// The adapter names of up IPv4 adapters with a gateway (IP Helper).
std::vector<std::string> ListGatewayAdapterIds();

// Walks the connected networks; the visitor may switch one to Private through its setter. False
// with error on a failed step ("<step> failed (0x...)").
bool WalkConnectedNetworks(const NetworkVisitor& visit, std::string& error);
bool ForEachConnectedNetwork(std::vector<ConnectedNetwork>& networks, std::string& error);
// Networks and, when asked for, the gateway adapter ids.
bool QueryGatewayNetworks(std::vector<ConnectedNetwork>& networks,
                          std::vector<std::string>* gateway_ids, std::string& error);
// Names of the Public networks on gateway adapters; empty with error when the query failed.
std::vector<std::string> PublicNetworksOnGatewayAdapters(std::string& error);

// Whether the public profile would block this program on the port; false with error when a step
// failed.
bool QueryFirewallBlocksPort(uint16_t port, bool& blocks, std::string& error);

// The --make-network-private run (elevated): the number of networks switched, or -1 with error.
int MakeGatewayNetworksPrivate(std::string& error);

// The present USB devices (SetupAPI, enumerator "USB"); false with error when the list cannot be
// had.
bool EnumerateUsbDevices(std::vector<UsbDeviceIds>& devices, std::string& error);

} // namespace quillspring
