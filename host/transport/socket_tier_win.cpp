/*
 * Turns accepted device sockets into configured stream sockets and takes an admitted device into
 * its relay. AdoptDeviceSocket sets no-delay and keep-alive timing, wraps the handle and sets the
 * send time-out. SocketWaitSeams maps socket failures and the clock into the seams the waits use.
 * DialOrHoldThenRelay checks the silent gate, dials the display driver or holds the device until
 * it answers, puts the driver socket into the registry entry and runs the socket session;
 * HoldSeams builds the dial, intro and status messages the hold uses.
 */
#include "host/transport/socket_tier_win.h"

#include <winsock2.h>

#include <ws2tcpip.h>

#include <atomic>
#include <cstdio>

#include "common/text_kit.h"
#include "host/base/log.h"
#include "host/stream/display_dial.h"
#include "host/stream/host_messages.h"
#include "host/stream/peer_version.h"
#include "host/stream/performance_frequency.h"
#include "host/stream/session_clock.h"
#include "host/transport/socket_session.h"

// mingw-w64 does not declare these TCP options; the values are Windows'.
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

namespace quillspring {
namespace {

// Passes the value by address with its own size, so T must match the option's expected type (BOOL
// or DWORD here); returns true only when setsockopt succeeds.
template <typename T> bool SetOption(SOCKET s, int level, int name, T value) {
    return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// The dial lambda captures the port by value, not the context; the device seams keep a reference
// to device, which must outlive the hold.
DriverHoldSeams HoldSeams(const SocketTierContext& context, IStreamSocket& device) {
    DriverHoldSeams hold;
    hold.device = SocketWaitSeams(device, context.quit);
    const uint16_t port = context.driver_port;
    hold.dial = [port] { return DialDisplayDriver(port); };
    hold.intro = MakeDriverDownIntro(PerformanceCounterFrequency(),
                                     MakeHostPeerVersion(context.env->verdict.Current()));
    hold.status_down = MakeDriverStatusMessage(kDriverStatusUnreachable);
    hold.status_back = MakeDriverStatusMessage(kDriverStatusBack);
    return hold;
}

void ApplyDeviceSocketOptions(SOCKET s) {
    // Failures of no-delay and keep-alive are ignored; only the timing options below decide
    // whether the log line is written.
    SetOption(s, IPPROTO_TCP, TCP_NODELAY, BOOL{TRUE});
    SetOption(s, SOL_SOCKET, SO_KEEPALIVE, BOOL{TRUE});
    // Older systems (and Wine) refuse these; keep-alive then runs at the system's pace.
    const bool tuned = SetOption(s, IPPROTO_TCP, TCP_KEEPIDLE, DWORD{5}) &&
                       SetOption(s, IPPROTO_TCP, TCP_KEEPINTVL, DWORD{2}) &&
                       SetOption(s, IPPROTO_TCP, TCP_KEEPCNT, DWORD{3}) &&
                       SetOption(s, IPPROTO_TCP, TCP_MAXRT, DWORD{10});
    // Static, so the refusal is logged once per process rather than once per connection.
    static OnceFlag logged;
    if (!tuned && logged.First()) {
        HostLog("[bridge] wifi: keep-alive timing options refused (%d); using the system's\n",
                WSAGetLastError());
    }
}

} // namespace

std::shared_ptr<IStreamSocket> AdoptDeviceSocket(SOCKET s) {
    ApplyDeviceSocketOptions(s);
    std::shared_ptr<IStreamSocket> device = AdoptConnectedSocket(static_cast<SocketHandle>(s));
    // Bounds every blocked send to this device, the tray's Bye included, by kDeviceSendTimeoutMs.
    device->SetSendTimeout(kDeviceSendTimeoutMs);
    return device;
}

DeviceWaitSeams SocketWaitSeams(IStreamSocket& device, std::function<bool()> quit) {
    DeviceWaitSeams seams;
    // Keeps a reference to device, so the seams must not outlive the socket.
    seams.set_receive_timeout = [&device](uint32_t ms) { device.SetReceiveTimeout(ms); };
    seams.last_read_failure = [] {
        // Every failure other than a time-out or a reset is reported as Other.
        switch (LastSocketFailure()) {
        case SocketFailure::TimedOut:
            return ReadFailure::TimedOut;
        case SocketFailure::Reset:
            return ReadFailure::Reset;
        default:
            return ReadFailure::Other;
        }
    };
    seams.last_socket_error = [] { return WSAGetLastError(); };
    seams.quit = std::move(quit);
    seams.now_ms = SteadyMilliseconds;
    return seams;
}

void DialOrHoldThenRelay(const SocketTierContext& context, AdmittedDevice device) {
    SilentSessionGate::Place silent;
    // Only a gated device that has sent nothing yet (held is empty) needs a place; any other
    // device goes on with an empty Place.
    if (device.silent_gate != nullptr && device.held.empty()) {
        int holders = 0;
        // When the gate is full, TryEnter writes the current number of holders into holders for
        // the log line.
        silent = device.silent_gate->TryEnter(&holders);
        if (!silent) {
            HostLog("%s client silent; %d silent sessions already hold a display \xE2\x80\x94 "
                    "dropping\n",
                    device.log_prefix, holders);
            return;
        }
    }
    std::shared_ptr<IStreamSocket> driver = DialDisplayDriver(context.driver_port);
    if (!driver) {
        HostLog("%s driver not listening on %s:%u%s \xE2\x80\x94 holding session, honest status "
                "to client\n",
                device.log_prefix, kDisplayDriverHost, static_cast<unsigned>(kDisplayDriverPort),
                device.down_reason);
        // Blocks until the driver answers or the hold ends; a null result ends the call with no
        // session.
        driver = HoldSocketWhileDriverDown(device.channel, device.sender, device.opener,
                                           device.encrypted, device.held,
                                           HoldSeams(context, device.socket));
        if (!driver) return;
        HostLog("%s driver is back after hold \xE2\x80\x94 relaying\n", device.log_prefix);
        // Bytes received during the hold mean the device is no longer silent, so its gate place is
        // given back before the relay.
        if (!device.held.empty()) silent.Release(); // it spoke while it was held
    }
    // Stored before the session runs, so Disconnect and StopAll can abort the driver socket and
    // Remove closes it.
    context.registry->SetDriverSocket(device.entry, driver);
    SocketChannel driver_channel(*driver);
    const DeviceWaitSeams seams = SocketWaitSeams(device.socket, context.quit);
    // The silent place moves into the device channel, which holds it for as long as the session
    // lasts.
    SilentDeviceChannel device_channel(device.channel, std::move(silent), seams, device.log_prefix);
    // held and host_transports are moved into the session, so device's copies are empty from here
    // on.
    RunSocketSession(*context.env, *context.registry, device.entry,
                     {device_channel, driver_channel, device.sender, device.opener,
                      device.encrypted, device.session_label, std::move(device.held),
                      std::move(device.host_transports)});
}

} // namespace quillspring
