// A fake Apple Mobile Device Service on 127.0.0.1 for the Windows tests: it reads usbmux packets,
// answers ListDevices with its attached devices (USB and Network entries, flat or nested layout)
// and Connect with the service's result numbers; after a Connect answered 0 it forwards the
// connection's bytes both ways to the test's device app on a loopback port, until either side
// closes or the device is detached. It can also answer wrong: a scripted list payload, raw reply
// bytes, a fixed Connect number, closing early or never answering.
//
// Each accepted connection has its own thread; every loop polls with a short select time-out, so
// Detach and Stop take effect within a few tens of milliseconds. Stop joins everything; the
// service can then Start again on the same port.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/usbmux/testing/usbmux_replies.h"

namespace quillspring::testing {

class FakeUsbmuxService {
public:
    struct Device {
        int32_t deviceId = 0;
        std::string serialNumber;
        std::string connectionType = "USB";
        // Device port -> loopback port of the test's app listening for it.
        std::map<uint16_t, uint16_t> appPorts;
    };

    enum class Fault {
        None,
        CloseBeforeReply,  // reads the request, then hangs up
        CloseInsideHeader, // sends half a reply header, then hangs up
        NeverAnswer,       // reads requests and says nothing
    };

    struct Request {
        uint32_t tag = 0;
        std::string messageType;
        std::string deviceId;   // as written, empty when absent
        std::string portNumber; // as written (byte-swapped), empty when absent
    };

    FakeUsbmuxService() = default;
    ~FakeUsbmuxService();
    FakeUsbmuxService(const FakeUsbmuxService&) = delete;
    FakeUsbmuxService& operator=(const FakeUsbmuxService&) = delete;

    // Listens on 127.0.0.1:port (0: any free port). Winsock must be started.
    [[nodiscard]] bool Start(uint16_t port = 0);
    // Closes the listener and every connection (tunnels included) and joins their threads.
    void Stop();
    uint16_t port() const { return port_; }

    void Attach(Device device);
    // The device leaves the list and its tunnels are cut.
    void Detach(int32_t deviceId);
    void SetLayout(DeviceListLayout layout);
    // Replaces the generated ListDevices payload.
    void SetListPayload(std::optional<std::string> payload);
    // Every request is answered with exactly these bytes, header included.
    void SetRawReply(std::optional<std::vector<uint8_t>> bytes);
    // Every Connect is answered with this number and never tunnelled.
    void SetConnectNumber(std::optional<int> number);
    void SetFault(Fault fault);

    std::vector<Request> Requests() const;
    int OpenTunnels() const;

private:
    struct Attached {
        Device device;
        uint64_t epoch = 0;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void AcceptLoop();
    void ServeConnection(SOCKET client);
    // False when the connection is over.
    bool Answer(SOCKET client, uint32_t tag, std::string_view payload);
    bool AnswerConnect(SOCKET client, uint32_t tag, const Request& request);
    void Tunnel(SOCKET client, SOCKET app, int32_t deviceId, uint64_t epoch);
    bool StillAttached(int32_t deviceId, uint64_t epoch) const;

    mutable std::mutex mutex_;
    std::vector<Attached> devices_;
    uint64_t nextEpoch_ = 1;
    DeviceListLayout layout_ = DeviceListLayout::Nested;
    std::optional<std::string> listPayload_;
    std::optional<std::vector<uint8_t>> rawReply_;
    std::optional<int> connectNumber_;
    Fault fault_ = Fault::None;
    std::vector<Request> requests_;
    int openTunnels_ = 0;
    std::vector<Worker> workers_;

    std::atomic<bool> closing_{false};  // the listener
    std::atomic<bool> stopping_{false}; // every connection
    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::thread acceptThread_;
};

// 1 when the socket has bytes (or a connection, or its end) to read, 0 when nothing came within
// the time, -1 when waiting failed.
int WaitReadable(SOCKET s, long milliseconds);
// A loopback listener on the port, or on a free one when it is 0 (the port is set either way).
SOCKET ListenOnLoopback(uint16_t& port);
// A connected loopback socket, or INVALID_SOCKET.
SOCKET ConnectToLoopback(uint16_t port);
// A port on which nothing listens right now.
uint16_t UnusedLoopbackPort();

} // namespace quillspring::testing
