// The device app's side of Wi-Fi pairing and sealed records, written on OpenSSL and apart from
// the host's code, so that tests can pair the host with a peer that shares none of its crypto.
// Only the product's domain labels are shared. Each object is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillspring::device_side {

using Bytes = std::vector<uint8_t>;
using Key32 = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

Key32 X25519Public(const Key32& secret);
// False when OpenSSL refuses the peer key (a point of low order among others).
bool X25519Agree(const Key32& secret, const Key32& peer_public, Key32& shared);
Key32 Ed25519Public(const Key32& seed);
Signature Ed25519Sign(const Key32& seed, const Bytes& message);
bool Ed25519Verify(const Key32& public_key, const Bytes& message, const uint8_t* signature);
Key32 Sha256(const Bytes& data);
Bytes Hkdf(const Bytes& ikm, std::string_view salt, const Bytes& info, size_t length);

std::string Fingerprint(const Key32& public_key); // base64url of SHA-256[0..8)
std::string PairingCode(const Bytes& transcript); // six digits

struct DeviceLabel {
    bool silent = false;
    std::optional<std::array<uint8_t, 8>> device_id;
    uint8_t kind = 0;
    std::string name;
};
// Markers, then the name cut so that the label stays within 64 bytes, never inside a character.
Bytes BuildLabel(const DeviceLabel& label);

// One pairing frame: type, u16 LE length, value.
Bytes Frame(uint8_t type, const Bytes& value);

enum class FrameParse { Complete, NeedMore, Invalid };
// Parses the frame at the start of stream; on Complete, *used is its size.
FrameParse ParseFrame(const Bytes& stream, uint8_t* type, Bytes* value, size_t* used);

class ClientPairing {
public:
    ClientPairing(const Key32& identity_seed, const Key32& ephemeral_secret);

    // The prologue followed by the ClientKeyx frame, as the app sends them in one write.
    Bytes Opening(const Bytes& label) const;
    // Checks the value of HostKeyx (its signature over the transcript) and derives the root key
    // and the code. False when the value is not 128 bytes, the key agreement fails or the
    // signature is wrong.
    bool AcceptHostKeyx(const Bytes& value);
    // The ClientConfirm frame: accepted, or declined with 64 zero bytes.
    Bytes Confirm(bool accept) const;
    // ClientConfirm signed over another transcript (tests of replay).
    Bytes ConfirmOver(const Bytes& transcript) const;

    const Key32& identity_public() const { return identity_public_; }
    const Key32& ephemeral_public() const { return ephemeral_public_; }
    const Bytes& transcript() const { return transcript_; }
    const Bytes& root_key() const { return root_key_; }
    const std::string& code() const { return code_; }
    const std::string& host_fingerprint() const { return host_fingerprint_; }

private:
    Key32 identity_seed_;
    Key32 identity_public_;
    Key32 ephemeral_secret_;
    Key32 ephemeral_public_;
    Bytes transcript_;
    Bytes root_key_;
    std::string code_;
    std::string host_fingerprint_;
};

struct SessionKeys {
    Bytes c2h;
    Bytes h2c;
};
SessionKeys KeysFromRootKey(const Bytes& root_key);
SessionKeys KeysFromPsk(const Bytes& pre_shared_key);

// One direction of sealed records.
class RecordWriter {
public:
    explicit RecordWriter(Bytes key) : key_(std::move(key)) {}
    Bytes Seal(const Bytes& plaintext);

private:
    Bytes key_;
    uint64_t counter_ = 0;
};

class RecordReader {
public:
    explicit RecordReader(Bytes key) : key_(std::move(key)) {}
    // Appends the plaintext of every record the input completes; false on a bad length or tag.
    bool Feed(const Bytes& input, Bytes& plaintext);
    uint64_t counter() const { return counter_; }
    size_t pending() const { return buffer_.size(); } // bytes of a record not yet complete

private:
    Bytes key_;
    uint64_t counter_ = 0;
    Bytes buffer_;
};

} // namespace quillspring::device_side
