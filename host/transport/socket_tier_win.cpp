#include "host/transport/socket_tier_win.h"

#include <winsock2.h>

#include <ws2tcpip.h>

#include <atomic>
#include <cstdio>

#include "host/log.h"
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

template <typename T> bool SetOption(SOCKET s, int level, int name, T value) {
    return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

DriverHoldSeams HoldSeams(const SocketTierContext& context, SOCKET device) {
    DriverHoldSeams hold;
    hold.device = SocketWaitSeams(device, context.quit);
    const uint16_t port = context.driver_port;
    hold.dial = [port]() -> SessionSocket {
        const DriverSocket driver = DialDisplayDriver(port);
        return driver == kNoDriverSocket ? kNoSessionSocket : SessionSocket{driver};
    };
    hold.close = [](SessionSocket s) { closesocket(static_cast<SOCKET>(s)); };
    hold.intro = MakeDriverDownIntro(PerformanceCounterFrequency(),
                                     MakeHostPeerVersion(context.env->verdict.Current()));
    hold.status_down = MakeDriverStatusMessage(kDriverStatusUnreachable);
    hold.status_back = MakeDriverStatusMessage(kDriverStatusBack);
    return hold;
}

} // namespace

void ApplyDeviceSocketOptions(SOCKET s) {
    SetOption(s, IPPROTO_TCP, TCP_NODELAY, BOOL{TRUE});
    SetOption(s, SOL_SOCKET, SO_KEEPALIVE, BOOL{TRUE});
    SetOption(s, SOL_SOCKET, SO_SNDTIMEO, kDeviceSendTimeoutMs);
    // Older systems (and Wine) refuse these; keep-alive then runs at the system's pace.
    const bool tuned = SetOption(s, IPPROTO_TCP, TCP_KEEPIDLE, DWORD{5}) &&
                       SetOption(s, IPPROTO_TCP, TCP_KEEPINTVL, DWORD{2}) &&
                       SetOption(s, IPPROTO_TCP, TCP_KEEPCNT, DWORD{3}) &&
                       SetOption(s, IPPROTO_TCP, TCP_MAXRT, DWORD{10});
    static std::atomic<bool> logged{false};
    if (!tuned && !logged.exchange(true)) {
        HostLog("[bridge] wifi: keep-alive timing options refused (%d); using the system's\n",
                WSAGetLastError());
    }
}

DeviceWaitSeams SocketWaitSeams(SOCKET s, std::function<bool()> quit) {
    DeviceWaitSeams seams;
    seams.set_receive_timeout = [s](uint32_t ms) {
        SetOption(s, SOL_SOCKET, SO_RCVTIMEO, DWORD{ms});
    };
    seams.last_read_failure = [] {
        switch (WSAGetLastError()) {
        case WSAETIMEDOUT:
            return ReadFailure::TimedOut;
        case WSAECONNRESET:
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

SocketOps WinsockSocketOps() {
    return {[](SessionSocket s) { shutdown(static_cast<SOCKET>(s), SD_BOTH); },
            [](SessionSocket s) { closesocket(static_cast<SOCKET>(s)); }};
}

SocketSessionRegistry& SocketSessions() {
    static SocketSessionRegistry registry(WinsockSocketOps());
    return registry;
}

void DialOrHoldThenRelay(const SocketTierContext& context, AdmittedDevice device) {
    SessionSocket driver = kNoSessionSocket;
    if (const DriverSocket dialled = DialDisplayDriver(context.driver_port);
        dialled != kNoDriverSocket) {
        driver = dialled;
    } else {
        HostLog("%s driver not listening on %s:%u%s \xE2\x80\x94 holding session, honest status "
                "to client\n",
                device.log_prefix, kDisplayDriverHost, static_cast<unsigned>(kDisplayDriverPort),
                device.down_reason);
        driver = HoldSocketWhileDriverDown(device.channel, device.sender, device.opener,
                                           device.encrypted, device.held,
                                           HoldSeams(context, device.socket));
        if (driver == kNoSessionSocket) return;
        HostLog("%s driver is back after hold \xE2\x80\x94 relaying\n", device.log_prefix);
    }
    context.registry->SetDriverSocket(device.entry, driver);
    SocketChannel driver_channel(static_cast<SOCKET>(driver));
    RunSocketSession(*context.env, *context.registry, device.entry,
                     {device.channel, driver_channel, device.sender, device.opener,
                      device.encrypted, device.session_label, std::move(device.held),
                      std::move(device.host_transports)});
}

} // namespace quillspring
