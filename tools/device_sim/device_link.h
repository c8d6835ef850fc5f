// The device's end of one connection to the host's Wi-Fi listener, below the device stream: the
// pairing exchange or the pre-shared key of the pairing QR code, then sealed records both ways
// (or the clear, for a host without a key and for the display driver's own port).
//
// Open runs the pairing on the calling thread. Afterwards one thread receives while any thread
// sends: sends are serialised inside, so records leave in counter order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tools/device_sim/device_side.h"
#include "tools/device_sim/loopback_client.h"

namespace quillspring::device_sim {

using device_side::Bytes;
using device_side::Key32;

enum class LinkSecurity {
    Clear,        // stream bytes as they are
    PreSharedKey, // the key of the pairing QR code seals both directions
    Pairing,      // the pairing exchange; its root key seals both directions
};

struct PairingIdentity {
    Key32 identity_seed{};
    Key32 ephemeral_secret{};
    device_side::DeviceLabel label;
    bool accept_code = true; // the user's answer on the device when the code shows
};

struct LinkOptions {
    LinkSecurity security = LinkSecurity::Clear;
    Bytes pre_shared_key;
    PairingIdentity pairing;
    // Every write goes out in pieces cut at odd offsets, so that the host must put records (and
    // the pairing messages) together from several reads.
    bool split_writes = false;
};

struct PairingReport {
    bool refused = false; // the host sent PairNotice: an unknown device on a silent reconnect
    std::string code;     // the six digits both sides show
    std::string host_fingerprint;
};

class DeviceLink {
public:
    // The link over a connected socket. For Pairing, runs the exchange first and fails (with the
    // reason in error) when the host refuses it, breaks it or stays silent until the deadline.
    static std::unique_ptr<DeviceLink> Open(std::unique_ptr<LoopbackClient> socket,
                                            const LinkOptions& options, PairingReport& report,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::string& error);

    bool encrypted() const { return writer_.has_value(); }

    // Sends stream bytes, sealed as one record when encrypted. Any thread.
    [[nodiscard]] bool Send(std::span<const uint8_t> plaintext);
    // Sends bytes past the sealing, as they are. Any thread.
    [[nodiscard]] bool SendRaw(std::span<const uint8_t> bytes);
    // Seals the plaintext and sends the record with its tag broken; false in the clear.
    [[nodiscard]] bool SendDamagedRecord(std::span<const uint8_t> plaintext);

    enum class Received { Data, TimedOut, Closed, Failed, BadRecord };
    // One read: appends the plaintext of every record it completes (or the bytes themselves in
    // the clear). Data may add nothing when only part of a record came. One thread.
    Received Receive(Bytes& plaintext, std::chrono::milliseconds wait);
    // Whether the received bytes stop between records (always true in the clear).
    bool AtRecordBoundary() const { return !reader_ || reader_->pending() == 0; }
    uint64_t WireBytesReceived() const { return wire_received_; }

    // Ends both directions (the peer sees the close). Any thread.
    void Shutdown() { socket_->Shutdown(); }

private:
    DeviceLink(std::unique_ptr<LoopbackClient> socket, bool split_writes)
        : socket_(std::move(socket)), split_writes_(split_writes) {}
    void UseKeys(const device_side::SessionKeys& keys);
    [[nodiscard]] bool Write(std::span<const uint8_t> bytes);

    std::unique_ptr<LoopbackClient> socket_;
    const bool split_writes_;
    std::mutex send_mutex_;
    std::optional<device_side::RecordWriter> writer_; // guarded by send_mutex_
    std::optional<device_side::RecordReader> reader_;
    static constexpr size_t kReadSize = 256 * 1024;
    uint64_t wire_received_ = 0;
    Bytes buffer_; // bytes of the stream that came behind the pairing messages
    Bytes raw_;    // receive thread only: the bytes of one read
};

// Reads the pairing address that the host prints (and puts in its QR code): the port after
// "&p=" and the pre-shared key after "#k=" in base64url. Nothing when either is missing or
// malformed.
struct PairingAddress {
    uint16_t port = 0;
    Bytes pre_shared_key;
};
std::optional<PairingAddress> ParsePairingAddress(std::string_view url);

} // namespace quillspring::device_sim
