// IByteChannel over one connected stream socket: a device's socket in a Wi-Fi or usbmux session,
// or a connection to the display driver. Shutdown aborts the socket, which wakes a Read and a Write
// blocked in other threads at once, on Windows and under Wine alike.
#pragma once

#include <memory>

#include "common/stream_socket.h"
#include "host/transport/byte_channel.h"

namespace quillspring {

// Never closes its socket: the session that accepted or dialled it does, after every user of the
// channel has stopped.
class SocketChannel final : public IByteChannel {
public:
    explicit SocketChannel(IStreamSocket& socket) : socket_(socket) {}

    // After a failure, LastSocketFailure tells a time-out from the rest.
    int Read(uint8_t* buffer, size_t capacity) override;
    // Sends in a loop until every byte has gone; fails at the first send that returns 0 or less.
    [[nodiscard]] bool Write(const uint8_t* data, size_t length) override;
    void Shutdown() override { socket_.Abort(); }

private:
    IStreamSocket& socket_;
};

// The same over a socket of its own, which it closes when destroyed: a driver link that no
// session registry keeps.
class OwningSocketChannel final : public IByteChannel {
public:
    explicit OwningSocketChannel(std::unique_ptr<IStreamSocket> socket)
        : socket_(std::move(socket)), channel_(*socket_) {}

    int Read(uint8_t* buffer, size_t capacity) override { return channel_.Read(buffer, capacity); }
    [[nodiscard]] bool Write(const uint8_t* data, size_t length) override {
        return channel_.Write(data, length);
    }
    void Shutdown() override { channel_.Shutdown(); }

private:
    const std::unique_ptr<IStreamSocket> socket_;
    SocketChannel channel_;
};

} // namespace quillspring
