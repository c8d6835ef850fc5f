// The dial on POSIX sockets, for the native build's tests. Linux refuses a loopback connect at
// once, so it needs nothing in place of the Windows retransmission setting.
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "host/stream/display_dial.h"

namespace quillspring {

DriverSocket DialDisplayDriver(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return kNoDriverSocket;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return kNoDriverSocket;
    }
    return static_cast<DriverSocket>(fd);
}

void CloseDriverSocket(DriverSocket socket) {
    if (socket != kNoDriverSocket) ::close(static_cast<int>(socket));
}

} // namespace quillspring
