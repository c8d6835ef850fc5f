// The host's byte-channel interface over one of the display driver's loopback sockets, so that the
// host's own session code can run natively against the device simulator on real sockets (the
// product's channel is Winsock glue). Shutdown aborts the socket: blocked reads and writes return.
#pragma once

#include <memory>

#include "drivers/display/loopback_socket.h"
#include "host/transport/byte_channel.h"

namespace quillspring::device_sim {

class StreamSocketChannel final : public IByteChannel {
public:
    explicit StreamSocketChannel(std::unique_ptr<IStreamSocket> socket)
        : socket_(std::move(socket)) {}

    int Read(uint8_t* buffer, size_t capacity) override;
    [[nodiscard]] bool Write(const uint8_t* data, size_t length) override;
    void Shutdown() override { socket_->Abort(); }

private:
    std::unique_ptr<IStreamSocket> socket_;
};

// Accepts one connection on a listening socket and wraps it; null when accepting failed.
std::unique_ptr<StreamSocketChannel> AcceptChannel(IListeningSocket& listener);

} // namespace quillspring::device_sim
