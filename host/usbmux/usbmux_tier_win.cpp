#include "host/usbmux/usbmux_tier_win.h"

#include <utility>

namespace quillspring {

std::unique_ptr<UsbmuxThread> StartUsbmuxTier(const std::atomic<bool>& quit,
                                              std::string wantedSerial,
                                              UsbmuxTunnelSession session) {
    UsbmuxThreadConfig config;
    config.wantedSerial = std::move(wantedSerial);
    config.openTransport = TcpUsbmuxTransportFactory();
    if (session) config.serve = ServeTunnelSocket(std::move(session));
    auto tier = std::make_unique<UsbmuxThread>(quit, UsbmuxServiceUnreachable, std::move(config));
    tier->Start();
    return tier;
}

}  // namespace quillspring
