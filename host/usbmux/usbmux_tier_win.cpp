#include "host/usbmux/usbmux_tier_win.h"

#include <utility>

#include "host/usbmux/usbmux_list_command.h"

namespace quillspring {

UsbmuxThreadConfig TcpUsbmuxThreadConfig(std::string wantedSerial, UsbmuxTunnelSession session,
                                         uint16_t servicePort) {
    UsbmuxThreadConfig config;
    config.wantedSerial = std::move(wantedSerial);
    config.openTransport = TcpUsbmuxTransportFactory(servicePort);
    if (session) config.serve = ServeTunnelSocket(std::move(session));
    return config;
}

int UsbmuxListCommand(std::string_view wantedSerial, uint16_t servicePort) {
    return RunUsbmuxListCommand(TcpUsbmuxTransportFactory(servicePort), wantedSerial);
}

} // namespace quillspring
