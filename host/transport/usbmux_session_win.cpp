/*
 * Runs one usbmux tunnel as a socket session. The tunnel socket is adopted, added to the session
 * registry and relayed by DialOrHoldThenRelay as a clear session labelled usbmux/cable, with the
 * advisory bytes from host_transports passed along. The entry is removed once the relay returns.
 */
#include "host/transport/usbmux_session_win.h"

#include "host/base/log.h"

namespace quillspring {

void UsbmuxDeviceSession(const SocketTierContext& context,
                         const std::function<std::vector<uint8_t>()>& host_transports,
                         SOCKET tunnel, const UsbmuxDevice& device) {
    const std::shared_ptr<IStreamSocket> stream = AdoptDeviceSocket(tunnel);
    SocketSessionRegistry& registry = *context.registry;
    int n = 0;
    // Add returns kNoEntry once the registry has been stopped, and the tunnel is then closed
    // unserved. Otherwise n counts the active sessions including this one, so the first tunnel
    // logs 1.
    const auto entry = registry.Add(stream, &n);
    if (entry == SocketSessionRegistry::kNoEntry) {
        HostLog("[bridge] usbmux: device %d (%s) tunnel up while the host stops; closing it\n",
                device.deviceId, device.serialNumber.c_str());
        stream->Close();
        return;
    }
    HostLog("[bridge] usbmux: device %d (%s) connected (%d session%s active)\n", device.deviceId,
            device.serialNumber.c_str(), n, n == 1 ? "" : "s");
    {
        // The channel, sender, opener and registration live in this block, so they are destroyed
        // and the sender unregistered before the entry is removed below.
        SocketChannel channel(*stream);
        // Empty keys and false: nothing is sealed on the cable.
        SealedDeviceSender sender(channel, {}, false);
        RecordOpener opener({});
        const SocketSessionRegistry::SenderRegistration registered(registry, entry, sender);
        DialOrHoldThenRelay(context, {*stream,
                                      entry,
                                      channel,
                                      sender,
                                      opener,
                                      false,
                                      "usbmux/cable",
                                      "[bridge] usbmux:",
                                      "",
                                      {},
                                      host_transports()});
    }
    const int m = registry.Remove(entry);
    HostLog("[bridge] usbmux: session ended; %d still active\n", m);
}

} // namespace quillspring
