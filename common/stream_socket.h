// TCP stream sockets whose blocking calls another thread can end at once, and the display driver's
// listening socket on 127.0.0.1. The driver serves each device session on one; the host uses them
// for every device socket of its Wi-Fi and usbmux sessions and for its own connections to the
// driver. Behind small interfaces, so that connection, listener and session logic stays portable
// and testable with fakes. One implementation per build: Winsock in the product, POSIX sockets in
// the native build.
//
// Why not shutdown() alone: under Wine it wakes neither a recv nor a send blocked in another
// thread, and on Windows it is no documented waker of a blocked recv either; only closing the
// socket or cancelling overlapped I/O is, and closing while another thread is inside a call could
// hand that call a recycled handle. So on Windows every transfer is overlapped and waits for its
// completion, the abort or its time-out, and Abort cancels; the socket is closed only once no call
// is inside it.
//
// Each socket object makes its own WSAStartup and, when that succeeded, exactly one WSACleanup,
// after the socket itself is closed, however often Close is called.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace quillspring {

// A socket as a listener hands it over (a SOCKET in the product, a descriptor natively).
using SocketHandle = uint64_t;
inline constexpr SocketHandle kInvalidSocketHandle = ~uint64_t{0};

// A connected stream socket. Send calls are serialised by the caller, and so are Receive calls;
// a Send and a Receive may run at the same time on different threads. After a failed call the
// calling thread's socket error (WSAGetLastError, errno natively) says why, as after send or recv:
// a time-out is WSAETIMEDOUT (ETIMEDOUT), an abort WSAECONNABORTED (ECONNABORTED).
class IStreamSocket {
public:
    virtual ~IStreamSocket() = default;

    // Sends some of bytes; returns how many, or 0 or less when the socket failed, timed out or was
    // aborted. After a time-out the stream may have lost part of what was being sent.
    virtual long Send(std::span<const uint8_t> bytes) = 0;
    // Receives up to buffer.size() bytes; 0 when the peer has closed, less on failure, time-out or
    // abort. A time-out loses nothing: bytes that come later go to the next Receive.
    virtual long Receive(std::span<uint8_t> buffer) = 0;
    // How long later calls may wait, in milliseconds; 0, the start value, waits for ever. Any
    // thread.
    virtual void SetReceiveTimeout(uint32_t milliseconds) = 0;
    virtual void SetSendTimeout(uint32_t milliseconds) = 0;
    // Shuts both directions down (the peer sees the end of the stream after what was sent), wakes
    // every call blocked on the socket and makes every later call fail. Any thread; idempotent.
    // The socket stays open until Close, so no other thread's call can meet a recycled handle.
    virtual void Abort() = 0;
    // Aborts, waits until no call is inside the socket, then closes it and ends this socket's
    // Winsock use. Idempotent; also done by destruction.
    virtual void Close() = 0;
};

// Why the calling thread's last failed call on a stream socket failed.
enum class SocketFailure { TimedOut, Aborted, Reset, Other };
SocketFailure LastSocketFailure();

// Takes ownership of an accepted (or connected) socket and sets TCP_NODELAY on it.
std::unique_ptr<IStreamSocket> AdoptConnectedSocket(SocketHandle socket);
// Connects to 127.0.0.1:port; null on failure. On Windows a refused loopback connect is retried
// for about 2 s by default; this one asks for no SYN retransmissions, so a port where nothing
// listens is noticed at once (Wine refuses the option and fails at once anyway).
std::unique_ptr<IStreamSocket> ConnectToLoopback(uint16_t port);

struct AcceptResult {
    AcceptResult() = default;
    AcceptResult(SocketHandle accepted, uint32_t failure, std::string peer = {})
        : socket(accepted), error(failure), peer_address(std::move(peer)) {}

    SocketHandle socket = kInvalidSocketHandle; // owned by the caller when valid
    uint32_t error = 0;                         // the socket error when not
    // The peer's IPv4 address in dotted form, as the accept reported it; empty for any other
    // address family.
    std::string peer_address;
};

// "a.b.c.d" of an IPv4 address's four bytes in network order: digits and dots only.
inline std::string DottedIPv4(const uint8_t (&bytes)[4]) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) text += '.';
        text += std::to_string(bytes[i]);
    }
    return text;
}

class IListeningSocket {
public:
    virtual ~IListeningSocket() = default; // closes the socket, then ends its Winsock use

    // Blocks until a connection comes, the call fails, or Abort.
    virtual AcceptResult Accept() = 0;
    // Wakes a blocked Accept and makes every later one fail. Any thread; idempotent.
    virtual void Abort() = 0;
    // Closes a socket this one accepted that nobody took over.
    virtual void CloseAccepted(SocketHandle socket) = 0;
    virtual uint16_t Port() const = 0;
};

enum class ListenStep { Startup, Socket, BindListen };

struct ListenResult {
    std::unique_ptr<IListeningSocket> socket; // null on failure
    ListenStep failedStep = ListenStep::Startup;
    uint32_t error = 0;
};

enum class ListenAddress { Loopback, Any }; // 127.0.0.1, or every IPv4 address (0.0.0.0)

// Binds the address at port (0 picks a free port) for this socket's exclusive use, so that no
// other socket, of this process or another, can bind the port beside it and take its
// connections, and listens with the given backlog.
ListenResult Listen(ListenAddress address, uint16_t port, int backlog);
inline ListenResult ListenOnLoopback(uint16_t port, int backlog) {
    return Listen(ListenAddress::Loopback, port, backlog);
}

} // namespace quillspring
