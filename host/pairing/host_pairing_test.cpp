/*
 * Tests HostPairing against a simulated device built from fixed seeds. The checks cover ClientKeyx
 * lengths, agreement on the root key, code and fingerprints, refusal of low-order keys, the
 * required order of calls, and how ClientConfirm values are judged.
 */
#include "host/pairing/host_pairing.h"

#include <gtest/gtest.h>

#include "host/pairing/testing/test_device.h"
#include "host/transport/testing/hex.h"

namespace quillspring {
namespace {

using testing::FilledKey;

using testing::Hex;
using testing::TestDevice;

class HostPairingTest : public ::testing::Test {
protected:
    // Fixed seeds make each run derive the same keys, so a failure can be reproduced.
    HostPairing host_{FilledKey(0x41), FilledKey(0x61)};
    TestDevice device_{0x01, 0x21};
    PairingRequest request_;

    // Accepts the device's ClientKeyx and hands the HostKeyx value to the device.
    void Exchange() {
        // ASSERT inside a void helper only returns from Exchange, so tests that call it must not
        // rely on a completed exchange after a failure.
        ASSERT_TRUE(host_.AcceptClientKeyx(device_.ClientKeyxValue(), request_));
        const auto frame = host_.BuildHostKeyx();
        // The frame carries a 3-byte header before the HostKeyx value, and the device is given
        // only the value.
        ASSERT_EQ(frame.size(), 3 + kHostKeyxSize);
        ASSERT_TRUE(device_.AcceptHostKeyx(std::span(frame).subspan(3)));
    }
    static std::vector<uint8_t> Value(const std::vector<uint8_t>& frame) {
        return {frame.begin() + 3, frame.end()};
    }
};

TEST_F(HostPairingTest, ClientKeyxLengths) {
    const std::pair<size_t, bool> cases[] = {{63, false}, {64, true}, {128, true}, {129, false}};
    for (const auto& [size, ok] : cases) {
        HostPairing host(FilledKey(0x41), FilledKey(0x61));
        // Each size above 64 becomes a label of size minus 64 bytes: 128 gives a 64-byte label and
        // is accepted, while 129 gives 65 bytes and is refused. At 63 the resize cuts the identity
        // key short.
        auto value = device_.ClientKeyxValue(std::vector<uint8_t>(size > 64 ? size - 64 : 0, 'a'));
        value.resize(size, 'a');
        PairingRequest request;
        EXPECT_EQ(host.AcceptClientKeyx(value, request), ok) << size;
        // A 64-byte value carries no label, so every label-derived field keeps its default.
        if (size == 64) {
            EXPECT_EQ(request.label, "");
            EXPECT_TRUE(request.interactive);
            EXPECT_EQ(request.device_id, "");
            EXPECT_EQ(request.kind, PairingDeviceKind::None);
        }
    }
}

TEST_F(HostPairingTest, BothSidesReachTheSameRootKeyAndCode) {
    Exchange();
    EXPECT_EQ(request_.code, device_.code());
    EXPECT_EQ(request_.fingerprint, device_.fingerprint());
    EXPECT_EQ(host_.root_key(), device_.root_key());
    EXPECT_EQ(device_.host_fingerprint(), KeyFingerprint(host_.identity_public()));
    EXPECT_EQ(request_.fingerprint.size(), 11u);
}

// Points of small order would give a shared secret anyone can compute.
TEST_F(HostPairingTest, LowOrderEphemeralKeysAreRejected) {
    for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                              "0100000000000000000000000000000000000000000000000000000000000000",
                              "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
        HostPairing host(FilledKey(0x41), FilledKey(0x61));
        auto value = device_.ClientKeyxValue();
        const auto p = Hex(point);
        // The point overwrites only the first 32 bytes, the client's ephemeral key, and leaves the
        // identity key valid.
        std::copy(p.begin(), p.end(), value.begin());
        PairingRequest request;
        EXPECT_FALSE(host.AcceptClientKeyx(value, request)) << point;
        // A refused ClientKeyx must leave no HostKeyx to send and no root key.
        EXPECT_TRUE(host.BuildHostKeyx().empty());
        EXPECT_TRUE(host.root_key().empty());
    }
}

TEST_F(HostPairingTest, NothingIsAnsweredBeforeAClientKeyxAndOnlyOneIsTaken) {
    EXPECT_TRUE(host_.BuildHostKeyx().empty());
    EXPECT_FALSE(host_.CheckClientConfirm(std::vector<uint8_t>(65, 1)));
    Exchange();
    PairingRequest again;
    // A well-formed ClientKeyx from another device is refused, and the root key stays the one
    // agreed with the first device.
    EXPECT_FALSE(host_.AcceptClientKeyx(TestDevice(0x05, 0x25).ClientKeyxValue(), again));
    EXPECT_EQ(host_.root_key(), device_.root_key());
}

TEST_F(HostPairingTest, ClientConfirmChecks) {
    Exchange();
    const auto good = Value(device_.Confirm(true));

    auto declined_but_signed = good;
    // Byte 0 is changed while the signature stays valid, which shows that only 1 counts as
    // confirmation.
    declined_but_signed[0] = 2;
    PairingTranscript other = device_.transcript();
    // Flipping one transcript byte makes the device sign over a different exchange, so the value
    // is confirmed but the signature is invalid.
    other[100] ^= 1;
    const auto over_other_transcript = Value(device_.ConfirmOver(other));
    auto too_short = good;
    too_short.resize(kClientConfirmSize - 1);
    auto too_long = good;
    too_long.push_back(0);

    struct Case {
        const char* what;
        std::vector<uint8_t> value;
        bool answered, confirmed, signature_valid;
    };
    const Case cases[] = {
        {"good", good, true, true, true},
        {"declined", Value(device_.Confirm(false)), true, false, false},
        {"byte 2 with a valid signature", declined_but_signed, true, false, false},
        {"signed over another transcript", over_other_transcript, true, true, false},
        {"64 bytes", too_short, false, false, false},
        {"66 bytes", too_long, false, false, false},
    };
    for (const Case& c : cases) {
        const auto check = host_.CheckClientConfirm(c.value);
        // Values of 64 or 66 bytes get no answer at all, rather than a check with both flags
        // false.
        ASSERT_EQ(check.has_value(), c.answered) << c.what;
        if (!check) continue;
        EXPECT_EQ(check->confirmed, c.confirmed) << c.what;
        EXPECT_EQ(check->signature_valid, c.signature_valid) << c.what;
    }
}

} // namespace
} // namespace quillspring
