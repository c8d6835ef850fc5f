/*
 * Builds the pair by listening on a system-chosen loopback port with backlog 1, dialling it and
 * accepting once; the listener ends with the constructor.
 */
#include "common/testing/stream_socket_pair.h"

namespace quillspring::testing {

StreamSocketPair::StreamSocketPair() {
    ListenResult listening = ListenOnLoopback(0, 1);
    if (!listening.socket) return;
    dialled = ConnectToLoopback(listening.socket->Port());
    if (!dialled) return;
    const AcceptResult accepted_socket = listening.socket->Accept();
    if (accepted_socket.socket == kInvalidSocketHandle) return;
    accepted_handle = accepted_socket.socket;
    accepted = AdoptConnectedSocket(accepted_socket.socket);
}

} // namespace quillspring::testing
