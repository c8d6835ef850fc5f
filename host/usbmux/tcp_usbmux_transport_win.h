// IUsbmuxTransport over one TCP connection to Apple Mobile Device Service on 127.0.0.1. Requests
// and replies have a time-out, so a service that accepts and never answers cannot hold the tier's
// thread (and with it the host's quit); a released tunnel has none, its session sets its own.
// Used by one thread at a time.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "host/usbmux/usbmux_client.h"
#include "host/usbmux/usbmux_serve_loop.h"

namespace quillspring {

inline constexpr uint32_t kUsbmuxReplyTimeoutMs = 5000;

class TcpUsbmuxTransport final : public IUsbmuxTransport {
public:
    // The port is the service's; tests give their fake's.
    explicit TcpUsbmuxTransport(uint16_t port = kUsbmuxServicePort,
                                uint32_t replyTimeoutMs = kUsbmuxReplyTimeoutMs);
    ~TcpUsbmuxTransport() override;
    TcpUsbmuxTransport(const TcpUsbmuxTransport&) = delete;
    TcpUsbmuxTransport& operator=(const TcpUsbmuxTransport&) = delete;

    // Connects and sets TCP_NODELAY; false (nothing left open) when the connect fails.
    [[nodiscard]] bool Open();
    void Close();
    // Hands the socket over, without time-outs, and forgets it.
    SOCKET ReleaseSocket();

    [[nodiscard]] bool Send(const uint8_t* data, size_t n) override;
    [[nodiscard]] bool Receive(uint8_t* buffer, size_t n) override;

private:
    const uint16_t port_;
    const uint32_t replyTimeoutMs_;
    SOCKET socket_ = INVALID_SOCKET;
};

// New opened transports to the service on that port (null when it does not answer).
UsbmuxTransportFactory TcpUsbmuxTransportFactory(uint16_t port = kUsbmuxServicePort,
                                                 uint32_t replyTimeoutMs = kUsbmuxReplyTimeoutMs);

// A tunnel's session on its socket; owns the socket and closes it when done.
using UsbmuxTunnelSession = std::function<void(SOCKET tunnel, const UsbmuxDevice& device)>;

// The tier's way of serving a tunnel opened by TcpUsbmuxTransportFactory: releases the socket to
// the session.
UsbmuxTunnelServer ServeTunnelSocket(UsbmuxTunnelSession session);

} // namespace quillspring
