// IByteChannel over one connected Winsock socket. The channel never closes its socket: the session
// that accepted or dialled it does, after every user of the channel has stopped.
#pragma once

#include <winsock2.h>

#include "host/transport/byte_channel.h"

namespace quillspring {

class SocketChannel final : public IByteChannel {
public:
    explicit SocketChannel(SOCKET socket) : socket_(socket) {}

    int Read(uint8_t* buffer, size_t capacity) override;
    // Sends in a loop until every byte has gone; fails at the first send that returns 0 or less.
    [[nodiscard]] bool Write(const uint8_t* data, size_t length) override;
    void Shutdown() override;

    SOCKET socket() const { return socket_; }

private:
    SOCKET socket_;
};

}  // namespace quillspring
