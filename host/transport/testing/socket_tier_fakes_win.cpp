/*
 * Test doubles on loopback TCP. A fake display driver accepts one connection at a time on its own
 * thread, sends an optional greeting and records what it receives. A test device connection sends
 * raw or sealed records and parses framed messages from what it reads. A test device app listens
 * for the host to dial it, and there are helpers for polling and for resetting a connection. State
 * shared with the driver's thread is kept under its mutex and condition variable.
 */
#include "host/transport/testing/socket_tier_fakes_win.h"

#include <algorithm>

namespace quillspring::testing {
namespace {

// Port 0 with listen_on_it binds a port chosen by the system; on any failure the socket is closed
// and INVALID_SOCKET is returned.
SOCKET Loopback(uint16_t port, bool listen_on_it) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const auto* a = reinterpret_cast<const sockaddr*>(&address);
    const bool ok = listen_on_it ? bind(s, a, sizeof address) == 0 && listen(s, 8) == 0
                                 : connect(s, a, sizeof address) == 0;
    if (!ok) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

uint16_t PortOf(SOCKET s) {
    sockaddr_in address{};
    int length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void SetReceiveTimeout(SOCKET s, std::chrono::milliseconds timeout) {
    const DWORD ms = static_cast<DWORD>(timeout.count());
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

} // namespace

// Polls every 5 ms and returns false once the deadline has passed with done still false.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

FakeDisplayDriver::FakeDisplayDriver(bool down) {
    listener_ = Loopback(0, true);
    port_ = PortOf(listener_);
    if (down) {
        // port_ keeps the number, so Up can bind the same port again; until then dials are
        // refused.
        closesocket(listener_); // the port refuses until Up
        listener_ = INVALID_SOCKET;
    } else {
        thread_ = std::thread([this] { Serve(); });
    }
}

FakeDisplayDriver::~FakeDisplayDriver() {
    // stopping_ is set first, so Serve's loop ends once the closed listener fails its accept and
    // the shut connection ends its recv.
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (listener_ != INVALID_SOCKET) closesocket(listener_);
        if (connection_ != INVALID_SOCKET) shutdown(connection_, SD_BOTH);
    }
    if (thread_.joinable()) thread_.join();
}

void FakeDisplayDriver::Up() {
    // Meant for a driver built down: thread_ must not already be running when it is assigned here.
    listener_ = Loopback(port_, true);
    thread_ = std::thread([this] { Serve(); });
}

void FakeDisplayDriver::SetGreeting(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    greeting_ = std::move(bytes);
}

// Sends to the current connection; returns false when there is none or when fewer bytes were sent.
bool FakeDisplayDriver::Send(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection_ == INVALID_SOCKET) return false;
    return send(connection_, reinterpret_cast<const char*>(bytes.data()),
                static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
}

void FakeDisplayDriver::Serve() {
    while (!stopping_) {
        // One connection at a time; a failed accept, such as after the listener closes, ends the
        // thread.
        const SOCKET s = accept(listener_, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        // Counts every connection over the driver's life.
        ++accepted_;
        std::vector<uint8_t> greeting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Each new connection clears received_ and closed_, so the waits see only this
            // connection.
            connection_ = s;
            received_.clear();
            closed_ = false;
            // The greeting is copied under the lock and sent outside it.
            greeting = greeting_;
        }
        if (!greeting.empty()) {
            send(s, reinterpret_cast<const char*>(greeting.data()),
                 static_cast<int>(greeting.size()), 0);
        }
        char buffer[65536];
        for (;;) {
            const int got = recv(s, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            received_.insert(received_.end(), buffer, buffer + got);
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        closesocket(s); // the real driver closes when its peer does
        connection_ = INVALID_SOCKET;
        closed_ = true;
        changed_.notify_all();
    }
}

std::vector<uint8_t> FakeDisplayDriver::WaitForReceived(size_t n,
                                                        std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns whatever has arrived once the time-out passes, possibly fewer than n bytes, so
    // callers check the size.
    changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
    return received_;
}

bool FakeDisplayDriver::WaitForClosed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

TestDeviceConnection::TestDeviceConnection(uint16_t port, const WifiSessionKeys& keys)
    : encrypted_(keys.Encrypted()), sealer_(keys.c2h), opener_(keys.h2c) {
    socket_ = Loopback(port, false);
}

TestDeviceConnection::TestDeviceConnection(AcceptedSocket accepted, const WifiSessionKeys& keys)
    : socket_(accepted.socket), encrypted_(keys.Encrypted()), sealer_(keys.c2h), opener_(keys.h2c) {
}

TestDeviceConnection::~TestDeviceConnection() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
}

bool TestDeviceConnection::SendRaw(const std::vector<uint8_t>& bytes) {
    return send(socket_, reinterpret_cast<const char*>(bytes.data()),
                static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
}

bool TestDeviceConnection::Send(const std::vector<uint8_t>& plaintext) {
    if (!encrypted_) return SendRaw(plaintext);
    std::vector<uint8_t> record;
    return sealer_.Seal(plaintext, record) && SendRaw(record);
}

bool TestDeviceConnection::Fill(std::chrono::milliseconds timeout) {
    if (ended_ || broken_) return false;
    SetReceiveTimeout(socket_, timeout);
    char buffer[65536];
    const int got = recv(socket_, buffer, sizeof buffer, 0);
    if (got <= 0) {
        // A time-out is not an end; a zero read or any other failure ends the connection.
        ended_ = got == 0 || WSAGetLastError() != WSAETIMEDOUT;
        // Like the device app, close when the host does: under Wine the host's shutdown does not
        // wake its own blocked read, the peer's close does.
        if (ended_) {
            closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
        return false;
    }
    const std::span<const uint8_t> bytes(reinterpret_cast<uint8_t*>(buffer),
                                         static_cast<size_t>(got));
    if (!encrypted_) {
        plain_.insert(plain_.end(), bytes.begin(), bytes.end());
    } else if (!opener_.Feed(bytes, plain_)) {
        broken_ = true;
        return false;
    }
    return true;
}

std::optional<StreamMessage> TestDeviceConnection::Next(std::chrono::milliseconds timeout) {
    for (;;) {
        // A frame is one type byte, a 4-byte little-endian length, then the payload; 01 03 00 00
        // 00 aa bb cc gives type 1 with payload aa bb cc. The cast on the top byte keeps values of
        // 128 and up from shifting into an int's sign bit.
        if (plain_.size() >= 5) {
            const uint32_t length = plain_[1] | plain_[2] << 8 | plain_[3] << 16 |
                                    static_cast<uint32_t>(plain_[4]) << 24;
            if (plain_.size() >= 5 + size_t{length}) {
                StreamMessage message{plain_[0], {plain_.begin() + 5, plain_.begin() + 5 + length}};
                plain_.erase(plain_.begin(), plain_.begin() + 5 + length);
                return message;
            }
        }
        // Reads more only when no whole message is buffered; a failed Fill returns nullopt even
        // with a partial message left over.
        if (!Fill(timeout)) return std::nullopt;
    }
}

bool TestDeviceConnection::EndedCleanly(std::chrono::milliseconds timeout) {
    // Drains every message; a clean end means the peer closed, no record failed to open, and
    // neither plain_ nor the opener holds leftover bytes.
    while (Next(timeout)) {
    }
    return ended_ && !broken_ && plain_.empty() && opener_.pending() == 0;
}

void TestDeviceConnection::StopReading(int receive_buffer_bytes) {
    // Only shrinks SO_RCVBUF; once the test stops calling Next, the host's sends fill the small
    // buffer and then block.
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer_bytes),
               sizeof receive_buffer_bytes);
}

TestDeviceApp::TestDeviceApp() {
    listener_ = Loopback(0, true);
    port_ = PortOf(listener_);
}

TestDeviceApp::~TestDeviceApp() {
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
}

std::unique_ptr<TestDeviceConnection> TestDeviceApp::Accept(std::chrono::milliseconds timeout) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener_, &readable);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval wait{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
    // select waits up to the time-out, so Accept returns null instead of blocking when nobody
    // dials; Winsock ignores the first argument.
    if (select(0, &readable, nullptr, nullptr, &wait) != 1) return nullptr;
    const SOCKET s = accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) return nullptr;
    // Accepted connections use default-constructed WifiSessionKeys.
    return std::make_unique<TestDeviceConnection>(AcceptedSocket{s}, WifiSessionKeys{});
}

void ConnectAndReset(uint16_t port) {
    const SOCKET s = Loopback(port, false);
    if (s == INVALID_SOCKET) return;
    // Linger on with a zero time makes closesocket reset the connection instead of closing it
    // gracefully.
    const linger abortive{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
    closesocket(s);
}

} // namespace quillspring::testing
