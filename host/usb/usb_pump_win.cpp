#include "host/usb/usb_pump_win.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <memory>

#include "common/usb_accessory_ids.h"
#include "host/base/log.h"
#include "host/stream/display_dial.h"
#include "host/transport/socket_channel.h"
#include "host/usb/interface_arrival_win.h"
#include "host/usb/usb_pump.h"
#include "host/usb/usb_wanted_win.h"
#include "host/usb/winusb_access_win.h"

namespace quillspring {
namespace {

// How often a wait looks at the quit signal, which is no Windows object to wait on.
constexpr DWORD kQuitCheckMs = 100;

// The driver connection of one session; destroying it closes the socket. Its Shutdown (the tray,
// quit, the session's own end) wakes a receive or send blocked in another thread at once.
DriverConnection DialDriver(uint16_t port) {
    std::unique_ptr<IStreamSocket> socket = DialDisplayDriver(port);
    if (!socket) return nullptr;
    return std::make_unique<OwningSocketChannel>(std::move(socket));
}

// Without an event (it could not be made) the wait only sleeps.
void WaitForArrival(HANDLE event, uint32_t milliseconds, const std::function<bool()>& quitting) {
    const ULONGLONG end = GetTickCount64() + milliseconds;
    while (!(quitting && quitting())) {
        const ULONGLONG now = GetTickCount64();
        if (now >= end) return;
        const DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(end - now, kQuitCheckMs));
        if (!event) {
            Sleep(slice);
        } else if (WaitForSingleObject(event, slice) == WAIT_OBJECT_0) {
            return;
        }
    }
}

} // namespace

void UsbPumpThread(const UsbRelayEnvironment& env, IUsbDeviceAccess* access, uint16_t driver_port) {
    AnnounceUsbWanted();
    const HANDLE arrival = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!arrival) LogWin32Failure("[bridge]", "CreateEventW(USB arrival)", GetLastError());
    {
        const InterfaceArrival accessory_arrival =
            RegisterInterfaceArrival(kAoaAccessoryInterfaceGuid, arrival);
        const InterfaceArrival handshake_arrival =
            RegisterInterfaceArrival(kAoaHandshakeInterfaceGuid, arrival);
        WinUsbDeviceAccess winusb;
        const UsbPumpSeams seams{
            access ? *access : winusb,
            [&](uint32_t ms) { WaitForArrival(arrival, ms, env.quitting); },
            [arrival] {
                if (arrival) ResetEvent(arrival);
            },
            [driver_port] { return DialDriver(driver_port); },
            driver_port,
        };
        RunUsbPump(env, seams);
    }
    if (arrival) CloseHandle(arrival);
}

} // namespace quillspring
