/*
 * Checks the pairing building blocks against fixed values: base64 in both alphabets, frame layout,
 * device-id and fingerprint text, and the six-digit codes. The golden test drives HostPairing
 * through AcceptClientKeyx, BuildHostKeyx and CheckClientConfirm in that order, then feeds its
 * root key to the Wi-Fi key derivation. Any change to the transcript, the signing context or a
 * derivation therefore shows up as a hex mismatch.
 */
#include "host/pairing/pairing_protocol.h"

#include <gtest/gtest.h>

#include "host/pairing/base64.h"
#include "host/pairing/host_pairing.h"
#include "host/pairing/testing/test_device.h"
#include "host/transport/key_derivation.h"
#include "host/transport/testing/hex.h"

namespace quillspring {
namespace {

using testing::FilledKey;

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

// Turns a hex-decoded vector into the fixed-size array a span<N> parameter needs. A wrong length
// fails the test but still returns an array: at most N bytes are copied, the rest stay zero, and
// nothing past the vector is read.
template <size_t N> std::array<uint8_t, N> Array(const std::vector<uint8_t>& v) {
    std::array<uint8_t, N> a{};
    EXPECT_EQ(v.size(), N);
    std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
    return a;
}

TEST(Base64, StandardAndUrlFormsOfTheRfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(Base64Encode(Bytes(plain)), encoded);
        EXPECT_EQ(Base64Decode(encoded), Bytes(plain)) << encoded;
        // The URL form drops padding, so the expected text is the standard one with its trailing
        // '=' removed, e.g. "Zg==" becomes "Zg".
        std::string unpadded = encoded;
        while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
        EXPECT_EQ(Base64UrlEncode(Bytes(plain)), unpadded);
    }
    // 0xfb 0xff encodes to the two characters where the alphabets differ: '+' and '/' in standard
    // form, '-' and '_' in URL form.
    EXPECT_EQ(Base64Encode(Hex("fbff")), "+/8=");
    EXPECT_EQ(Base64UrlEncode(Hex("fbff")), "-_8");
}

TEST(Base64, DecodeSkipsEverythingOutsideTheAlphabet) {
    // The space, newline, inner '=', '!' and also '-' and '_' are skipped, leaving exactly the
    // eight characters of "foobar". "Zg" shows that padding is not required.
    EXPECT_EQ(Base64Decode(" Zm9v\nYm=Fy!-_"), Bytes("foobar"));
    EXPECT_TRUE(Base64Decode("====").empty());
    EXPECT_EQ(Base64Decode("Zg"), Bytes("f"));
}

TEST(PairingFrames, MessagesHaveTypeLengthAndValue) {
    // Type 04, length 1 written low byte first as 01 00, then the value 01.
    EXPECT_EQ(ToHex(BuildPairNotice(kPairNoticeRefused)), "04010001");
    EXPECT_EQ(ToHex(BuildPairingMessage(PairingMessage::ClientConfirm, Hex("aabbcc"))),
              "030300aabbcc");
    const std::vector<uint8_t> big(128, 0x11);
    const auto frame = BuildPairingMessage(PairingMessage::HostKeyx, big);
    // 128 is 0x0080, so the little-endian length follows type 02 as 80 00. The frame is the 3
    // header bytes plus 128.
    EXPECT_EQ(ToHex(std::span(frame).first(3)), "028000");
    EXPECT_EQ(frame.size(), 131u);
}

TEST(PairingValues, DeviceIdAndFingerprintFormats) {
    EXPECT_EQ(DeviceIdHex(Array<8>(Hex("0123456789abcdef"))), "0123456789abcdef");
    EXPECT_EQ(DeviceIdHex(Array<8>(Hex("ff00000000000010"))), "ff00000000000010");
    // Values from an independent SHA-256 and base64url.
    EXPECT_EQ(KeyFingerprint(Key32{}), "Zmh6rfhivXc");
    Key32 ones;
    ones.fill(0xff);
    EXPECT_EQ(KeyFingerprint(ones), "r5YTdg9yY18");
}

// Codes from an independent SHA-256 over the code prefix and a transcript of one repeated byte;
// several fall below 100000 and keep their leading zeros.
TEST(PairingValues, SixDigitCodesKeepLeadingZeros) {
    const std::pair<uint8_t, const char*> cases[] = {
        {157, "004307"}, {173, "008822"}, {19, "032918"}, {6, "068799"}, {0xff, nullptr}};
    for (const auto& [fill, expected] : cases) {
        PairingTranscript t;
        t.fill(fill);
        const std::string code = ComputePairingSas(t);
        ASSERT_EQ(code.size(), 6u);
        if (expected) {
            EXPECT_EQ(code, expected) << int{fill};
        }
    }
}

// One whole exchange with fixed keys, computed by the device side written on OpenSSL: the host's
// HostKeyx must carry the same bytes (Ed25519 signatures are deterministic), and both sides must
// reach the same root key, code and fingerprints.
TEST(PairingGoldenVector, HostSideMatchesTheIndependentDevice) {
    const Key32 host_seed = FilledKey(0x41), host_ephemeral = FilledKey(0x61);
    const auto client_ephemeral_pub =
        Hex("5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b");
    const auto client_identity_pub =
        Hex("79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664");

    HostPairing host(host_seed, host_ephemeral);
    // Two 32-byte keys and no label: the 64-byte minimum ClientKeyx value.
    std::vector<uint8_t> keyx = client_ephemeral_pub;
    keyx.insert(keyx.end(), client_identity_pub.begin(), client_identity_pub.end());
    PairingRequest request;
    ASSERT_TRUE(host.AcceptClientKeyx(keyx, request));

    // Header 02 80 00, then host ephemeral, host identity and the 64-byte signature. Changing the
    // transcript order or the signing context changes the last 64 bytes.
    EXPECT_EQ(ToHex(host.BuildHostKeyx()),
              "028000"
              "244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad49"
              "adc14011f82d1c56d956aa4f9d73d8858361a606048525e0d08c638dc75dd8c7"
              "eec9d9e1385c0cb89480e98834e7d23bccafd2cfe1d124e7a064e68b6cb50b64"
              "3cb3b772c15d0bdb7d0b19fc8f6c042d04e5a021ef6c4977b20ea04889d09901");
    EXPECT_EQ(ToHex(host.root_key()),
              "8bbfddec3e373d09e1ae896bd6d9620eaff24addce4ac94310941bc03287d58f");
    EXPECT_EQ(request.code, "741348");
    EXPECT_EQ(request.fingerprint, "ZbYGc9btiEs");
    EXPECT_EQ(KeyFingerprint(host.identity_public()), "uoES-kuj1vk");

    // Accept byte 01 followed by the device's 64-byte signature over the same transcript.
    const auto confirm = Hex("01cefaf24a3eb85adb691b8255f955d1953c6d761b62de5f2f44d92b4dcec0b375"
                             "cf95c174ffa8831d23a6e140fbbe3a1319130cca8ffb1e8bf3a3a092136f9707");
    const auto check = host.CheckClientConfirm(confirm);
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->confirmed);
    EXPECT_TRUE(check->signature_valid);

    const WifiSessionKeys keys = DeriveWifiKeysFromPairing(host.root_key());
    EXPECT_EQ(ToHex(keys.c2h), "c5bc89652f4a501b8cb60ab146a0dcd26333545103bdb1cc41c7f20a674b8bf0");
    EXPECT_EQ(ToHex(keys.h2c), "f1ca6d21e8658f51cf3c292fdba853f774e680462d2e42bb09a603a71e451215");
}

} // namespace
} // namespace quillspring
