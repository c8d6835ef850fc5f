/*
 * Implements the loopback TCP transport to the usbmux service. Open connects, turns off Nagle's
 * algorithm and sets receive and send time-outs; Send and Receive loop until the whole buffer has
 * moved or a call fails. ReleaseSocket hands the connected socket on with its time-outs cleared.
 * The factory opens a new transport on each call, and ServeTunnelSocket adapts a session on a raw
 * socket to the tunnel server's signature.
 */
#include "host/usbmux/tcp_usbmux_transport_win.h"

#include <winsock2.h>

#include <ws2tcpip.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <utility>

#include "host/base/log.h"

namespace quillspring {
namespace {

// Applies one DWORD of milliseconds to both directions, where 0 means no time-out; a failure is
// only logged and the socket stays in use.
void SetTimeouts(SOCKET socket, uint32_t milliseconds) {
    const DWORD value = milliseconds;
    const char* raw = reinterpret_cast<const char*>(&value);
    if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, raw, sizeof value) != 0 ||
        setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, raw, sizeof value) != 0) {
        LogWin32Failure("[bridge] usbmux:", "setsockopt(time-out)",
                        static_cast<unsigned long>(WSAGetLastError()));
    }
}

} // namespace

TcpUsbmuxTransport::TcpUsbmuxTransport(uint16_t port, uint32_t replyTimeoutMs)
    : port_(port), replyTimeoutMs_(replyTimeoutMs) {}

TcpUsbmuxTransport::~TcpUsbmuxTransport() {
    Close();
}

bool TcpUsbmuxTransport::Open() {
    // Reopening first drops any earlier connection.
    Close();
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        closesocket(s);
        return false;
    }
    const BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
               sizeof noDelay);
    // With these set, a stalled recv or send returns an error, so Receive or Send reports false.
    SetTimeouts(s, replyTimeoutMs_);
    socket_ = s;
    return true;
}

void TcpUsbmuxTransport::Close() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
}

SOCKET TcpUsbmuxTransport::ReleaseSocket() {
    const SOCKET s = std::exchange(socket_, INVALID_SOCKET);
    // Clearing the time-outs keeps an idle session's blocking reads from failing.
    if (s != INVALID_SOCKET) SetTimeouts(s, 0);
    return s;
}

bool TcpUsbmuxTransport::Send(const uint8_t* data, size_t n) {
    if (socket_ == INVALID_SOCKET) return false;
    while (n > 0) {
        // send takes an int length, so more than INT_MAX bytes go out in pieces, and a short send
        // resumes where it stopped.
        const int chunk = static_cast<int>(std::min<size_t>(n, INT_MAX));
        const int sent = send(socket_, reinterpret_cast<const char*>(data), chunk, 0);
        // 0 or SOCKET_ERROR, a time-out included, fails the whole call; bytes already sent stay
        // sent.
        if (sent <= 0) return false;
        data += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

bool TcpUsbmuxTransport::Receive(uint8_t* buffer, size_t n) {
    if (socket_ == INVALID_SOCKET) return false;
    while (n > 0) {
        const int chunk = static_cast<int>(std::min<size_t>(n, INT_MAX));
        const int got = recv(socket_, reinterpret_cast<char*>(buffer), chunk, 0);
        // 0 means the peer closed before n bytes arrived.
        if (got <= 0) return false;
        buffer += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

UsbmuxTransportFactory TcpUsbmuxTransportFactory(uint16_t port, uint32_t replyTimeoutMs) {
    return [port, replyTimeoutMs]() -> std::unique_ptr<IUsbmuxTransport> {
        auto transport = std::make_unique<TcpUsbmuxTransport>(port, replyTimeoutMs);
        if (!transport->Open()) return nullptr;
        return transport;
    };
}

UsbmuxTunnelServer ServeTunnelSocket(UsbmuxTunnelSession session) {
    return [session = std::move(session)](std::unique_ptr<IUsbmuxTransport> tunnel,
                                          const UsbmuxDevice& device) {
        // Only tunnels from TcpUsbmuxTransportFactory have a socket to hand over.
        auto* tcp = dynamic_cast<TcpUsbmuxTransport*>(tunnel.get());
        assert(tcp);
        // In a release build a tunnel of another type is dropped here and closed by its
        // unique_ptr.
        if (!tcp) return;
        const SOCKET socket = tcp->ReleaseSocket();
        // From here the session owns the socket.
        if (socket != INVALID_SOCKET) session(socket, device);
    };
}

} // namespace quillspring
