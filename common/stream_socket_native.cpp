// POSIX stand-ins of the stream sockets and the loopback listener, for the native build. On Linux,
// shutdown() wakes a blocked recv, send or accept on the same socket, so Abort shuts the socket
// down and the descriptor is closed only once no call is inside it. The time-outs are the
// socket's own SO_RCVTIMEO and SO_SNDTIMEO, which Linux honours without harm to the stream.
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <shared_mutex>
#include <sys/socket.h>
#include <sys/time.h>

#include "common/stream_socket.h"

namespace quillspring {
namespace {

sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

template <typename Call> long RetryOnInterrupt(Call call) {
    for (;;) {
        const ssize_t n = call();
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

class PosixStreamSocket final : public IStreamSocket {
public:
    explicit PosixStreamSocket(int fd) : fd_(fd) {
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~PosixStreamSocket() override { Close(); }

    long Send(std::span<const uint8_t> bytes) override {
        std::shared_lock<std::shared_mutex> use(use_);
        if (aborted_ || fd_ < 0) return Fail(ECONNABORTED);
        const long n =
            RetryOnInterrupt([&] { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
        return Finish(n);
    }

    long Receive(std::span<uint8_t> buffer) override {
        std::shared_lock<std::shared_mutex> use(use_);
        if (aborted_ || fd_ < 0) return Fail(ECONNABORTED);
        const long n =
            RetryOnInterrupt([&] { return ::recv(fd_, buffer.data(), buffer.size(), 0); });
        return Finish(n);
    }

    void SetReceiveTimeout(uint32_t milliseconds) override {
        SetTimeout(SO_RCVTIMEO, milliseconds);
    }
    void SetSendTimeout(uint32_t milliseconds) override { SetTimeout(SO_SNDTIMEO, milliseconds); }

    void Abort() override {
        std::shared_lock<std::shared_mutex> use(use_);
        aborted_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

    void Close() override {
        Abort();
        std::unique_lock<std::shared_mutex> exclusive(use_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    static long Fail(int error) {
        errno = error;
        return -1;
    }

    // A shutdown by Abort reads as the peer's end or fails a send with EPIPE; and a time-out is
    // EAGAIN on Linux. Both are told apart as the Winsock sockets tell them.
    long Finish(long n) const {
        if (aborted_) return Fail(ECONNABORTED);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fail(ETIMEDOUT);
        return n;
    }

    void SetTimeout(int option, uint32_t milliseconds) {
        std::shared_lock<std::shared_mutex> use(use_);
        if (fd_ < 0) return;
        timeval value{static_cast<time_t>(milliseconds / 1000),
                      static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, option, &value, sizeof value);
    }

    std::shared_mutex use_;
    int fd_;
    std::atomic<bool> aborted_{false};
};

class PosixListeningSocket final : public IListeningSocket {
public:
    PosixListeningSocket(int fd, uint16_t port) : fd_(fd), port_(port) {}
    ~PosixListeningSocket() override {
        Abort();
        ::close(fd_);
    }

    AcceptResult Accept() override {
        if (aborted_) return {kInvalidSocketHandle, EBADF};
        sockaddr_storage peer{};
        socklen_t peer_size = sizeof peer;
        const int accepted = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_size);
        if (accepted < 0) return {kInvalidSocketHandle, static_cast<uint32_t>(errno)};
        if (aborted_) {
            ::close(accepted);
            return {kInvalidSocketHandle, EBADF};
        }
        std::string address;
        if (peer.ss_family == AF_INET) {
            uint8_t bytes[4];
            std::memcpy(bytes, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
            address = DottedIPv4(bytes);
        }
        return {static_cast<SocketHandle>(accepted), 0, address};
    }

    void Abort() override {
        if (!aborted_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    }

    void CloseAccepted(SocketHandle socket) override {
        if (socket != kInvalidSocketHandle) ::close(static_cast<int>(socket));
    }

    uint16_t Port() const override { return port_; }

private:
    int fd_;
    uint16_t port_;
    std::atomic<bool> aborted_{false};
};

} // namespace

SocketFailure LastSocketFailure() {
    switch (errno) {
    case ETIMEDOUT:
        return SocketFailure::TimedOut;
    case ECONNABORTED:
        return SocketFailure::Aborted;
    case ECONNRESET:
        return SocketFailure::Reset;
    default:
        return SocketFailure::Other;
    }
}

std::unique_ptr<IStreamSocket> AdoptConnectedSocket(SocketHandle socket) {
    return std::make_unique<PosixStreamSocket>(static_cast<int>(socket));
}

// Linux refuses a loopback connect at once; nothing stands in for the Windows retransmission
// setting.
std::unique_ptr<IStreamSocket> ConnectToLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return nullptr;
    const sockaddr_in address = LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    return AdoptConnectedSocket(static_cast<SocketHandle>(fd));
}

ListenResult Listen(ListenAddress where, uint16_t port, int backlog) {
    ListenResult result;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        result.failedStep = ListenStep::Socket;
        result.error = static_cast<uint32_t>(errno);
        return result;
    }
    // Without SO_REUSEADDR, Linux refuses a second bind of a port in use, which is the exclusive
    // use the product asks Windows for.
    sockaddr_in address = LoopbackAddress(port);
    if (where == ListenAddress::Any) address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        result.failedStep = ListenStep::BindListen;
        result.error = static_cast<uint32_t>(errno);
        ::close(fd);
        return result;
    }
    result.socket = std::make_unique<PosixListeningSocket>(fd, ntohs(address.sin_port));
    return result;
}

} // namespace quillspring
