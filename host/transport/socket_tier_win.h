// What the two socket tiers (the LAN listener's connections and the iOS cable tier's tunnels) do
// alike on a real socket: the stream socket of a device connection and its options, the seams of
// the waits, the process's session registry, and the step from an admitted device to its relay
// (the driver dialled, or held for, then the socket session).
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/stream_socket.h"
#include "host/stream/session_parts.h"
#include "host/transport/device_waits.h"
#include "host/transport/record_layer.h"
#include "host/transport/sealed_device_sender.h"
#include "host/transport/silent_sessions.h"
#include "host/transport/socket_channel.h"
#include "host/transport/socket_sessions.h"

namespace quillspring {

// A device that stops reading makes a send fail after this long instead of blocking for ever.
// The tray's Bye waits at most this long for a stalled device.
inline constexpr uint32_t kDeviceSendTimeoutMs = 5000;

// Takes over an accepted device connection or usbmux tunnel: no delay, keep-alive probes (5 s
// idle, 2 s apart, 3 of them), a 10 s retransmission limit, and the stream socket that every user
// of the connection speaks through, with the send time-out.
std::shared_ptr<IStreamSocket> AdoptDeviceSocket(SOCKET socket);

DeviceWaitSeams SocketWaitSeams(IStreamSocket& device, std::function<bool()> quit);

struct SocketTierContext {
    SessionEnvironment* env = nullptr;
    SocketSessionRegistry* registry = nullptr;
    std::function<bool()> quit;
    uint16_t driver_port = 27184; // tests dial their own driver listener
};

struct AdmittedDevice {
    IStreamSocket& socket;
    SocketSessionRegistry::EntryId entry = SocketSessionRegistry::kNoEntry;
    SocketChannel& channel;
    SealedDeviceSender& sender;
    RecordOpener& opener;
    bool encrypted = false;
    const char* session_label = "";
    const char* log_prefix = "[bridge] wifi:"; // or "[bridge] usbmux:"
    const char* down_reason = "";              // after the driver's address in the hold line
    std::vector<uint8_t> held;
    std::vector<uint8_t> host_transports; // empty when already sent
    // LAN devices that have sent nothing yet hold a display only within its bounds; null: none.
    SilentSessionGate* silent_gate = nullptr;
};

// Dials the display driver or holds the device until it answers, then runs the socket session.
// A device that has sent nothing gets no driver connection while the silent gate is full (it is
// dropped with a log line), and its session ends when it stays silent too long. The driver socket
// goes into the registry entry, which closes it.
void DialOrHoldThenRelay(const SocketTierContext& context, AdmittedDevice device);

} // namespace quillspring
