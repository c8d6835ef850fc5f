// Loopback stand-ins for the socket tiers' end-to-end tests: a display driver that sends what it
// is told and records what it gets (closing when its peer does), and a device that speaks sealed
// or clear records and reads the host's stream strictly, message by message; it either connects
// to the host (the LAN tier) or is the app listening behind a usbmux tunnel (the cable tier).
#pragma once

#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/stream_framing.h"
#include "host/power/testing/no_power_requests.h"
#include "host/transport/key_derivation.h"
#include "host/transport/record_layer.h"

namespace quillspring::testing {

// Polls until done; false when the time ran out first.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

inline uint8_t Type(StreamMessageType type) {
    return static_cast<uint8_t>(type);
}

class FakeDisplayDriver {
public:
    // Listening at once unless down; then Up() starts listening on the same port.
    explicit FakeDisplayDriver(bool down = false);
    ~FakeDisplayDriver();

    uint16_t port() const { return port_; }
    void Up();
    // Bytes sent to every connection right after it is accepted.
    void SetGreeting(std::vector<uint8_t> bytes);
    // Sends to the current connection.
    bool Send(const std::vector<uint8_t>& bytes);
    int accepted() const { return accepted_.load(); }
    // What the current (or last) connection received, once at least n bytes are in.
    std::vector<uint8_t> WaitForReceived(size_t n, std::chrono::milliseconds timeout);
    bool WaitForClosed(std::chrono::milliseconds timeout);

private:
    void Serve();

    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> greeting_;
    SOCKET connection_ = INVALID_SOCKET;
    std::vector<uint8_t> received_;
    bool closed_ = false;
};

struct StreamMessage {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
};

// A connection the test's device app accepted.
struct AcceptedSocket {
    SOCKET socket = INVALID_SOCKET;
};

class TestDeviceConnection {
public:
    // Connects to 127.0.0.1:port; with keys, records are sealed and opened. Closes its socket
    // when the host's stream ends.
    TestDeviceConnection(uint16_t port, const WifiSessionKeys& keys);
    // Takes the accepted socket over.
    TestDeviceConnection(AcceptedSocket accepted, const WifiSessionKeys& keys);
    ~TestDeviceConnection();
    TestDeviceConnection(const TestDeviceConnection&) = delete;
    TestDeviceConnection& operator=(const TestDeviceConnection&) = delete;

    bool connected() const { return socket_ != INVALID_SOCKET; }
    SOCKET socket() const { return socket_; }
    bool SendRaw(const std::vector<uint8_t>& bytes);
    bool Send(const std::vector<uint8_t>& plaintext); // one record, or the bytes in the clear
    // The next whole message of the host's stream; nullopt at the end of the stream, on a time-out
    // or when the stream breaks (a record that does not open).
    std::optional<StreamMessage> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads the rest of the stream; true when the host closed it with no partial message or
    // record left over.
    bool EndedCleanly(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void StopReading(int receive_buffer_bytes); // shrinks the receive window

private:
    bool Fill(std::chrono::milliseconds timeout);

    SOCKET socket_ = INVALID_SOCKET;
    bool encrypted_ = false;
    RecordSealer sealer_;
    RecordOpener opener_;
    std::vector<uint8_t> plain_;
    bool ended_ = false;
    bool broken_ = false;
};

// The device app's listener on a free loopback port, as the app on an iPhone or iPad listens on its
// port for the tunnel Apple Mobile Device Service opens to it.
class TestDeviceApp {
public:
    TestDeviceApp();
    ~TestDeviceApp();
    TestDeviceApp(const TestDeviceApp&) = delete;
    TestDeviceApp& operator=(const TestDeviceApp&) = delete;

    uint16_t port() const { return port_; }
    // The next tunnel, in the clear; null when none came within the time.
    std::unique_ptr<TestDeviceConnection>
    Accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
};

// Connects and resets at once (an abortive close), as a peer that gives up before it is accepted.
void ConnectAndReset(uint16_t port);

} // namespace quillspring::testing
