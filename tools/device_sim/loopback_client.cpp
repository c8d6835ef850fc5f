/*
 * Opens a TCP connection to the loopback address and wraps its descriptor for timed receives and
 * complete sends. Connect sets any receive-buffer size before connecting and TCP_NODELAY after it.
 * Receive polls before reading, so a silent peer returns kTimedOut once the wait ends. SendAll
 * keeps sending until all bytes are out. Only the destructor closes the descriptor, so Shutdown
 * can wake a blocked thread while the descriptor stays owned.
 */
#include "tools/device_sim/loopback_client.h"

#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quillspring::device_sim {

std::unique_ptr<LoopbackClient> LoopbackClient::Connect(uint16_t port, bool small_receive_buffer) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return nullptr;
    if (small_receive_buffer) {
        // Before the connect: the window the peer may fill is agreed on then.
        const int size = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return nullptr;
    }
    // Every message goes out when it is written, as the app's do.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return std::unique_ptr<LoopbackClient>(new LoopbackClient(fd));
}

LoopbackClient::~LoopbackClient() {
    close(fd_);
}

long LoopbackClient::Receive(std::span<uint8_t> buffer, std::chrono::milliseconds wait) {
    pollfd ready{fd_, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(wait.count()));
    if (polled == 0) return kTimedOut;
    // An interrupted poll counts as a timeout, so the reading thread simply loops and rechecks its
    // stop flag.
    if (polled < 0) return errno == EINTR ? kTimedOut : -1;
    const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
    // EINTR and EAGAIN from recv are reported as a timeout rather than an error.
    if (got < 0) return errno == EINTR || errno == EAGAIN ? kTimedOut : -1;
    return static_cast<long>(got);
}

bool LoopbackClient::SendAll(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE. Any zero or negative result other than EINTR ends SendAll with false.
        const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        // A partial send skips what went out and retries the rest.
        bytes = bytes.subspan(static_cast<size_t>(sent));
    }
    return true;
}

void LoopbackClient::Shutdown() {
    // Leaves fd_ open, so the descriptor cannot be reused while another thread is still inside
    // Receive or SendAll.
    shutdown(fd_, SHUT_RDWR);
}

} // namespace quillspring::device_sim
