// The device's side of a pairing built from the host's own primitives, for the tests that run in
// both builds. The native build also pairs the host with a device written on OpenSSL
// (tools/device_sim), which shares none of this code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/pairing/pairing_crypto.h"
#include "host/pairing/pairing_protocol.h"

namespace quillspring::testing {

// first, first + 1, ..., first + 31: repeatable keys and seeds.
Key32 FilledKey(uint8_t first);

class TestDevice {
public:
    // Keys made by FilledKey of the two first bytes.
    TestDevice(uint8_t identity_first, uint8_t ephemeral_first);

    std::vector<uint8_t> ClientKeyxValue(std::span<const uint8_t> label = {}) const;
    // The prologue and the ClientKeyx frame, in one piece as the app writes them.
    std::vector<uint8_t> Opening(std::span<const uint8_t> label = {}) const;
    // Takes the HostKeyx value; false when its signature does not verify.
    bool AcceptHostKeyx(std::span<const uint8_t> value);
    std::vector<uint8_t> Confirm(bool accept) const;
    std::vector<uint8_t> ConfirmOver(const PairingTranscript& transcript) const;

    const Key32& identity_public() const { return identity_public_; }
    const Key32& ephemeral_public() const { return ephemeral_public_; }
    std::string fingerprint() const { return KeyFingerprint(identity_public_); }
    const PairingTranscript& transcript() const { return transcript_; }
    const std::vector<uint8_t>& root_key() const { return root_key_; }
    const std::string& code() const { return code_; }
    const std::string& host_fingerprint() const { return host_fingerprint_; }

private:
    Key32 identity_seed_;
    Key32 identity_public_;
    Key32 ephemeral_secret_;
    Key32 ephemeral_public_;
    PairingTranscript transcript_{};
    std::vector<uint8_t> root_key_;
    std::string code_;
    std::string host_fingerprint_;
};

} // namespace quillspring::testing
