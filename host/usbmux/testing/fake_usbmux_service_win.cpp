/*
 * Provides a fake usbmux service on loopback for tests. An accept thread takes connections and
 * starts a worker thread for each client; the worker splits the byte stream into length-prefixed
 * packets and answers each from shared state guarded by mutex_. Tests set that state (attached
 * devices, list layout or payload, raw or fixed replies, faults) and read back the recorded
 * requests and the count of open tunnels. A successful Connect turns the client's connection into
 * a byte pump to a loopback app port until the device goes away. Stop, also run by the destructor,
 * ends the accept thread first and the workers after it.
 */
#include "host/usbmux/testing/fake_usbmux_service_win.h"

#include <winsock2.h>

#include <ws2tcpip.h>

#include <algorithm>
#include <cstdlib>

namespace quillspring::testing {
namespace {

// Each wait polls in slices of this length, so closing_ and stopping_ are noticed within about 20
// ms.
constexpr long kPollMs = 20;
// The header carries the packet's total length, header included, at offset 0 and the tag at offset
// 12, both little-endian.
constexpr size_t kHeaderSize = 16;
// A packet that claims more than 8 MiB, or less than a header, ends the connection.
constexpr uint32_t kMaxPacket = 0x800000;

bool SendAll(SOCKET s, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // Each send is capped at 1 MiB so its length fits an int.
        const int sent = send(s, p, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

bool SendAll(SOCKET s, const std::vector<uint8_t>& bytes) {
    return SendAll(s, bytes.data(), bytes.size());
}

// Little-endian: bytes 10 00 00 00 give 16.
uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The text of the first `element` behind the key element of `key`; empty when there is none.
std::string KeyedValue(std::string_view text, std::string_view key, std::string_view element) {
    // For example, "<key>DeviceID</key><integer>7</integer>" with key DeviceID and element integer
    // gives "7"; only the first occurrence of the key is used.
    const std::string keyElement = "<key>" + std::string(key) + "</key>";
    const std::string open = "<" + std::string(element) + ">";
    const std::string close = "</" + std::string(element) + ">";
    const size_t at = text.find(keyElement);
    if (at == std::string_view::npos) return {};
    const size_t start = text.find(open, at + keyElement.size());
    if (start == std::string_view::npos) return {};
    const size_t end = text.find(close, start + open.size());
    if (end == std::string_view::npos) return {};
    return std::string(text.substr(start + open.size(), end - start - open.size()));
}

} // namespace

int WaitReadable(SOCKET s, long milliseconds) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    // The microseconds field carries the whole wait, and Winsock ignores select's first argument.
    timeval timeout{0, milliseconds * 1000};
    const int r = select(0, &readable, nullptr, nullptr, &timeout);
    // 1 also covers a peer that closed, since recv then returns 0.
    return r == SOCKET_ERROR ? -1 : (r > 0 ? 1 : 0);
}

// Port 0 asks for any free port; the port actually bound is written back through port.
SOCKET ListenOnLoopback(uint16_t& port) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    // Lets a stopped service come back on its port while old connections linger.
    const BOOL reuse = TRUE;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(s, SOMAXCONN) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    // Comes from getsockname, so it is the real port even when 0 was asked for.
    port = ntohs(address.sin_port);
    return s;
}

SOCKET ConnectToLoopback(uint16_t port) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Gives a port that was free a moment ago, or 0 when no socket could be bound; it can be taken
// again before use.
uint16_t UnusedLoopbackPort() {
    uint16_t port = 0;
    const SOCKET s = ListenOnLoopback(port);
    if (s != INVALID_SOCKET) closesocket(s);
    return port;
}

FakeUsbmuxService::~FakeUsbmuxService() {
    Stop();
}

bool FakeUsbmuxService::Start(uint16_t port) {
    // A second Start while running fails and changes nothing.
    if (acceptThread_.joinable()) return false;
    listener_ = ListenOnLoopback(port);
    if (listener_ == INVALID_SOCKET) return false;
    port_ = port;
    // Both flags are reset so a stopped service can start again.
    closing_ = false;
    stopping_ = false;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void FakeUsbmuxService::Stop() {
    if (!acceptThread_.joinable()) return;
    // The port refuses before the tunnels are cut, as when the service's process ends: a client
    // that sees its tunnel close and dials again is refused, not left waiting on a dead listener.
    closing_ = true;
    // Joining here closes the listener before the workers see stopping_, so new dials are refused
    // while tunnels still run.
    acceptThread_.join();
    stopping_ = true;
    std::vector<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Workers are moved out under the lock and joined after it, because each worker takes
        // mutex_ while answering and would block on a held lock.
        workers.swap(workers_);
    }
    for (Worker& w : workers) w.thread.join();
}

void FakeUsbmuxService::Attach(Device device) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every attach gets a fresh epoch, so detaching and reattaching the same id still ends tunnels
    // opened under the old attachment.
    devices_.push_back({std::move(device), nextEpoch_++});
}

void FakeUsbmuxService::Detach(int32_t deviceId) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removes every entry with that id.
    std::erase_if(devices_, [&](const Attached& a) { return a.device.deviceId == deviceId; });
}

void FakeUsbmuxService::SetLayout(DeviceListLayout layout) {
    std::lock_guard<std::mutex> lock(mutex_);
    layout_ = layout;
}

// A set payload is sent for ListDevices in place of the list built from the devices.
void FakeUsbmuxService::SetListPayload(std::optional<std::string> payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    listPayload_ = std::move(payload);
}

// A set reply is sent verbatim for every request unless a fault applies.
void FakeUsbmuxService::SetRawReply(std::optional<std::vector<uint8_t>> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    rawReply_ = std::move(bytes);
}

// A set number answers every Connect without touching any app port.
void FakeUsbmuxService::SetConnectNumber(std::optional<int> number) {
    std::lock_guard<std::mutex> lock(mutex_);
    connectNumber_ = number;
}

void FakeUsbmuxService::SetFault(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    fault_ = fault;
}

std::vector<FakeUsbmuxService::Request> FakeUsbmuxService::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int FakeUsbmuxService::OpenTunnels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openTunnels_;
}

void FakeUsbmuxService::AcceptLoop() {
    while (!closing_) {
        const int ready = WaitReadable(listener_, kPollMs);
        if (ready < 0) break;
        if (ready == 0) continue;
        const SOCKET client = accept(listener_, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        // Shared by the worker, which sets it when it has served, and by this loop, which reads it
        // to reap.
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard<std::mutex> lock(mutex_);
        for (Worker& w : workers_) {
            // Joins only workers that have finished serving, so this join under the lock never
            // waits on a worker that still needs mutex_.
            if (*w.done && w.thread.joinable()) w.thread.join();
        }
        // Drops the workers just joined.
        std::erase_if(workers_, [](const Worker& w) { return !w.thread.joinable(); });
        workers_.push_back({std::thread([this, client, done] {
                                ServeConnection(client);
                                *done = true;
                            }),
                            done});
    }
    closesocket(listener_);
    listener_ = INVALID_SOCKET;
}

void FakeUsbmuxService::ServeConnection(SOCKET client) {
    std::vector<uint8_t> buffer;
    bool open = true;
    // Checks stopping_ at every poll, so an idle client cannot hold up Stop.
    while (open && !stopping_) {
        const int ready = WaitReadable(client, kPollMs);
        if (ready < 0) break;
        if (ready == 0) continue;
        char chunk[4096];
        const int got = recv(client, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        buffer.insert(buffer.end(), chunk, chunk + got);
        while (open && buffer.size() >= kHeaderSize) {
            const uint32_t total = LoadLe32(buffer.data());
            if (total < kHeaderSize || total > kMaxPacket) {
                open = false;
                break;
            }
            // An incomplete packet waits for more bytes.
            if (buffer.size() < total) break;
            const uint32_t tag = LoadLe32(buffer.data() + 12);
            const std::string payload(buffer.begin() + kHeaderSize, buffer.begin() + total);
            // Bytes of a following packet stay in the buffer for the next round.
            buffer.erase(buffer.begin(), buffer.begin() + total);
            // false from Answer ends the loop and closes the client.
            open = Answer(client, tag, payload);
        }
    }
    closesocket(client);
}

bool FakeUsbmuxService::Answer(SOCKET client, uint32_t tag, std::string_view payload) {
    // Each field is empty when its key is absent from the payload.
    Request request{tag, KeyedValue(payload, "MessageType", "string"),
                    KeyedValue(payload, "DeviceID", "integer"),
                    KeyedValue(payload, "PortNumber", "integer")};
    Fault fault;
    std::optional<std::vector<uint8_t>> raw;
    std::string listPayload;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        fault = fault_;
        raw = rawReply_;
        if (listPayload_) {
            listPayload = *listPayload_;
        } else {
            std::vector<ListedDevice> listed;
            for (const Attached& a : devices_) {
                listed.push_back(
                    {a.device.deviceId, a.device.serialNumber, a.device.connectionType});
            }
            listPayload = DeviceListPlist(listed, layout_);
        }
    }
    switch (fault) {
    case Fault::None:
        break;
    case Fault::CloseBeforeReply:
        return false;
    // Sends the first 8 bytes of a 16-byte header announcing 116 bytes, then closes.
    case Fault::CloseInsideHeader: {
        const std::vector<uint8_t> header = ReplyHeader(kHeaderSize + 100, tag);
        SendAll(client, header.data(), header.size() / 2);
        return false;
    }
    case Fault::NeverAnswer:
        // The request is recorded, nothing is sent, and the connection stays open.
        return true;
    }
    // A raw reply goes out whatever the message type.
    if (raw) return SendAll(client, *raw);
    if (request.messageType == "ListDevices") {
        return SendAll(client, ReplyPacket(listPayload, tag));
    }
    if (request.messageType == "Connect") return AnswerConnect(client, tag, request);
    // Every other message type gets result 1.
    return SendAll(client, ReplyPacket(ConnectResultPlist(1), tag));
}

bool FakeUsbmuxService::AnswerConnect(SOCKET client, uint32_t tag, const Request& request) {
    // strtol gives 0 for an empty field.
    const long id = std::strtol(request.deviceId.c_str(), nullptr, 10);
    const long swapped = std::strtol(request.portNumber.c_str(), nullptr, 10);
    // The field holds the port with its bytes swapped: 0x3412 gives port 0x1234.
    const auto port = static_cast<uint16_t>(((swapped & 0xff) << 8) | ((swapped >> 8) & 0xff));
    // Stays 2 when no attached device has the id; becomes 3 when the device lacks the port and 0
    // when it has it; a later entry with the same id overrides an earlier one.
    int number = 2;
    uint16_t appPort = 0;
    uint64_t epoch = 0;
    std::optional<int> fixed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fixed = connectNumber_;
        for (const Attached& a : devices_) {
            if (a.device.deviceId != id) continue;
            const auto found = a.device.appPorts.find(port);
            number = found == a.device.appPorts.end() ? 3 : 0;
            if (found != a.device.appPorts.end()) appPort = found->second;
            epoch = a.epoch;
        }
    }
    if (fixed) return SendAll(client, ReplyPacket(ConnectResultPlist(*fixed), tag));
    SOCKET app = INVALID_SOCKET;
    if (number == 0) {
        app = ConnectToLoopback(appPort);
        // An app port that refuses turns a success into 3.
        if (app == INVALID_SOCKET) number = 3;
    }
    if (!SendAll(client, ReplyPacket(ConnectResultPlist(number), tag)) || number != 0) {
        if (app != INVALID_SOCKET) closesocket(app);
        // A refusal keeps the connection for more requests; a failed send of a success closes it.
        return number != 0;
    }
    // After the tunnel ends the connection closes, since it carried the tunnel and takes no
    // further requests.
    Tunnel(client, app, static_cast<int32_t>(id), epoch);
    closesocket(app);
    return false;
}

bool FakeUsbmuxService::StillAttached(int32_t deviceId, uint64_t epoch) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(devices_.begin(), devices_.end(), [&](const Attached& a) {
        return a.device.deviceId == deviceId && a.epoch == epoch;
    });
}

// Counts itself in openTunnels_ while running and copies bytes both ways, in reads of up to 64
// KiB, until Stop, a detach or reattach of the device, a select error, or either side closing.
void FakeUsbmuxService::Tunnel(SOCKET client, SOCKET app, int32_t deviceId, uint64_t epoch) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++openTunnels_;
    }
    std::vector<char> chunk(64 * 1024);
    while (!stopping_ && StillAttached(deviceId, epoch)) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(client, &readable);
        FD_SET(app, &readable);
        timeval timeout{0, kPollMs * 1000};
        const int ready = select(0, &readable, nullptr, nullptr, &timeout);
        if (ready == SOCKET_ERROR) break;
        bool open = true;
        // Each readable direction is served once per wake-up; once one fails, the other is skipped
        // and the tunnel ends.
        for (const auto& [from, to] : {std::pair{client, app}, std::pair{app, client}}) {
            if (!open || !FD_ISSET(from, &readable)) continue;
            const int got = recv(from, chunk.data(), static_cast<int>(chunk.size()), 0);
            open = got > 0 && SendAll(to, chunk.data(), static_cast<size_t>(got));
        }
        if (!open) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --openTunnels_;
}

} // namespace quillspring::testing
