// The LAN tier: the listener on wifiPort and one thread per accepted connection, which
// sets the connection's socket options, registers the session, admits the device (pairing or the
// QR key), waits for its first bytes, dials or holds the display driver and runs the socket
// session. The listener advertises the service over DNS-SD while it accepts.
//
// Stopping: the quit signal and the registry's StopAll (which aborts the listening socket and
// shuts every session's sockets down). The listener then returns once every connection thread it
// started has ended (it joins each of them) and no socket session runs; the listener's context,
// which the connection threads share, lives until then.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "host/pairing/host_identity.h"
#include "host/pairing/pairing_handshake.h"
#include "host/transport/socket_tier_win.h"

namespace quillspring {

class LanAdvertiser;

// The most connections (in admission or in session) the listener keeps at once; later ones are
// closed at once. Pairing reads may wait 120 s and each opener may hold a large record, so without
// a bound any LAN peer could exhaust threads and memory.
inline constexpr int kMaxWifiConnections = 16;

struct WifiListenerConfig {
    uint16_t port = 27185; // 0: any free port (tests)
    SocketTierContext tier;
    // Loads the host identity at the listener's start, so that pairing is offered.
    std::function<void()> load_identity;
    // The identity admission pairs with; null while there is none.
    std::function<const HostIdentity*()> current_identity;
    bool enc_required = false;
    PairingHooks pairing;
    std::function<std::vector<uint8_t>()> host_transports; // the advisory message
    LanAdvertiser* advertiser = nullptr;                   // null: no advertisement
    int max_connections = kMaxWifiConnections;
};

// The port the listener accepts on, or 0 while none does.
uint16_t WifiListeningPort();

// Returns when the listening socket failed or was closed by the tray, or quit is set, after the
// last connection thread and socket session ended.
void WifiListenerThread(const WifiListenerConfig& config);

} // namespace quillspring
