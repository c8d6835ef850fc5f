// The host's side of one pairing exchange: accepts ClientKeyx, answers with HostKeyx and checks
// ClientConfirm. One per exchange, used by the connection's thread only; only the root key leaves
// it. It never logs: the handshake service turns each refusal into its line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/pairing/pairing_crypto.h"
#include "host/pairing/pairing_label.h"
#include "host/pairing/pairing_protocol.h"

namespace quillspring {

// What the host learns from ClientKeyx.
struct PairingRequest {
    Key32 client_identity{};
    std::string fingerprint; // of client_identity
    std::string code;        // the six digits both screens show
    std::string label;       // the display name, possibly empty
    bool interactive = true; // false on a silent reconnect
    std::string device_id;   // 16 hexadecimal digits, or empty
    PairingDeviceKind kind = PairingDeviceKind::None;
};

struct ClientConfirmCheck {
    bool confirmed = false;       // the device's user accepted the code
    bool signature_valid = false; // confirmed and signed over this exchange's transcript
};

class HostPairing {
public:
    // ephemeral_secret must be fresh random bytes for every exchange.
    HostPairing(std::span<const uint8_t, 32> identity_seed,
                std::span<const uint8_t, 32> ephemeral_secret);
    ~HostPairing();
    HostPairing(const HostPairing&) = delete;
    HostPairing& operator=(const HostPairing&) = delete;

    // Refuses a value outside 64..128 bytes, a low-order ephemeral key, a failed derivation and a
    // second ClientKeyx.
    [[nodiscard]] bool AcceptClientKeyx(std::span<const uint8_t> value, PairingRequest& request);
    // The whole HostKeyx frame; empty until a ClientKeyx was accepted.
    std::vector<uint8_t> BuildHostKeyx() const;
    // Nothing until a ClientKeyx was accepted, or for a value that is not 65 bytes.
    std::optional<ClientConfirmCheck> CheckClientConfirm(std::span<const uint8_t> value) const;

    // 32 bytes once a ClientKeyx was accepted.
    const std::vector<uint8_t>& root_key() const { return root_key_; }
    const Key32& identity_public() const { return identity_public_; }
    const Key32& ephemeral_public() const { return ephemeral_public_; }

private:
    Key32 identity_seed_;
    Key32 identity_public_;
    Key32 ephemeral_secret_;
    Key32 ephemeral_public_;
    PairingTranscript transcript_{};
    std::vector<uint8_t> root_key_;
    Key32 client_identity_{};
    bool accepted_ = false;
};

} // namespace quillspring
