/*
 * Opens the device's side of a host connection and moves stream bytes over it. Open picks clear,
 * pre-shared key or the pairing exchange. Pairing writes the opening, reads one frame, checks it,
 * writes the confirmation and waits for the host's verdict, and the root key then seals both
 * directions. Bytes read past the pairing messages stay in buffer_, and the first Receive hands
 * them on before it reads the socket. Every send takes send_mutex_ and passes through Write, which
 * may cut the bytes into small pieces, while ParsePairingAddress pulls the port and the base64url
 * key out of the pairing address.
 */
#include "tools/device_sim/device_link.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>

namespace quillspring::device_sim {
namespace {

using namespace std::chrono_literals;

// These are the only two frame types the device tells apart after its opening; any other type
// fails Open as a malformed HostKeyx.
constexpr uint8_t kHostKeyx = 2;
constexpr uint8_t kPairNotice = 4;

// Reads the next pairing frame from the host, keeping what follows it in pending.
bool ReadPairingFrame(LoopbackClient& socket, Bytes& pending, uint8_t& type, Bytes& value,
                      std::chrono::steady_clock::time_point deadline, std::string& error) {
    std::array<uint8_t, 512> buffer{};
    // Parses before reading, so a frame already held in pending is returned without touching the
    // socket; each pass either returns or adds bytes and parses again.
    for (;;) {
        size_t used = 0;
        switch (device_side::ParseFrame(pending, &type, &value, &used)) {
        case device_side::FrameParse::Complete:
            // Only the frame's own bytes are dropped; anything after it stays in pending (Open
            // passes buffer_) for AwaitHostVerdict and the first Receive.
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
            return true;
        case device_side::FrameParse::Invalid:
            error = "the host's pairing message has a length outside 1..128";
            return false;
        case device_side::FrameParse::NeedMore:
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            error = "the host did not answer the pairing in time";
            return false;
        }
        // Waits at most 250 ms per read, so a timed-out read loops back to the deadline check;
        // with 900 ms left, reads wait 250, 250, 250 and then about 150.
        const long got = socket.Receive(buffer, std::min<std::chrono::milliseconds>(left, 250ms));
        if (got == LoopbackClient::kTimedOut) continue;
        if (got <= 0) {
            error = "the host closed the connection during the pairing";
            return false;
        }
        pending.insert(pending.end(), buffer.begin(), buffer.begin() + got);
    }
}

// After its confirmation the app says nothing until the host speaks: the host's first record is
// the owner's yes, a close is a no. (A byte sent meanwhile would look like a hang-up to the host's
// prompt.) What came is kept in pending for the stream.
bool AwaitHostVerdict(LoopbackClient& socket, Bytes& pending,
                      std::chrono::steady_clock::time_point deadline, std::string& error) {
    std::array<uint8_t, 512> buffer{};
    // Returns at once when bytes behind the HostKeyx frame already sit in pending; any byte at all
    // counts as the verdict, and nothing here parses it.
    while (pending.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            error = "the host gave no verdict on the pairing in time";
            return false;
        }
        const long got = socket.Receive(buffer, std::min<std::chrono::milliseconds>(left, 250ms));
        if (got == LoopbackClient::kTimedOut) continue;
        if (got <= 0) {
            error = "the host closed the connection after the confirmation: not allowed";
            return false;
        }
        pending.insert(pending.end(), buffer.begin(), buffer.begin() + got);
    }
    return true;
}

// Decodes unpadded base64url, six bits per character, pushing a byte whenever eight are held. For
// "AQ": A gives 0 with 6 bits held, Q makes bits 16 with 12 held, the byte 16 >> 4 = 1 leaves 4
// bits, and those (16 & 15 = 0) are zero, so the result is {1}. Any character outside the
// alphabet, padding '=' included, gives nothing.
std::optional<Bytes> Base64UrlDecode(std::string_view text) {
    Bytes out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        if (c >= '0' && c <= '9') v = c - '0' + 52;
        if (c == '-') v = 62;
        if (c == '_') v = 63;
        if (v < 0) return std::nullopt;
        // Older bits shift out of the top of the 32-bit value; only the lowest count bits are used
        // afterwards.
        bits = bits << 6 | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<uint8_t>(bits >> count));
        }
    }
    // A last group of one character, or unused bits that are not zero, is not base64url.
    if (count >= 6 || (bits & ((1u << count) - 1)) != 0) return std::nullopt;
    return out;
}

} // namespace

std::unique_ptr<DeviceLink> DeviceLink::Open(std::unique_ptr<LoopbackClient> socket,
                                             const LinkOptions& options, PairingReport& report,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::string& error) {
    // The link exists before any I/O so that the pairing can go through Write, with its split
    // writes, and leave its leftover bytes in buffer_.
    std::unique_ptr<DeviceLink> link(new DeviceLink(std::move(socket), options.split_writes));
    // Clear and pre-shared key return without any I/O, so the deadline is not used for them.
    switch (options.security) {
    case LinkSecurity::Clear:
        return link;
    case LinkSecurity::PreSharedKey:
        link->UseKeys(device_side::KeysFromPsk(options.pre_shared_key));
        return link;
    case LinkSecurity::Pairing:
        break;
    }
    const PairingIdentity& identity = options.pairing;
    device_side::ClientPairing pairing(identity.identity_seed, identity.ephemeral_secret);
    if (!link->Write(pairing.Opening(device_side::BuildLabel(identity.label)))) {
        error = "the host closed the connection before the pairing";
        return nullptr;
    }
    uint8_t type = 0;
    Bytes value;
    if (!ReadPairingFrame(*link->socket_, link->buffer_, type, value, deadline, error)) {
        return nullptr;
    }
    // PairNotice sets refused, so the caller can tell a refusal from a broken exchange.
    if (type == kPairNotice) {
        report.refused = true;
        error = "the host refused this device (PairNotice): it must pair with a prompt first";
        return nullptr;
    }
    if (type != kHostKeyx || !pairing.AcceptHostKeyx(value)) {
        error = "the host's HostKeyx is malformed or its signature does not verify";
        return nullptr;
    }
    // The code and fingerprint are reported before the confirmation goes out, so they are there
    // even when the code is declined or the host says no.
    report.code = pairing.code();
    report.host_fingerprint = pairing.host_fingerprint();
    // The confirmation is written whether the answer is yes or no, so a decline reaches the host
    // before the link gives up.
    if (!link->Write(pairing.Confirm(identity.accept_code))) {
        error = "the host closed the connection before the confirmation";
        return nullptr;
    }
    if (!identity.accept_code) {
        error = "the code was declined on the device";
        return nullptr;
    }
    if (!AwaitHostVerdict(*link->socket_, link->buffer_, deadline, error)) return nullptr;
    // Session keys come from the root key only after the verdict; buffer_ already holds the host's
    // first record, which the new reader will open.
    link->UseKeys(device_side::KeysFromRootKey(pairing.root_key()));
    return link;
}

void DeviceLink::UseKeys(const device_side::SessionKeys& keys) {
    // c2h seals what the device sends and h2c opens what the host sends; the host must derive the
    // same pair.
    writer_.emplace(keys.c2h);
    reader_.emplace(keys.h2c);
}

bool DeviceLink::Send(std::span<const uint8_t> plaintext) {
    // The lock keeps each seal and its write together, so records reach the socket in the writer's
    // counter order even from several threads.
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (!writer_) return Write(plaintext);
    return Write(writer_->Seal(Bytes(plaintext.begin(), plaintext.end())));
}

bool DeviceLink::SendRaw(std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    return Write(bytes);
}

bool DeviceLink::SendDamagedRecord(std::span<const uint8_t> plaintext) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (!writer_) return false;
    Bytes record = writer_->Seal(Bytes(plaintext.begin(), plaintext.end()));
    // Flips the lowest bit of the sealed record's last byte after sealing, so the length still
    // fits but the record cannot open.
    record.back() ^= 0x01;
    return Write(record);
}

bool DeviceLink::Write(std::span<const uint8_t> bytes) {
    if (!split_writes_) return socket_->SendAll(bytes);
    // Pieces of 1, 2, 3, 5, 7, 11 and 13 bytes over and over, each a segment of its own.
    static constexpr size_t kPieces[] = {1, 2, 3, 5, 7, 11, 13};
    // Ten bytes go out as 1, 2, 3 and then 4 (the fourth piece is min(4, 5)); the 1 ms pause keeps
    // the pieces from merging.
    for (size_t i = 0; !bytes.empty(); ++i) {
        const size_t n = std::min(bytes.size(), kPieces[i % std::size(kPieces)]);
        if (!socket_->SendAll(bytes.first(n))) return false;
        bytes = bytes.subspan(n);
        if (!bytes.empty()) std::this_thread::sleep_for(1ms);
    }
    return true;
}

DeviceLink::Received DeviceLink::Receive(Bytes& plaintext, std::chrono::milliseconds wait) {
    // What came behind the pairing messages goes first.
    raw_.swap(buffer_);
    buffer_.clear();
    if (raw_.empty()) {
        // Reads at most kReadSize bytes; the resize afterwards trims raw_ to what came, or to
        // empty on failure, before the result is chosen.
        raw_.resize(kReadSize);
        const long got = socket_->Receive(raw_, wait);
        raw_.resize(got > 0 ? static_cast<size_t>(got) : 0);
        if (got == LoopbackClient::kTimedOut) return Received::TimedOut;
        if (got == 0) return Received::Closed;
        if (got < 0) return Received::Failed;
    }
    // Counts pairing leftovers and fresh reads alike, as wire bytes before any opening.
    wire_received_ += raw_.size();
    if (!reader_) {
        plaintext.insert(plaintext.end(), raw_.begin(), raw_.end());
        return Received::Data;
    }
    return reader_->Feed(raw_, plaintext) ? Received::Data : Received::BadRecord;
}

std::optional<PairingAddress> ParsePairingAddress(std::string_view url) {
    // The key is everything after "#k=" to the end, so any text behind it fails the decode.
    const size_t port_at = url.find("&p=");
    const size_t key_at = url.find("#k=");
    if (port_at == std::string_view::npos || key_at == std::string_view::npos) return std::nullopt;
    PairingAddress address;
    const char* first = url.data() + port_at + 3;
    const char* last = url.data() + url.size();
    // from_chars stops at the first non-digit, such as the '#' before the key; 70000 does not fit
    // the uint16_t port and gives result_out_of_range.
    const auto [end, ec] = std::from_chars(first, last, address.port);
    if (ec != std::errc() || end == first || address.port == 0) return std::nullopt;
    std::optional<Bytes> key = Base64UrlDecode(url.substr(key_at + 3));
    // 32 bytes is 43 characters of unpadded base64url.
    if (!key || key->size() != 32) return std::nullopt;
    address.pre_shared_key = std::move(*key);
    return address;
}

} // namespace quillspring::device_sim
