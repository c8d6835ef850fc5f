/*
 * Tests the Wi-Fi admission decision in two layers. ClassifyPrologue is driven by a scripted peek
 * callback whose last entry repeats, and each case checks both the verdict and how many peeks it
 * took. AdmissionTest runs AdmitConnection over an in-memory channel pair, with the prologue peek
 * and the pairing-exchange seam replaced by recorders. Each case then checks the admitted flag,
 * the label, the keys, the one log line and the peek count. Pairing cases write the device's
 * frames to the far end before admitting, so the exchange finds its input already waiting.
 */
#include "host/pairing/wifi_admission.h"

#include <cstring>
#include <gtest/gtest.h>

#include "host/base/log.h"
#include "host/pairing/pairing_protocol.h"
#include "host/pairing/testing/test_device.h"
#include "host/transport/testing/hex.h"
#include "host/transport/testing/memory_channel.h"

namespace quillspring {
namespace {

using testing::FilledKey;

using testing::Bytes;

// One scripted answer of the peek callback: count is returned as the byte count, and at most four
// of bytes are copied into the peek buffer.
struct Peek {
    std::string bytes; // what is waiting (at most 4 are seen)
    int count;         // > 0 bytes, 0 closed, < 0 error
    bool timed_out = false;
};

TEST(ClassifyPrologue, PeekOutcomes) {
    struct Case {
        const char* what;
        std::vector<Peek> peeks; // the last one repeats
        PrologueProbe probe;
        // How many times ClassifyPrologue calls the callback before it settles on a verdict.
        int peeks_used;
    };
    // A partial prefix of the prologue is peeked again. "QS" then "QSP1" gives Magic after two
    // peeks, while "QS" for good is given up as OtherBytes after forty peeks. A close after "Q"
    // wins as Closed. An error with timed_out set is Silent, and an error without it is Closed.
    const Case cases[] = {
        {"nothing within the time-out", {{"", -1, true}}, PrologueProbe::Silent, 1},
        {"closed at once", {{"", 0}}, PrologueProbe::Closed, 1},
        {"reset", {{"", -1, false}}, PrologueProbe::Closed, 1},
        {"the prologue", {{"QSP1", 4}}, PrologueProbe::Magic, 1},
        {"another protocol", {{"XYZ1", 4}}, PrologueProbe::OtherBytes, 1},
        {"one other byte", {{"G", 1}}, PrologueProbe::OtherBytes, 1},
        {"almost the prologue", {{"QSP2", 4}}, PrologueProbe::OtherBytes, 1},
        {"half the prologue, then the rest", {{"QS", 2}, {"QSP1", 4}}, PrologueProbe::Magic, 2},
        {"half the prologue for good", {{"QS", 2}}, PrologueProbe::OtherBytes, 40},
        {"half, then a close", {{"Q", 1}, {"", 0}}, PrologueProbe::Closed, 2},
    };
    for (const Case& c : cases) {
        int used = 0;
        // used counts calls, and the index min(used, size - 1) makes the last scripted answer
        // repeat once the script runs out.
        const PrologueProbe probe = ClassifyPrologue([&](std::span<uint8_t, 4> out) {
            const Peek& p =
                c.peeks[std::min<size_t>(static_cast<size_t>(used), c.peeks.size() - 1)];
            ++used;
            std::memcpy(out.data(), p.bytes.data(), std::min<size_t>(4, p.bytes.size()));
            return PeekResult{p.count, p.timed_out};
        });
        EXPECT_EQ(probe, c.probe) << c.what;
        EXPECT_EQ(used, c.peeks_used) << c.what;
    }
}

// Admission over an in-memory connection; the peek is scripted.
class AdmissionTest : public ::testing::Test {
protected:
    // The store starts empty and its save callback reports success, the hooks approve every new
    // device and drop log text, and host_ is the end that admission reads from.
    AdmissionTest() {
        auto store = std::make_unique<PairedDeviceStore>(std::vector<PairedDevice>{},
                                                         [](const std::string&) { return true; });
        identity_ = std::make_unique<HostIdentity>(FilledKey(0x41), "hostfp", std::move(store));
        auto [host, device] = testing::MakeMemoryChannelPair();
        host_ = std::move(host);
        device_end_ = std::move(device);
        host_->SetTimeOutWhenIdle(true);
        hooks_.log = [](const std::string&) {};
        hooks_.approve_new_device = [](const std::string&, const std::string&, const std::string&) {
            return true;
        };
    }

    // now is fixed at 42 so a test can check it as the device's last_seen after pairing.
    AdmissionResult Admit(bool with_identity, PrologueProbe probe, bool enc_required,
                          std::span<const uint8_t> psk) {
        AdmissionRequest request;
        request.identity = with_identity ? identity_.get() : nullptr;
        request.enc_required = enc_required;
        request.pre_shared_key = psk;
        request.now = 42;
        AdmissionSeams seams;
        // The peek seam only counts and returns the fixed probe, so cases can check when admission
        // peeks at all without any stream byte being read.
        seams.peek_prologue = [this, probe] {
            ++peeks_;
            return probe;
        };
        // Records true when the pairing exchange starts and false when it ends, so a full exchange
        // leaves {true, false}.
        seams.pairing_exchange = [this](bool running) { exchange_calls_.push_back(running); };
        return AdmitConnection(*host_, request, seams, gate_, hooks_);
    }

    std::unique_ptr<HostIdentity> identity_;
    std::unique_ptr<testing::MemoryChannel> host_, device_end_;
    ApprovalGate gate_;
    PairingHooks hooks_;
    int peeks_ = 0;
    std::vector<bool> exchange_calls_;
};

// A 32-byte key; every admitted fallback case compares its session keys with DeriveWifiKeysFromPsk
// of this key.
const std::vector<uint8_t> kPsk(32, 0x5A);

TEST_F(AdmissionTest, WithoutPairingTheRulesAndTheirLines) {
    constexpr char kRefusedEnc[] =
        "[bridge] wifi: unpaired client refused (encRequired - --pair-required)\n";
    constexpr char kNoKey[] = "[bridge] wifi: no pre-shared key (random source failed) - "
                              "refusing a clear-text session; dropping device\n";
    struct Case {
        const char* what;
        bool identity;
        PrologueProbe probe;
        bool enc_required;
        bool psk;
        const char* label; // nullptr: dropped
        const char* line;
        int peeks;
    };
    // In these cases, admission without an identity never peeks: pairing required refuses, a QR
    // key admits as "qr-psk", and no key drops. With an identity it peeks once; under pairing
    // required, Closed, Silent and OtherBytes are refused with their own lines, and otherwise a
    // non-Magic probe falls back to the QR key.
    const Case cases[] = {
        {"no identity, pairing required", false, PrologueProbe::Magic, true, true, nullptr,
         kRefusedEnc, 0},
        {"no identity, QR key", false, PrologueProbe::OtherBytes, false, true, "qr-psk", "", 0},
        {"no identity, no QR key", false, PrologueProbe::Silent, false, false, nullptr, kNoKey, 0},
        {"required, closed", true, PrologueProbe::Closed, true, true, nullptr,
         "[bridge] wifi: probe connection closed without sending - reachability check, nothing "
         "served\n",
         1},
        {"required, silent", true, PrologueProbe::Silent, true, true, nullptr,
         "[bridge] wifi: unpaired client refused - connected but sent no pairing handshake "
         "(--pair-required)\n",
         1},
        {"required, other bytes", true, PrologueProbe::OtherBytes, true, true, nullptr, kRefusedEnc,
         1},
        {"other bytes, QR key", true, PrologueProbe::OtherBytes, false, true, "qr-psk", "", 1},
        {"silent, QR key", true, PrologueProbe::Silent, false, true, "qr-psk", "", 1},
        {"closed, QR key", true, PrologueProbe::Closed, false, true, "qr-psk", "", 1},
        {"other bytes, no QR key", true, PrologueProbe::OtherBytes, false, false, nullptr, kNoKey,
         1},
    };
    for (const Case& c : cases) {
        // The fixture is shared by every case in the loop, so the peek count is reset before each
        // one.
        peeks_ = 0;
        ScopedLogCapture log;
        const AdmissionResult r =
            Admit(c.identity, c.probe, c.enc_required,
                  c.psk ? std::span<const uint8_t>(kPsk) : std::span<const uint8_t>());
        EXPECT_EQ(r.admitted, c.label != nullptr) << c.what;
        EXPECT_EQ(log.Text(), c.line) << c.what;
        EXPECT_EQ(peeks_, c.peeks) << c.what;
        if (!c.label) continue;
        EXPECT_EQ(r.label, c.label) << c.what;
        EXPECT_TRUE(r.encrypted);
        const WifiSessionKeys expected = DeriveWifiKeysFromPsk(kPsk);
        EXPECT_EQ(r.keys.c2h, expected.c2h);
        EXPECT_EQ(r.keys.h2c, expected.h2c);
    }
    // No case reaches the pairing exchange, and with the peek scripted no byte of the channel is
    // consumed.
    EXPECT_TRUE(exchange_calls_.empty());
    EXPECT_EQ(host_->bytes_consumed(), 0u) << "admission reads no stream byte";
}

TEST_F(AdmissionTest, ThePrologueLeadsToPairingEvenWhenPairingIsRequired) {
    testing::TestDevice device(0x01, 0x21);
    // Pinning the device first makes it a known device, so admission labels it "paired/known".
    identity_->store().Pin(device.identity_public(), "Pad", 1, "", "");
    // A known device on a silent reconnect needs no prompt: the host's reply is not awaited.
    hooks_.fill_random = [](std::span<uint8_t> out) {
        std::fill(out.begin(), out.end(), uint8_t{7});
        return true;
    };
    Key32 eph;
    eph.fill(7);
    const auto transcript =
        BuildPairingTranscript(device.ephemeral_public(), device.identity_public(),
                               X25519PublicKey(eph), Ed25519PublicKeyFromSeed(FilledKey(0x41)));
    const auto silent = testing::Hex("01");
    ASSERT_TRUE(device_end_->Write(device.Opening(silent)));
    ASSERT_TRUE(device_end_->Write(device.ConfirmOver(transcript)));

    // Pairing is required and no pre-shared key is given, yet the Magic probe leads to pairing and
    // the device is admitted.
    const AdmissionResult r = Admit(true, PrologueProbe::Magic, true, {});
    ASSERT_TRUE(r.admitted);
    EXPECT_EQ(r.label, "paired/known");
    EXPECT_TRUE(r.encrypted);
    EXPECT_EQ(r.keys.c2h.size(), 32u);
    // The two directions get different keys.
    EXPECT_NE(r.keys.c2h, r.keys.h2c);
    EXPECT_EQ(exchange_calls_, (std::vector<bool>{true, false}));
    // last_seen is taken from request.now, which Admit sets to 42.
    EXPECT_EQ(identity_->store().FindByKey(device.identity_public())->last_seen, 42);
}

TEST_F(AdmissionTest, AFailedPairingDropsTheDevice) {
    // A real prologue followed by bytes that are not a valid opening.
    ASSERT_TRUE(device_end_->Write(Bytes("QSP1garbage")));
    ScopedLogCapture log;
    // A QR key is available and pairing is not required, yet a failed pairing drops the device
    // rather than falling back to the key.
    const AdmissionResult r = Admit(true, PrologueProbe::Magic, false, kPsk);
    EXPECT_FALSE(r.admitted);
    EXPECT_EQ(log.Text(), "[bridge] wifi: pairing prologue failed - dropping device\n");
    // The exchange seam still reports its end after the failure.
    EXPECT_EQ(exchange_calls_, (std::vector<bool>{true, false}));
}

} // namespace
} // namespace quillspring
