#include "tools/device_sim/testing/stream_socket_channel.h"

namespace quillspring::device_sim {

std::unique_ptr<OwningSocketChannel> AcceptChannel(IListeningSocket& listener) {
    const AcceptResult accepted = listener.Accept();
    if (accepted.socket == kInvalidSocketHandle) return nullptr;
    return std::make_unique<OwningSocketChannel>(AdoptConnectedSocket(accepted.socket));
}

} // namespace quillspring::device_sim
