/*
 * Connects to the loopback port over POSIX sockets and resets the connection at once.
 */
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "drivers/display/testing/test_device_client.h"

namespace quillspring {

bool ConnectAndReset(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // SO_LINGER on with a zero time-out makes close reset the connection instead of closing it
    // gracefully; it is set even when connect failed, and the result returned is connect's.
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
    return connected;
}

} // namespace quillspring
