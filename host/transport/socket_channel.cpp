/*
 * Reads and writes a stream socket, clamping each read to INT_MAX so its count fits an int and
 * looping sends until every byte has gone.
 */
#include "host/transport/socket_channel.h"

#include <algorithm>
#include <climits>

namespace quillspring {

int SocketChannel::Read(uint8_t* buffer, size_t capacity) {
    const long got = socket_.Receive({buffer, std::min<size_t>(capacity, INT_MAX)});
    return got < 0 ? -1 : static_cast<int>(got);
}

bool SocketChannel::Write(const uint8_t* data, size_t length) {
    for (size_t done = 0; done < length;) {
        const long sent = socket_.Send({data + done, length - done});
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

} // namespace quillspring
