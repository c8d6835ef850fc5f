/*
 * Reads and writes a Winsock socket, clamping each recv and send to INT_MAX because both take an
 * int length; SOCKET_ERROR from recv becomes -1.
 */
#include "host/transport/socket_channel_win.h"

#include <algorithm>
#include <climits>

namespace quillspring {

int SocketChannel::Read(uint8_t* buffer, size_t capacity) {
    const int want = static_cast<int>(std::min<size_t>(capacity, INT_MAX));
    const int got = recv(socket_, reinterpret_cast<char*>(buffer), want, 0);
    return got == SOCKET_ERROR ? -1 : got;
}

bool SocketChannel::Write(const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const int chunk = static_cast<int>(std::min<size_t>(length - done, INT_MAX));
        const int sent = send(socket_, reinterpret_cast<const char*>(data + done), chunk, 0);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

void SocketChannel::Shutdown() {
    // SD_BOTH ends both directions but leaves the socket open for the session that owns it to
    // close.
    shutdown(socket_, SD_BOTH);
}

}  // namespace quillspring
