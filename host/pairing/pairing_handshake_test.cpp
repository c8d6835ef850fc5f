/*
 * Runs the host side of the pairing handshake, ServePairingHandshake, against device bytes that
 * are scripted or sent from a live device thread, over an in-memory channel pair. Most tests write
 * every byte the device will send before the host starts. Each test then checks three things: what
 * the host wrote back, the lines it logged, the prompts it raised, and what it left in the
 * paired-device store. The last test runs a full exchange with the device reacting to the host's
 * reply. It then shows that both sides derive matching record keys and can open each other's
 * sealed records.
 */
#include "host/pairing/pairing_handshake.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "host/pairing/pairing_protocol.h"
#include "host/pairing/testing/test_device.h"
#include "host/transport/key_derivation.h"
#include "host/transport/record_layer.h"
#include "host/transport/sealed_device_sender.h"
#include "host/transport/testing/hex.h"
#include "host/transport/testing/memory_channel.h"

namespace quillspring {
namespace {

using testing::FilledKey;

using testing::Bytes;
using testing::Hex;
using testing::MemoryChannel;
using testing::TestDevice;

// The fixed time handed to the host; tests compare the stored last_seen against it.
constexpr int64_t kNow = 1700000000;

// Joins the parts in order, to build device scripts and labels.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The arguments of one approval prompt, kept so tests can check what the owner would have seen.
struct ApprovalCall {
    std::string code, fingerprint, label;
};

// The host's half runs on the test thread over bytes the device wrote beforehand: the host's
// ephemeral key comes from a scripted random source, so the device can sign the transcript in
// advance. A read that finds nothing more fails at once, as the 120 s receive time-out would.
class HandshakeTest : public ::testing::Test {
protected:
    // Every test starts from Reset; tests that loop call it again so each pass gets fresh state.
    HandshakeTest() { Reset(); }

    // A fresh connection and a host whose random source, owner and log are scripted.
    void Reset() {
        // A new pair each time, because a finished handshake has consumed bytes and closed ends of
        // the old one.
        auto [host, device] = testing::MakeMemoryChannelPair();
        host_ = std::move(host);
        device_end_ = std::move(device);
        // An empty read then fails at once instead of blocking the test thread, which stands in
        // for the receive time-out.
        host_->SetTimeOutWhenIdle(true);
        lines_.clear();
        approvals_.clear();
        allow_ = true;
        random_works_ = true;
        // Appends under mutex_, the same lock Lines() takes to copy the log.
        hooks_.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        };
        // Every request gets the same filled bytes, so the host's ephemeral secret is
        // FilledKey(host_ephemeral_first_), the key TranscriptWith assumes. copy_n reads
        // out.size() bytes from a 32-byte key, so requests are expected to be at most 32 bytes.
        // Returning random_works_ lets a test make the source fail.
        hooks_.fill_random = [this](std::span<uint8_t> out) {
            const Key32 k = FilledKey(host_ephemeral_first_);
            std::copy_n(k.begin(), out.size(), out.begin());
            return random_works_;
        };
        // Records every prompt and answers with allow_, so a test can play an owner who says no.
        hooks_.approve_new_device = [this](const std::string& code, const std::string& fp,
                                           const std::string& label) {
            std::lock_guard<std::mutex> lock(mutex_);
            approvals_.push_back({code, fp, label});
            return allow_;
        };
    }

    // Rebuilds the transcript the host will build: the device's keys first, then the public key of
    // the scripted ephemeral secret and the identity key of host_seed_. It reads
    // host_ephemeral_first_ at call time, so changing that byte changes the transcript.
    PairingTranscript TranscriptWith(const TestDevice& device) const {
        return BuildPairingTranscript(device.ephemeral_public(), device.identity_public(),
                                      X25519PublicKey(FilledKey(host_ephemeral_first_)),
                                      Ed25519PublicKeyFromSeed(host_seed_));
    }
    // Everything the device sends in a pairing in which its user accepts the code.
    std::vector<uint8_t> Script(const TestDevice& device, std::span<const uint8_t> label = {}) {
        // The signature is computed here, before the host runs, which only works because the
        // host's ephemeral key is known in advance.
        return Cat({device.Opening(label), device.ConfirmOver(TranscriptWith(device))});
    }
    // Writes the whole script first and then runs the host to completion on this thread; the
    // device never sees HostKeyx before its bytes are read.
    PairingOutcome Serve(const std::vector<uint8_t>& from_device) {
        EXPECT_TRUE(device_end_->Write(from_device));
        return ServePairingHandshake(*host_, host_seed_, store_, gate_, hooks_, kNow);
    }
    // What the host wrote, once it is done.
    std::vector<uint8_t> HostWrote() {
        // Closing the host's write side lets ReadToEnd return instead of waiting for more.
        host_->CloseWrite();
        return device_end_->ReadToEnd();
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    // The host's identity seed; its public key is the last quarter of the transcript.
    Key32 host_seed_ = FilledKey(0x41);
    // The fill byte of the host's ephemeral secret; the replay test changes it between signing and
    // serving.
    uint8_t host_ephemeral_first_ = 0x61;
    bool random_works_ = true;
    bool allow_ = true;
    std::unique_ptr<MemoryChannel> host_, device_end_;
    // Read by the store's save callback; a test sets it false to make every save fail.
    std::atomic<bool> saves_work_{true};
    PairedDeviceStore store_{{}, [this](const std::string&) { return saves_work_.load(); }};
    ApprovalGate gate_;
    PairingHooks hooks_;
    TestDevice device_{0x01, 0x21};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<ApprovalCall> approvals_;
};

// A device-id block and a kind marker, as laid out in pairing_label.h, then the name; the first
// test expects them stored as device id "0123456789abcdef" and kind "android".
const std::vector<uint8_t> kGalaxyLabel =
    Cat({Hex("02 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 03 11"), Bytes("Galaxy Tab")});

TEST_F(HandshakeTest, ApprovedNewDeviceIsPinned) {
    const PairingOutcome outcome = Serve(Script(device_, kGalaxyLabel));
    ASSERT_TRUE(outcome.ok);
    EXPECT_FALSE(outcome.known);
    EXPECT_EQ(outcome.root_key.size(), 32u);

    const std::string fp = device_.fingerprint();
    // The code is computed here from the test's own transcript, so the match shows the prompt
    // showed the code of this exchange.
    const std::string code = ComputePairingSas(TranscriptWith(device_));
    ASSERT_EQ(approvals_.size(), 1u);
    EXPECT_EQ(approvals_[0].code, code);
    EXPECT_EQ(approvals_[0].fingerprint, fp);
    EXPECT_EQ(approvals_[0].label, "Galaxy Tab");

    const auto stored = store_.FindByKey(device_.identity_public());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->label, "Galaxy Tab");
    EXPECT_EQ(stored->device_id, "0123456789abcdef");
    EXPECT_EQ(stored->kind, "android");
    EXPECT_EQ(stored->last_seen, kNow);
    // The "new device" line is logged before the prompt and the "pinned" line after a successful
    // save.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"pairing: new device " + fp + ", SAS " + code,
                                                 "pairing: pinned " + fp + " (Galaxy Tab)"}));
    // One 3-byte frame header plus the HostKeyx value.
    EXPECT_EQ(HostWrote().size(), 3 + kHostKeyxSize) << "HostKeyx and nothing else";
}

// When the list cannot be saved (a locked file, a damaged one that could not be kept aside), the
// approved device is served but the next start forgets it; the log says so.
TEST_F(HandshakeTest, AnApprovalThatCannotBeSavedIsAllowedForThisRunOnly) {
    // Saves fail, yet the store still holds the device in memory for this run.
    saves_work_ = false;
    ASSERT_TRUE(Serve(Script(device_, kGalaxyLabel)).ok);
    EXPECT_TRUE(store_.FindByKey(device_.identity_public()));
    EXPECT_EQ(Lines().back(), "pairing: pinned " + device_.fingerprint() +
                                  " (Galaxy Tab) - allowed for this run only: "
                                  "paired-devices.json could not be saved");
}

// The old pin carries device id 0123456789abcdef, which is also in the reinstalled device's
// id-only label. The new pin replaces the old one (count 1) and keeps its alias. With no name in
// the label, the fingerprint becomes the label.
TEST_F(HandshakeTest, EmptyLabelIsStoredAsTheFingerprintAndReplacedPinsAreCounted) {
    TestDevice reinstalled(0x09, 0x29);
    const Key32 old_key = FilledKey(0x77);
    store_.Pin(old_key, "old", 1, "0123456789abcdef", "");
    ASSERT_EQ(store_.SetAlias(KeyFingerprint(old_key), "Kitchen"), StoreChange::Saved);

    const auto id_only = Hex("02 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f");
    ASSERT_TRUE(Serve(Script(reinstalled, id_only)).ok);
    const std::string fp = reinstalled.fingerprint();
    EXPECT_EQ(Lines().back(),
              "pairing: pinned " + fp + " - replaced 1 older pin(s) of device 0123456789abcdef");
    const auto list = store_.Snapshot();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].label, fp);
    EXPECT_EQ(list[0].alias, "Kitchen");
}

TEST_F(HandshakeTest, KnownDeviceOnASilentReconnectPairsWithoutAPrompt) {
    // Pinning the key beforehand makes the host treat this device as known.
    store_.Pin(device_.identity_public(), "Old name", 5, "", "");
    // The silent marker followed by a name; a known device may pair this way without a prompt.
    const auto silent = Cat({Hex("01"), Bytes("New name")});
    const PairingOutcome outcome = Serve(Script(device_, silent));
    ASSERT_TRUE(outcome.ok);
    EXPECT_TRUE(outcome.known);
    EXPECT_TRUE(approvals_.empty());
    const auto stored = store_.FindByKey(device_.identity_public());
    EXPECT_EQ(stored->last_seen, kNow);
    EXPECT_EQ(stored->label, "New name");
    EXPECT_EQ(Lines().size(), 1u);
    // rfind(prefix, 0) == 0 tests for a prefix; the code digits themselves are not compared.
    EXPECT_EQ(Lines()[0].rfind("pairing: known device " + device_.fingerprint() + ", SAS ", 0), 0u);
}

TEST_F(HandshakeTest, UnknownDeviceOnASilentReconnectGetsOnlyThePairNotice) {
    const auto silent = Cat({Hex("01"), Bytes("Phone")});
    EXPECT_FALSE(Serve(Script(device_, silent)).ok);
    // One frame laid out as BuildPairingMessage writes it (type byte, little-endian length 1, one
    // value byte) and nothing else, so no HostKeyx was sent.
    EXPECT_EQ(testing::ToHex(HostWrote()), "04010001");
    EXPECT_TRUE(approvals_.empty());
    EXPECT_EQ(Lines().back(), "pairing: refused " + device_.fingerprint() +
                                  " - unknown device on a silent reconnect (needs re-pairing); no "
                                  "prompt raised");
    EXPECT_TRUE(store_.Snapshot().empty());
}

// Every way a new device can fail to be approved leaves the store as it was.
TEST_F(HandshakeTest, RefusalsChangeNothing) {
    const std::string fp = device_.fingerprint();
    const auto script = [this] { return Script(device_); };
    const auto changed = [this](size_t from_end, uint8_t x) {
        auto s = Script(device_);
        // from_end counts back from the end of the script: 1 is the last byte.
        s[s.size() - from_end] ^= x;
        return s;
    };
    const auto client_keyx = [this](auto edit) {
        auto v = device_.ClientKeyxValue();
        edit(v);
        // An opening built from an edited ClientKeyx value, with no confirmation after it.
        return Cat({Bytes("QSP1"), BuildPairingMessage(PairingMessage::ClientKeyx, v)});
    };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<std::vector<uint8_t>()> from_device;
        std::string last_line;
    };
    // Each case sets up the fixture, builds the device's bytes, and names the last line the host
    // must log.
    const Case cases[] = {
        {"owner says no", [this] { allow_ = false; }, script, "pairing: not approved " + fp},
        {"no approval callback", [this] { hooks_.approve_new_device = nullptr; }, script,
         "pairing: not approved " + fp},
        {"device user declines", [] {},
         [this] {
             return Cat({device_.Opening(), device_.Confirm(false)});
         },
         "pairing: client declined"},
        {"device goes quiet (read time-out)", [] {}, [this] { return device_.Opening(); },
         "pairing: bad ClientConfirm"},
        {"confirm of the wrong type", [] {}, [&] { return changed(3 + 65, 0x01 ^ 0x03); },
         "pairing: bad ClientConfirm"},
        {"bad signature", [] {}, [&] { return changed(1, 0x40); },
         "pairing: client sent a bad signature"},
        {"random source fails", [this] { random_works_ = false; }, script,
         "pairing: random source failed - dropping"},
        {"wrong magic", [] {},
         [this] {
             auto s = Script(device_);
             // Byte 3 is the last character of the "QSP1" magic.
             s[3] = '2';
             return s;
         },
         "pairing: no/short magic \xE2\x80\x94 dropping"},
        {"ClientKeyx of 63 bytes", [] {},
         [&] { return client_keyx([](std::vector<uint8_t>& v) { v.pop_back(); }); },
         "pairing: ClientKeyx rejected (bad length / degenerate point)"},
        {"low-order ephemeral key", [] {},
         [&] {
             return client_keyx([](std::vector<uint8_t>& v) { std::fill_n(v.begin(), 32, 0); });
         },
         "pairing: ClientKeyx rejected (bad length / degenerate point)"},
    };
    // Reset before each case undoes the previous case's arrange step, so every case starts with an
    // empty store and fresh hooks.
    for (const Case& c : cases) {
        Reset();
        c.arrange();
        EXPECT_FALSE(Serve(c.from_device()).ok) << c.what;
        ASSERT_FALSE(Lines().empty()) << c.what;
        EXPECT_EQ(Lines().back(), c.last_line) << c.what;
        EXPECT_TRUE(store_.Snapshot().empty()) << c.what;
    }
}

// The confirmation value is 65 bytes; 64 and 66 bracket it. The host stops after its "new device"
// line with no further line and no prompt.
TEST_F(HandshakeTest, ConfirmOfTheWrongLengthEndsWithoutALine) {
    auto script = device_.Opening();
    auto confirm = device_.ConfirmOver(TranscriptWith(device_));
    for (size_t length : {size_t{64}, size_t{66}}) {
        // Skips the 3-byte frame header, keeping only the value.
        std::vector<uint8_t> value(confirm.begin() + 3, confirm.end());
        value.resize(length, 0);
        Reset();
        EXPECT_FALSE(
            Serve(Cat({script, BuildPairingMessage(PairingMessage::ClientConfirm, value)})).ok);
        EXPECT_EQ(Lines().size(), 1u) << "only the 'new device' line, at " << length;
        EXPECT_TRUE(approvals_.empty());
    }
}

// A confirmation recorded from an earlier exchange signs that exchange's transcript; the host's
// fresh ephemeral key makes it worthless in a new one.
TEST_F(HandshakeTest, AReplayedConfirmationIsRefused) {
    // Signed over the transcript with ephemeral fill 0x61. The host then serves with 0x90, so its
    // transcript differs and the old signature cannot verify.
    const auto first_confirm = device_.ConfirmOver(TranscriptWith(device_));
    host_ephemeral_first_ = 0x90;
    EXPECT_FALSE(Serve(Cat({device_.Opening(), first_confirm})).ok);
    EXPECT_EQ(Lines().back(), "pairing: client sent a bad signature");
    EXPECT_TRUE(approvals_.empty());
}

TEST_F(HandshakeTest, AClientKeyxAnnouncing129BytesFailsBeforeItsValue) {
    // Type byte 1 and a little-endian length of 129, followed by 129 filler bytes.
    std::vector<uint8_t> frame = {1, 129, 0};
    frame.resize(3 + 129, 0x55);
    EXPECT_FALSE(Serve(Cat({Bytes("QSP1"), frame})).ok);
    EXPECT_EQ(Lines().back(), "pairing: bad ClientKeyx");
    // 4 magic bytes plus the 3-byte header: the host rejected the frame on its length alone,
    // without reading any of the value.
    EXPECT_EQ(host_->bytes_consumed(), 4u + 3u);
}

// Whatever point the device stops at, the host ends the exchange with the line of the step that
// was reading, and never pins.
TEST_F(HandshakeTest, MessagesCutAtEveryOffsetAreRefused) {
    const auto script = Script(device_);
    const size_t opening = device_.Opening().size();
    // Writes every prefix of the script, from nothing up to one byte short, then closes the
    // device's side.
    for (size_t cut = 0; cut < script.size(); ++cut) {
        Reset();
        host_->SetTimeOutWhenIdle(false); // the end of the stream, not a time-out, stops reads
        EXPECT_TRUE(device_end_->Write(std::span(script).first(cut)));
        device_end_->CloseWrite();
        EXPECT_FALSE(ServePairingHandshake(*host_, host_seed_, store_, gate_, hooks_, kNow).ok);
        // Below 4 bytes the magic is incomplete; up to the opening's size ClientKeyx is
        // incomplete; past it only the confirmation is.
        const std::string expected = cut < 4 ? "pairing: no/short magic \xE2\x80\x94 dropping"
                                     : cut < opening ? "pairing: bad ClientKeyx"
                                                     : "pairing: bad ClientConfirm";
        ASSERT_FALSE(Lines().empty()) << cut;
        EXPECT_EQ(Lines().back(), expected) << cut;
        EXPECT_TRUE(approvals_.empty());
    }
    EXPECT_TRUE(store_.Snapshot().empty());
}

TEST_F(HandshakeTest, ApprovalsBeyondTheGateAreRefusedWithoutAPrompt) {
    // A gate of capacity 1; TryEnter takes its only slot, so the host finds it full.
    ApprovalGate full(1);
    ASSERT_TRUE(full.TryEnter()); // another connection's prompt is up
    EXPECT_TRUE(device_end_->Write(Script(device_)));
    EXPECT_FALSE(ServePairingHandshake(*host_, host_seed_, store_, full, hooks_, kNow).ok);
    EXPECT_TRUE(approvals_.empty());
    const auto lines = Lines();
    ASSERT_GE(lines.size(), 2u);
    // The refusal line comes just before the "not approved" line.
    EXPECT_EQ(lines[lines.size() - 2], "pairing: refused " + device_.fingerprint() +
                                           " - 1 approvals already pending; no prompt raised");
    EXPECT_EQ(lines.back(), "pairing: not approved " + device_.fingerprint());
    // Leaving this test's own entry brings pending to 0, which shows the host holds no slot after
    // refusing.
    full.Leave();
    EXPECT_EQ(full.pending(), 0u);
}

// The device runs on its own thread and reads the host's answer before it confirms, as the app
// does; then both sides derive the record keys and exchange sealed records both ways.
TEST(HandshakeLive, PairedDeviceAndHostExchangeSealedRecords) {
    auto [host_end, device_end] = testing::MakeMemoryChannelPair();
    PairedDeviceStore store({}, [](const std::string&) { return true; });
    ApprovalGate gate;
    PairingHooks hooks;
    hooks.log = [](const std::string&) {};
    std::string shown_code;
    hooks.approve_new_device = [&](const std::string& code, const std::string&,
                                   const std::string&) {
        shown_code = code;
        return true;
    };
    const Key32 seed = FilledKey(0x33);

    TestDevice device(0x05, 0x25);
    // The device writes its opening and then waits for the host's answer before it confirms, so
    // the host cannot have read the confirmation early.
    std::thread device_thread([&] {
        ASSERT_TRUE(device_end->Write(device.Opening(Bytes("Pixel"))));
        // ReadExactly waits until the host has written the whole HostKeyx frame.
        const auto frame = device_end->ReadExactly(3 + kHostKeyxSize);
        ASSERT_EQ(frame.size(), 3 + kHostKeyxSize);
        // Skips the 3-byte header and passes only the HostKeyx value.
        ASSERT_TRUE(device.AcceptHostKeyx(std::span(frame).subspan(3)));
        ASSERT_TRUE(device_end->Write(device.Confirm(true)));
    });
    const PairingOutcome outcome = ServePairingHandshake(*host_end, seed, store, gate, hooks, kNow);
    // The device's results are read only after the thread has finished.
    device_thread.join();
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(shown_code, device.code());
    EXPECT_EQ(device.host_fingerprint(), KeyFingerprint(Ed25519PublicKeyFromSeed(seed)));
    ASSERT_EQ(outcome.root_key, device.root_key());

    // Both sides derive from their own root key; the host seals with h2c and the device opens with
    // h2c, and c2h runs the other way.
    const WifiSessionKeys host_keys = DeriveWifiKeysFromPairing(outcome.root_key);
    const WifiSessionKeys device_keys = DeriveWifiKeysFromPairing(device.root_key());
    SealedDeviceSender sender(*host_end, host_keys.h2c, host_keys.Encrypted());
    ASSERT_TRUE(sender.Send(Bytes("host to device")));
    RecordOpener device_opener(device_keys.h2c);
    std::vector<uint8_t> plain;
    // 14 is the length of "host to device"; the read must take exactly the one record the sender
    // wrote.
    ASSERT_TRUE(device_opener.Feed(device_end->ReadExactly(4 + 14 + 16), plain));
    EXPECT_EQ(plain, Bytes("host to device"));

    RecordSealer device_sealer(device_keys.c2h);
    std::vector<uint8_t> record;
    ASSERT_TRUE(device_sealer.Seal(Bytes("device to host"), record));
    ASSERT_TRUE(device_end->Write(record));
    RecordOpener host_opener(host_keys.c2h);
    plain.clear();
    // Reads exactly the bytes the device sealed and checks that they open to the same text.
    ASSERT_TRUE(host_opener.Feed(host_end->ReadExactly(record.size()), plain));
    EXPECT_EQ(plain, Bytes("device to host"));
}

} // namespace
} // namespace quillspring
