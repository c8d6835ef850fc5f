#include "host/usbmux/usbmux_tier_win.h"

#include <utility>

namespace quillspring {

UsbmuxThreadConfig MakeUsbmuxThreadConfig(std::string wantedSerial, UsbmuxTunnelSession session) {
    UsbmuxThreadConfig config;
    config.wantedSerial = std::move(wantedSerial);
    config.openTransport = TcpUsbmuxTransportFactory();
    if (session) config.serve = ServeTunnelSocket(std::move(session));
    return config;
}

}  // namespace quillspring
