// The display driver's TCP sockets on 127.0.0.1: the listening socket and the connected stream
// socket of each device session, behind two small interfaces so that the connection and listener
// logic is portable and testable with fakes. One implementation per build: Winsock in the product,
// POSIX sockets in the native build.
//
// Each socket object makes its own WSAStartup and, when that succeeded, exactly one WSACleanup,
// after the socket itself is closed, however often Close is called.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace quillspring {

// A socket as the listener hands it over (a SOCKET in the product, a descriptor natively).
using SocketHandle = uint64_t;
inline constexpr SocketHandle kInvalidSocketHandle = ~uint64_t{0};

// A connected stream socket. Send calls are serialised by the caller, and so are Receive calls;
// a Send and a Receive may run at the same time on different threads.
class IStreamSocket {
public:
    virtual ~IStreamSocket() = default;

    // Sends some of bytes; returns how many, or 0 or less when the socket failed or was aborted.
    virtual long Send(std::span<const uint8_t> bytes) = 0;
    // Receives up to buffer.size() bytes; 0 when the peer has closed, less on failure or abort.
    virtual long Receive(std::span<uint8_t> buffer) = 0;
    // Wakes every call blocked on the socket and makes every later call fail. Any thread;
    // idempotent. The socket stays open until Close, so no other thread's call can meet a
    // recycled handle.
    virtual void Abort() = 0;
    // Aborts, waits until no call is inside the socket, then closes it and ends this socket's
    // Winsock use. Idempotent; also done by destruction.
    virtual void Close() = 0;
};

// Takes ownership of an accepted (or connected) socket and sets TCP_NODELAY on it.
std::unique_ptr<IStreamSocket> AdoptConnectedSocket(SocketHandle socket);
// Connects to 127.0.0.1:port (for test devices and tools); null on failure.
std::unique_ptr<IStreamSocket> ConnectToLoopback(uint16_t port);

struct AcceptResult {
    SocketHandle socket = kInvalidSocketHandle;  // owned by the caller when valid
    uint32_t error = 0;                          // the socket error when not
};

class IListeningSocket {
public:
    virtual ~IListeningSocket() = default;  // closes the socket, then ends its Winsock use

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
    std::unique_ptr<IListeningSocket> socket;  // null on failure
    ListenStep failedStep = ListenStep::Startup;
    uint32_t error = 0;
};

// Binds 127.0.0.1:port (0 picks a free port) so that no other socket can bind it too, and
// listens with the given backlog.
ListenResult ListenOnLoopback(uint16_t port, int backlog);

}  // namespace quillspring
