// Winsock stream sockets and the loopback listener.
//
// Stream sockets use overlapped I/O, each call waiting for its completion, the abort event or its
// time-out, and cancelling with CancelIoEx when the completion did not come first. That is the one
// way to end a transfer blocked in another thread that works on both Windows and Wine: Wine wakes
// a blocked recv or send on shutdown() not at all, and a blocked send otherwise only by
// SO_SNDTIMEO, after which Windows leaves the socket in an undefined state. Overlapped calls ignore
// SO_RCVTIMEO and SO_SNDTIMEO, so the time-outs are this socket's own waits; a receive cancelled
// for time has taken no bytes, so the next one goes on where it stopped.
//
// The listening socket waits for a connection through an event (FD_ACCEPT) beside its abort event,
// so Abort wakes a waiting Accept without closing the socket under it.
#include <winsock2.h>
#include <windows.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "common/slim_shared_mutex_win.h"
#include "common/stream_socket.h"

namespace quillspring {
namespace {

std::string PeerIPv4(const sockaddr_storage& peer) {
    if (peer.ss_family != AF_INET) return {};
    uint8_t bytes[4];
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
    return DottedIPv4(bytes);
}

// One WSAStartup and, only if it succeeded, one WSACleanup. An extra WSACleanup would leave
// Winsock uninitialised for the whole process and break the listener's socket.
class WinsockUse {
public:
    WinsockUse() {
        WSADATA data{};
        error_ = static_cast<uint32_t>(WSAStartup(MAKEWORD(2, 2), &data));
        started_ = error_ == 0;
    }
    ~WinsockUse() { Release(); }
    WinsockUse(const WinsockUse&) = delete;
    WinsockUse& operator=(const WinsockUse&) = delete;

    bool Started() const { return started_; }
    uint32_t Error() const { return error_; }
    void Release() {
        if (started_) {
            started_ = false;
            WSACleanup();
        }
    }

private:
    bool started_ = false;
    uint32_t error_ = 0;
};

sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Without this, Windows answers a refused connect to 127.0.0.1 with two SYN retransmissions and
// fails only after about 2 s. Older systems and Wine refuse the option (Wine: 10045); the connect
// goes on without it, and the refusal is not logged, as it would be on every redial.
void AskForNoSynRetransmissions(SOCKET s) {
    TCP_INITIAL_RTO_PARAMETERS rto{};
    rto.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    DWORD returned = 0;
    WSAIoctl(s, SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned, nullptr, nullptr);
}

class WinStreamSocket final : public IStreamSocket {
public:
    explicit WinStreamSocket(SOCKET socket)
        : socket_(socket), abortEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          sendEvent_(WSACreateEvent()), receiveEvent_(WSACreateEvent()) {
        BOOL on = TRUE;
        setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                   sizeof on);
    }

    ~WinStreamSocket() override {
        Close();
        if (abortEvent_) CloseHandle(abortEvent_);
        if (sendEvent_ != WSA_INVALID_EVENT) WSACloseEvent(sendEvent_);
        if (receiveEvent_ != WSA_INVALID_EVENT) WSACloseEvent(receiveEvent_);
    }

    long Send(std::span<const uint8_t> bytes) override {
        return Transfer(true, const_cast<uint8_t*>(bytes.data()), bytes.size());
    }

    long Receive(std::span<uint8_t> buffer) override {
        return Transfer(false, buffer.data(), buffer.size());
    }

    void SetReceiveTimeout(uint32_t milliseconds) override { receiveTimeout_ = milliseconds; }
    void SetSendTimeout(uint32_t milliseconds) override { sendTimeout_ = milliseconds; }

    void Abort() override {
        std::shared_lock<SlimSharedMutex> use(use_);
        if (aborted_.exchange(true)) return;
        if (abortEvent_) SetEvent(abortEvent_);
        // The peer sees the end of the stream now, not only at Close.
        if (socket_ != INVALID_SOCKET) shutdown(socket_, SD_BOTH);
    }

    void Close() override {
        Abort();
        std::unique_lock<SlimSharedMutex> exclusive(use_);
        if (socket_ != INVALID_SOCKET) {
            closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
        winsock_.Release();
    }

private:
    // Fails the call with the given socket error, as a failed send or recv leaves one.
    static long Fail(int error) {
        WSASetLastError(error);
        return -1;
    }

    long Transfer(bool send, uint8_t* data, size_t size) {
        std::shared_lock<SlimSharedMutex> use(use_);
        const WSAEVENT event = send ? sendEvent_ : receiveEvent_;
        if (aborted_ || socket_ == INVALID_SOCKET) return Fail(WSAECONNABORTED);
        if (!abortEvent_ || event == WSA_INVALID_EVENT) return Fail(WSA_NOT_ENOUGH_MEMORY);
        const uint32_t timeout = send ? sendTimeout_.load() : receiveTimeout_.load();
        WSAOVERLAPPED overlapped{};
        overlapped.hEvent = event;
        WSAResetEvent(event);
        WSABUF buffer{static_cast<ULONG>(std::min<size_t>(size, 0x40000000)),
                      reinterpret_cast<CHAR*>(data)};
        DWORD done = 0;
        DWORD flags = 0;
        const int rc = send ? WSASend(socket_, &buffer, 1, &done, 0, &overlapped, nullptr)
                            : WSARecv(socket_, &buffer, 1, &done, &flags, &overlapped, nullptr);
        if (rc != 0 && WSAGetLastError() != WSA_IO_PENDING) {
            return Fail(aborted_ ? WSAECONNABORTED : WSAGetLastError());
        }
        if (rc != 0) {
            const HANDLE waits[2] = {event, abortEvent_};
            const DWORD woke =
                WaitForMultipleObjects(2, waits, FALSE, timeout == 0 ? INFINITE : timeout);
            if (woke != WAIT_OBJECT_0) CancelIoEx(reinterpret_cast<HANDLE>(socket_), &overlapped);
            // The operation has to be over before overlapped and the buffer go away. When it
            // finished just as the time ran out, its result stands.
            if (!WSAGetOverlappedResult(socket_, &overlapped, &done, TRUE, &flags)) {
                return aborted_ ? Fail(WSAECONNABORTED)
                                : Fail(woke == WAIT_TIMEOUT ? WSAETIMEDOUT : WSAGetLastError());
            }
        }
        // Abort's shutdown can end a receive as if the peer had closed; tell the two apart.
        if (aborted_) return Fail(WSAECONNABORTED);
        return static_cast<long>(done);
    }

    WinsockUse winsock_;  // first, so that it ends last
    SlimSharedMutex use_; // shared by every call on the socket, exclusive for closing it
    SOCKET socket_;
    std::atomic<bool> aborted_{false};
    std::atomic<uint32_t> receiveTimeout_{0};
    std::atomic<uint32_t> sendTimeout_{0};
    HANDLE abortEvent_;
    WSAEVENT sendEvent_;
    WSAEVENT receiveEvent_;
};

class WinListeningSocket final : public IListeningSocket {
public:
    WinListeningSocket(std::unique_ptr<WinsockUse> winsock, SOCKET socket, uint16_t port)
        : winsock_(std::move(winsock)), socket_(socket), port_(port),
          acceptEvent_(WSACreateEvent()), abortEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        // Accept waits for a connection or the abort instead of blocking in accept(), so that
        // Abort never has to close the socket under another thread's call.
        ready_ = acceptEvent_ != WSA_INVALID_EVENT && abortEvent_ != nullptr &&
                 WSAEventSelect(socket_, acceptEvent_, FD_ACCEPT) == 0;
        if (!ready_) setupError_ = static_cast<uint32_t>(WSAGetLastError());
    }

    ~WinListeningSocket() override {
        Abort();
        closesocket(socket_);
        if (acceptEvent_ != WSA_INVALID_EVENT) WSACloseEvent(acceptEvent_);
        if (abortEvent_) CloseHandle(abortEvent_);
    }

    // Windows re-arms FD_ACCEPT with every accept call, whether it takes a connection or not.
    // Wine re-arms it only when one is taken, and may signal a connection that an accept already
    // took; the accept that follows such a wake-up finds nothing, and the next connection is then
    // never signalled. So after a wake-up that found nothing, the wait is bounded until an accept
    // takes a connection again. The event is reset only after a wake-up, never before an accept,
    // so that no such signal is lost unseen.
    AcceptResult Accept() override {
        if (!ready_) {
            return {kInvalidSocketHandle, setupError_ != 0 ? setupError_ : uint32_t{WSAENOTSOCK}};
        }
        bool eventArmed = true;
        for (;;) {
            if (aborted_) return {kInvalidSocketHandle, WSAEINTR};
            sockaddr_storage peer{};
            int peer_size = sizeof peer;
            const SOCKET accepted = accept(socket_, reinterpret_cast<sockaddr*>(&peer), &peer_size);
            if (accepted != INVALID_SOCKET) return {TakeOver(accepted), 0, PeerIPv4(peer)};
            const int error = WSAGetLastError();
            if (error != WSAEWOULDBLOCK)
                return {kInvalidSocketHandle, static_cast<uint32_t>(error)};
            const HANDLE waits[2] = {acceptEvent_, abortEvent_};
            const DWORD woke =
                WaitForMultipleObjects(2, waits, FALSE, eventArmed ? INFINITE : kUnarmedPollMs);
            if (woke == WAIT_TIMEOUT) continue;
            if (woke != WAIT_OBJECT_0) {
                const uint32_t error = aborted_ ? WSAEINTR : static_cast<uint32_t>(GetLastError());
                return {kInvalidSocketHandle, error};
            }
            WSAResetEvent(acceptEvent_);
            eventArmed = false; // until the accept it woke for takes a connection
        }
    }

    void Abort() override {
        if (aborted_.exchange(true)) return;
        if (abortEvent_) SetEvent(abortEvent_);
    }

    void CloseAccepted(SocketHandle socket) override {
        if (socket != kInvalidSocketHandle) closesocket(static_cast<SOCKET>(socket));
    }

    uint16_t Port() const override { return port_; }

private:
    // An accepted socket inherits the listener's event selection and with it non-blocking mode;
    // its users expect a plain blocking socket.
    static SocketHandle TakeOver(SOCKET accepted) {
        WSAEventSelect(accepted, nullptr, 0);
        u_long nonBlocking = 0;
        ioctlsocket(accepted, FIONBIO, &nonBlocking);
        return static_cast<SocketHandle>(accepted);
    }

    static constexpr DWORD kUnarmedPollMs = 100;

    std::unique_ptr<WinsockUse> winsock_; // first, so that it ends after the socket is closed
    const SOCKET socket_;
    const uint16_t port_;
    const WSAEVENT acceptEvent_;
    const HANDLE abortEvent_;
    bool ready_ = false;
    uint32_t setupError_ = 0;
    std::atomic<bool> aborted_{false};
};

} // namespace

SocketFailure LastSocketFailure() {
    switch (WSAGetLastError()) {
    case WSAETIMEDOUT:
        return SocketFailure::TimedOut;
    case WSAECONNABORTED:
        return SocketFailure::Aborted;
    case WSAECONNRESET:
        return SocketFailure::Reset;
    default:
        return SocketFailure::Other;
    }
}

std::unique_ptr<IStreamSocket> AdoptConnectedSocket(SocketHandle socket) {
    return std::make_unique<WinStreamSocket>(static_cast<SOCKET>(socket));
}

std::unique_ptr<IStreamSocket> ConnectToLoopback(uint16_t port) {
    WinsockUse winsock; // keeps Winsock up while the socket is made; the socket takes its own
    if (!winsock.Started()) return nullptr;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return nullptr;
    AskForNoSynRetransmissions(s);
    const sockaddr_in address = LoopbackAddress(port);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        closesocket(s);
        return nullptr;
    }
    return AdoptConnectedSocket(static_cast<SocketHandle>(s));
}

ListenResult Listen(ListenAddress where, uint16_t port, int backlog) {
    ListenResult result;
    auto winsock = std::make_unique<WinsockUse>();
    if (!winsock->Started()) {
        result.failedStep = ListenStep::Startup;
        result.error = winsock->Error();
        return result;
    }
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        result.failedStep = ListenStep::Socket;
        result.error = static_cast<uint32_t>(WSAGetLastError());
        return result;
    }
    // Exclusive use rather than address reuse: with reuse, another process could bind the same
    // port and take the connections meant for this listener.
    BOOL on = TRUE;
    sockaddr_in address = LoopbackAddress(port);
    if (where == ListenAddress::Any) address.sin_addr.s_addr = htonl(INADDR_ANY);
    int length = sizeof address;
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(s, backlog) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        result.failedStep = ListenStep::BindListen;
        result.error = static_cast<uint32_t>(WSAGetLastError());
        closesocket(s);
        return result;
    }
    result.socket =
        std::make_unique<WinListeningSocket>(std::move(winsock), s, ntohs(address.sin_port));
    return result;
}

} // namespace quillspring
