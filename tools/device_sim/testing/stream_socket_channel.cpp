#include "tools/device_sim/testing/stream_socket_channel.h"

#include <algorithm>
#include <climits>

namespace quillspring::device_sim {

int StreamSocketChannel::Read(uint8_t* buffer, size_t capacity) {
    const long got = socket_->Receive(std::span(buffer, std::min<size_t>(capacity, INT_MAX)));
    return got > 0 ? static_cast<int>(got) : (got == 0 ? 0 : -1);
}

bool StreamSocketChannel::Write(const uint8_t* data, size_t length) {
    while (length > 0) {
        const long sent = socket_->Send(std::span(data, length));
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

std::unique_ptr<StreamSocketChannel> AcceptChannel(IListeningSocket& listener) {
    const AcceptResult accepted = listener.Accept();
    if (accepted.socket == kInvalidSocketHandle) return nullptr;
    return std::make_unique<StreamSocketChannel>(AdoptConnectedSocket(accepted.socket));
}

} // namespace quillspring::device_sim
