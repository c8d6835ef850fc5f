// The host's pairing handshake against the device side written on OpenSSL: a mistake made the
// same way in the host's code and in its own test peer would pass the host's tests; it cannot pass
// these.
#include <gtest/gtest.h>
#include <thread>

#include "host/pairing/pairing_handshake.h"
#include "host/pairing/pairing_protocol.h"
#include "host/pairing/testing/test_device.h"
#include "host/transport/key_derivation.h"
#include "host/transport/record_layer.h"
#include "host/transport/sealed_device_sender.h"
#include "host/transport/testing/memory_channel.h"
#include "tools/device_sim/device_side.h"

namespace quillspring {
namespace {

namespace dev = device_side;

// Holds the arguments of one call to the host's approve_new_device hook, so tests can check what
// the prompt showed.
struct Approval {
    std::string code, fingerprint, label;
};

// One device connection: the host serves the handshake on its own thread while the test plays the
// device.
class InteropTest : public ::testing::Test {
protected:
    // The hooks record log lines and approvals. The approval hook reads allow_ when it is called,
    // so its answer follows the field's value at prompt time.
    InteropTest() {
        auto [host, device] = testing::MakeMemoryChannelPair();
        host_ = std::move(host);
        device_ = std::move(device);
        hooks_.log = [this](const std::string& line) { lines_.push_back(line); };
        hooks_.approve_new_device = [this](const std::string& code, const std::string& fp,
                                           const std::string& label) {
            approvals_.push_back({code, fp, label});
            return allow_;
        };
        // A fixed host identity seed, so a test can derive the expected host fingerprint from it.
        host_seed_.fill(0x5C);
    }
    // Joins a host thread the test left running; destroying a joinable std::thread would terminate
    // the program.
    ~InteropTest() override {
        if (host_thread_.joinable()) host_thread_.join();
    }

    void StartHost() {
        host_thread_ = std::thread([this] {
            // 1234 is the time handed to the handshake; the known-device test reads it back as
            // last_seen.
            outcome_ = ServePairingHandshake(*host_, host_seed_, store_, gate_, hooks_, 1234);
            // Closing the host's write side lets a device that reads to the end see the stream
            // finish.
            host_->CloseWrite();
        });
    }
    PairingOutcome FinishHost() {
        // outcome_ is read only after the join, so the host thread and the test never touch it at
        // once.
        host_thread_.join();
        return outcome_;
    }
    // Reads one frame the host sent; false when the host sent none.
    bool ReadFrame(uint8_t* type, dev::Bytes* value) {
        dev::Bytes stream = device_->ReadExactly(3);
        if (stream.size() < 3) return false;
        // A frame starts with three bytes: the type, then a two-byte little-endian length of the
        // value.
        const size_t length = stream[1] | size_t{stream[2]} << 8;
        const dev::Bytes rest = device_->ReadExactly(length);
        stream.insert(stream.end(), rest.begin(), rest.end());
        size_t used = 0;
        // The reassembled frame is parsed by the device side's own parser, so the host's framing
        // is checked against separate code.
        return dev::ParseFrame(stream, type, value, &used) == dev::FrameParse::Complete;
    }
    // Opening, HostKeyx, confirm: the app's side of a pairing in which its user accepts.
    bool PairAs(dev::ClientPairing& client, const dev::DeviceLabel& label) {
        const dev::Bytes opening = client.Opening(dev::BuildLabel(label));
        if (!device_->Write(opening)) return false;
        uint8_t type = 0;
        dev::Bytes value;
        // Type 2 is the HostKeyx frame. Any other type, or a key exchange the client does not
        // accept, fails the pairing.
        if (!ReadFrame(&type, &value) || type != 2 || !client.AcceptHostKeyx(value)) return false;
        return device_->Write(client.Confirm(true));
    }

    std::unique_ptr<testing::MemoryChannel> host_, device_;
    std::array<uint8_t, 32> host_seed_;
    PairedDeviceStore store_{{}, [](const std::string&) { return true; }};
    ApprovalGate gate_;
    PairingHooks hooks_;
    bool allow_ = true;
    std::vector<std::string> lines_;
    std::vector<Approval> approvals_;
    std::thread host_thread_;
    PairingOutcome outcome_;
};

TEST_F(InteropTest, NewDevicePairsAndBothSidesExchangeSealedRecords) {
    // Each test fills its keys with different bytes, so every test plays a different device
    // identity.
    dev::ClientPairing client(testing::FilledKey(0x10), testing::FilledKey(0x30));
    dev::DeviceLabel label;
    // These eight id bytes are expected back in the store as the hex string deadbeef00010203.
    label.device_id = std::array<uint8_t, 8>{0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3};
    label.kind = 5;
    // A name with a multi-byte UTF-8 character, which must reach the approval prompt unchanged.
    label.name = "Living room \xE2\x80\x93 TV";
    StartHost();
    ASSERT_TRUE(PairAs(client, label));
    const PairingOutcome outcome = FinishHost();
    ASSERT_TRUE(outcome.ok);
    EXPECT_FALSE(outcome.known);

    ASSERT_EQ(approvals_.size(), 1u);
    EXPECT_EQ(approvals_[0].code, client.code());
    EXPECT_EQ(approvals_[0].fingerprint, dev::Fingerprint(client.identity_public()));
    EXPECT_EQ(approvals_[0].label, label.name);
    EXPECT_EQ(client.host_fingerprint(), KeyFingerprint(Ed25519PublicKeyFromSeed(host_seed_)));
    EXPECT_EQ(outcome.root_key, client.root_key());
    const auto stored = store_.FindByKey(client.identity_public());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->device_id, "deadbeef00010203");
    EXPECT_EQ(stored->kind, "appleTv");

    // Sealed records both ways, each side on its own crypto.
    const WifiSessionKeys host_keys = DeriveWifiKeysFromPairing(outcome.root_key);
    const dev::SessionKeys device_keys = dev::KeysFromRootKey(client.root_key());
    // Each side derives its keys from the root key on its own; equal keys for each direction show
    // the two derivations agree.
    EXPECT_EQ(host_keys.c2h, device_keys.c2h);
    EXPECT_EQ(host_keys.h2c, device_keys.h2c);

    auto [host_end, device_end] = testing::MakeMemoryChannelPair();
    SealedDeviceSender sender(*host_end, host_keys.h2c, true);
    dev::RecordReader device_reader(device_keys.h2c);
    dev::Bytes plain;
    // The empty string checks a zero-length record. Each record is read as exactly 4 + size + 16
    // bytes, which pins the sealed size for every length.
    for (const std::string text : {"Hello", "", "DisplayId"}) {
        ASSERT_TRUE(sender.Send(std::vector<uint8_t>(text.begin(), text.end())));
        ASSERT_TRUE(device_reader.Feed(device_end->ReadExactly(4 + text.size() + 16), plain));
    }
    // plain accumulates across Feed calls, so the three texts appear joined.
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "HelloDisplayId");

    dev::RecordWriter device_writer(device_keys.c2h);
    RecordOpener host_opener(host_keys.c2h);
    std::vector<uint8_t> opened;
    for (const std::string text : {"Input", "KeyCombo"}) {
        ASSERT_TRUE(
            host_opener.Feed(device_writer.Seal(dev::Bytes(text.begin(), text.end())), opened));
    }
    EXPECT_EQ(std::string(opened.begin(), opened.end()), "InputKeyCombo");
}

TEST_F(InteropTest, KnownDeviceReconnectsSilentlyWithoutAPrompt) {
    dev::ClientPairing client(testing::FilledKey(0x11), testing::FilledKey(0x31));
    // Pinning the client's key beforehand makes the host treat the device as known, so no approval
    // prompt is expected.
    store_.Pin(client.identity_public(), "Tab", 1, "", "");
    dev::DeviceLabel label;
    label.silent = true;
    label.name = "Tab";
    StartHost();
    ASSERT_TRUE(PairAs(client, label));
    const PairingOutcome outcome = FinishHost();
    ASSERT_TRUE(outcome.ok);
    EXPECT_TRUE(outcome.known);
    EXPECT_TRUE(approvals_.empty());
    EXPECT_EQ(outcome.root_key, client.root_key());
    EXPECT_EQ(store_.FindByKey(client.identity_public())->last_seen, 1234);
}

TEST_F(InteropTest, UnknownSilentDeviceReceivesThePairNotice) {
    dev::ClientPairing client(testing::FilledKey(0x12), testing::FilledKey(0x32));
    dev::DeviceLabel label;
    label.silent = true;
    // The opening is written before the host thread starts; the memory channel holds it until the
    // host reads.
    ASSERT_TRUE(device_->Write(client.Opening(dev::BuildLabel(label))));
    StartHost();
    EXPECT_FALSE(FinishHost().ok);
    // An unknown device that asks to connect silently gets only this frame, type 4 with a one-byte
    // value of 1, and then the host closes.
    EXPECT_EQ(device_->ReadToEnd(), (dev::Bytes{4, 1, 0, 1}));
}

TEST_F(InteropTest, TheDeviceRefusesAHostKeyxWithABadSignature) {
    dev::ClientPairing client(testing::FilledKey(0x13), testing::FilledKey(0x33));
    ASSERT_TRUE(device_->Write(client.Opening({})));
    StartHost();
    uint8_t type = 0;
    dev::Bytes value;
    ASSERT_TRUE(ReadFrame(&type, &value));
    // The copy accepts the untouched frame first, showing that the refusal below comes only from
    // the flipped bit.
    dev::ClientPairing copy = client;
    EXPECT_TRUE(copy.AcceptHostKeyx(value));
    value[100] ^= 0x01;
    EXPECT_FALSE(client.AcceptHostKeyx(value));
    // Closing the device's write side ends the host's wait for a confirmation, so the host fails
    // instead of blocking.
    device_->CloseWrite();
    EXPECT_FALSE(FinishHost().ok);
}

TEST_F(InteropTest, TheHostRefusesAConfirmationFromAnotherExchange) {
    dev::ClientPairing client(testing::FilledKey(0x14), testing::FilledKey(0x34));
    StartHost();
    ASSERT_TRUE(device_->Write(client.Opening({})));
    uint8_t type = 0;
    dev::Bytes value;
    ASSERT_TRUE(ReadFrame(&type, &value));
    ASSERT_TRUE(client.AcceptHostKeyx(value));
    dev::Bytes other = client.transcript();
    other[70] ^= 0x01; // another host ephemeral key: an earlier exchange
    // The confirmation signs a transcript other than the one the host saw, so the host must reject
    // its signature.
    ASSERT_TRUE(device_->Write(client.ConfirmOver(other)));
    EXPECT_FALSE(FinishHost().ok);
    EXPECT_EQ(lines_.back(), "pairing: client sent a bad signature");
    // A refused confirmation must not leave the device in the store.
    EXPECT_TRUE(store_.Snapshot().empty());
}

TEST(InteropKeys, PreSharedKeyDerivationAgrees) {
    std::vector<uint8_t> psk(32);
    for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0xA0 + i);
    const WifiSessionKeys host = DeriveWifiKeysFromPsk(psk);
    const dev::SessionKeys device = dev::KeysFromPsk(psk);
    EXPECT_EQ(host.c2h, device.c2h);
    EXPECT_EQ(host.h2c, device.h2c);

    dev::RecordWriter writer(device.c2h);
    RecordOpener opener(host.c2h);
    std::vector<uint8_t> plain;
    dev::Bytes stream;
    for (int i = 0; i < 3; ++i) {
        // Records of 0, 1000 and 2000 bytes are fed as one stream, so the opener must split the
        // records itself; 3000 bytes come out.
        const dev::Bytes record = writer.Seal(dev::Bytes(static_cast<size_t>(i * 1000), 'x'));
        stream.insert(stream.end(), record.begin(), record.end());
    }
    ASSERT_TRUE(opener.Feed(stream, plain));
    EXPECT_EQ(plain.size(), 3000u);
}

} // namespace
} // namespace quillspring
