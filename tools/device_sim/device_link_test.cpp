// The device's link against the host's own pairing service and record layer, over real loopback
// sockets: the host's code on libgcrypt, the device's on OpenSSL.
#include "tools/device_sim/device_link.h"

#include <gtest/gtest.h>
#include <thread>

#include "common/stream_messages.h"
#include "host/pairing/base64.h"
#include "host/pairing/pairing_handshake.h"
#include "host/transport/key_derivation.h"
#include "host/transport/record_layer.h"
#include "host/transport/sealed_device_sender.h"
#include "tools/device_sim/testing/stream_socket_channel.h"

namespace quillspring::device_sim {
namespace {

using namespace std::chrono_literals;

// Builds an address around a known 32-byte key, then checks that each malformed variant yields
// nothing.
TEST(ParsePairingAddress, TakesThePortAndTheKeyOfTheAddressTheHostPrints) {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xF0 + i * 7);
    const std::string encoded = Base64UrlEncode(key);
    const std::string base = "https://quillspring.example/pair?v=1&h=192.168.1.7&p=27185";

    const auto address = ParsePairingAddress(base + "#k=" + encoded);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->port, 27185);
    EXPECT_EQ(address->pre_shared_key, key);

    // Each of these fails in ParsePairingAddress: a missing "#k=" or "&p=", a key that decodes to
    // the wrong size or not at all, a port of 0, and 70000, which does not fit in sixteen bits.
    for (const std::string& bad : {
             base,                                       // no key: the host's RNG failed
             base + "#k=" + encoded.substr(1),           // 31 and a bit
             base + "#k=" + encoded + "AA",              // 33 bytes
             base + "#k=" + encoded.substr(0, 42) + "=", // not base64url
             "https://quillspring.example/pair?v=1&h=x#k=" + encoded, // no port
             "https://quillspring.example/pair?v=1&p=0#k=" + encoded,
             "https://quillspring.example/pair?v=1&p=70000#k=" + encoded,
         }) {
        EXPECT_FALSE(ParsePairingAddress(bad)) << bad;
    }
}

// The host's end of one accepted connection.
class LinkTest : public ::testing::Test {
protected:
    // Port 0 asks the system for any free port, read back through Port in Dial; a backlog of one
    // suffices because each test dials once.
    void SetUp() override {
        ListenResult listening = ListenOnLoopback(0, 1);
        ASSERT_TRUE(listening.socket);
        listener_ = std::move(listening.socket);
    }

    // Connecting completes against the listener's backlog, so the device may dial before the host
    // accepts.
    std::unique_ptr<LoopbackClient> Dial() { return LoopbackClient::Connect(listener_->Port()); }

    // Reads from the host's channel through opener until plaintext holds n bytes.
    static Bytes HostReads(IByteChannel& channel, RecordOpener& opener, size_t n) {
        Bytes plain;
        uint8_t buffer[4096];
        // Stops early when the channel ends or a record does not open, returning what it has so
        // the caller's comparison fails instead of hanging.
        while (plain.size() < n) {
            const int got = channel.Read(buffer, sizeof buffer);
            if (got <= 0 || !opener.Feed(std::span(buffer, static_cast<size_t>(got)), plain)) break;
        }
        return plain;
    }

    static Bytes DeviceReads(DeviceLink& link, size_t n) {
        Bytes plain;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Waits up to 10 s in 100 ms reads; Closed, Failed or BadRecord ends the loop at once.
        while (plain.size() < n && std::chrono::steady_clock::now() < deadline) {
            const auto got = link.Receive(plain, 100ms);
            if (got != DeviceLink::Received::Data && got != DeviceLink::Received::TimedOut) break;
        }
        return plain;
    }

    std::unique_ptr<IListeningSocket> listener_;
};

TEST_F(LinkTest, PreSharedKeySealsBothWaysEvenInPiecesAtOddOffsets) {
    const Bytes psk(32, 0x42);
    LinkOptions options;
    options.security = LinkSecurity::PreSharedKey;
    options.pre_shared_key = psk;
    options.split_writes = true;
    PairingReport report;
    std::string error;
    // A deadline of now is enough: with a pre-shared key Open does no reading.
    auto link = DeviceLink::Open(Dial(), options, report, std::chrono::steady_clock::now(), error);
    ASSERT_TRUE(link) << error;
    EXPECT_TRUE(link->encrypted());
    auto host = AcceptChannel(*listener_);
    ASSERT_TRUE(host);
    const WifiSessionKeys keys = DeriveWifiKeysFromPsk(psk);
    RecordOpener opener(keys.c2h);
    SealedDeviceSender sender(*host, keys.h2c, true);

    const Bytes mode = BuildClientModeMessage({2400, 1080, 120});
    const Bytes caps = BuildClientCapsMessage(kClientCapsFrameChunk);
    ASSERT_TRUE(link->Send(mode));
    ASSERT_TRUE(link->Send(caps));
    Bytes both = mode;
    both.insert(both.end(), caps.begin(), caps.end());
    EXPECT_EQ(HostReads(*host, opener, both.size()), both);
    // Two Sends are two records however many pieces the split writes cut them into, so the host's
    // counter stands at 2.
    EXPECT_EQ(opener.counter(), 2u);

    HelloMessage hello;
    hello.width = 1920;
    const Bytes hello_message = BuildHelloMessage(hello);
    ASSERT_TRUE(sender.Send(hello_message));
    // The empty record between the two hellos must open to nothing, so the device reads exactly
    // two hellos back to back.
    ASSERT_TRUE(sender.Send({})); // an empty record opens to nothing
    ASSERT_TRUE(sender.Send(hello_message));
    Bytes twice = hello_message;
    twice.insert(twice.end(), hello_message.begin(), hello_message.end());
    EXPECT_EQ(DeviceReads(*link, twice.size()), twice);
    // All three records were opened in full, with no partial record left in the reader.
    EXPECT_TRUE(link->AtRecordBoundary());

    // A record with a broken tag ends the host's reading of the device.
    ASSERT_TRUE(link->SendDamagedRecord(mode));
    Bytes plain;
    uint8_t buffer[4096];
    bool opened = true;
    // Reads until the opener rejects a record; the damaged record must yield no plaintext.
    while (opened) {
        const int got = host->Read(buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        opened = opener.Feed(std::span(buffer, static_cast<size_t>(got)), plain);
    }
    EXPECT_TRUE(plain.empty());
}

// The host's first record after pairing: the device takes any record from the host as the owner's
// yes, and the tests then read it back as stream.
const Bytes kHostFirst = MakeFrame(StreamMessageType::HostTransports);

class PairingLinkTest : public LinkTest {
protected:
    // Fixed seeds and secrets; the approval hook records the code and label the owner was shown
    // and says yes.
    PairingLinkTest() : store_({}, [](const std::string&) { return true; }) {
        seed_.fill(0x33);
        identity_.identity_seed.fill(0x71);
        identity_.ephemeral_secret.fill(0x72);
        identity_.label.name = "Pixel Tablet";
        hooks_.log = [](const std::string&) {};
        hooks_.approve_new_device = [this](const std::string& code, const std::string&,
                                           const std::string& label) {
            approved_code_ = code;
            approved_label_ = label;
            return true;
        };
    }

    // Serves one pairing on the host's side while the device opens its link.
    std::unique_ptr<DeviceLink> Pair(PairingReport& report, std::string& error) {
        LinkOptions options;
        options.security = LinkSecurity::Pairing;
        options.pairing = identity_;
        options.split_writes = true;
        // Dialling before the accept gives the host thread its end while Open runs on this thread.
        auto device_socket = Dial();
        host_ = AcceptChannel(*listener_);
        std::thread host([this] {
            outcome_ = ServePairingHandshake(*host_, seed_, store_, gate_, hooks_, 1700000000);
            // Allowed: the host speaks first, as the listener does, and the device waits for it.
            // Not allowed: the host hangs up.
            if (!outcome_.ok) {
                // Shutting the host's end makes the device's wait for a verdict end with a close.
                host_->Shutdown();
                return;
            }
            sender_ = std::make_unique<SealedDeviceSender>(
                *host_, DeriveWifiKeysFromPairing(outcome_.root_key).h2c, true);
            (void)sender_->Send(kHostFirst);
        });
        auto link = DeviceLink::Open(std::move(device_socket), options, report,
                                     std::chrono::steady_clock::now() + 10s, error);
        // A failed Open shuts the host's end so a handshake still reading returns and the thread
        // can be joined.
        if (!link) host_->Shutdown();
        host.join();
        return link;
    }

    std::array<uint8_t, 32> seed_{};
    PairingIdentity identity_;
    PairedDeviceStore store_;
    ApprovalGate gate_;
    PairingHooks hooks_;
    std::unique_ptr<OwningSocketChannel> host_;
    std::unique_ptr<SealedDeviceSender> sender_; // the host's, once the device is allowed
    PairingOutcome outcome_;
    std::string approved_code_;
    std::string approved_label_;
};

TEST_F(PairingLinkTest, PairsWithTheHostAndSealsWithTheRootKeysBothSidesDerived) {
    PairingReport report;
    std::string error;
    auto link = Pair(report, error);
    ASSERT_TRUE(link) << error;
    ASSERT_TRUE(outcome_.ok);
    // known is false: this identity was not in the store yet, so the owner was asked and the
    // device was added.
    EXPECT_FALSE(outcome_.known);
    // Both sides show the same six digits.
    EXPECT_EQ(report.code, approved_code_);
    EXPECT_EQ(report.code.size(), 6u);
    EXPECT_EQ(approved_label_, "Pixel Tablet");
    EXPECT_EQ(store_.Snapshot().size(), 1u);

    // Keys from the host's root key open what the device sealed with its own, so both sides
    // derived the same key.
    const WifiSessionKeys keys = DeriveWifiKeysFromPairing(outcome_.root_key);
    RecordOpener opener(keys.c2h);
    // kHostFirst comes first, whether it was read during Open and left in buffer_ or arrives
    // afterwards.
    EXPECT_EQ(DeviceReads(*link, kHostFirst.size()), kHostFirst);
    const Bytes bye = MakeFrame(StreamMessageType::Bye);
    ASSERT_TRUE(sender_->Send(bye));
    EXPECT_EQ(DeviceReads(*link, bye.size()), bye);
    const Bytes mode = BuildClientModeMessage({1280, 800, 60});
    ASSERT_TRUE(link->Send(mode));
    EXPECT_EQ(HostReads(*host_, opener, mode.size()), mode);
}

TEST_F(PairingLinkTest, AnUnknownDeviceOnASilentReconnectIsToldItIsRefused) {
    // A silent label asks for a reconnect without a prompt, which the host refuses for an unknown
    // device with PairNotice.
    identity_.label.silent = true;
    PairingReport report;
    std::string error;
    EXPECT_FALSE(Pair(report, error));
    EXPECT_TRUE(report.refused);
    EXPECT_NE(error.find("PairNotice"), std::string::npos);
    EXPECT_FALSE(outcome_.ok);
    // No code was shown to the owner.
    EXPECT_TRUE(approved_code_.empty());
}

TEST_F(PairingLinkTest, ADeclinedCodeEndsThePairingOnBothSides) {
    // The device declines, yet the code is still reported because Open fills it in before the
    // confirmation.
    identity_.accept_code = false;
    PairingReport report;
    std::string error;
    EXPECT_FALSE(Pair(report, error));
    EXPECT_FALSE(report.refused);
    EXPECT_EQ(report.code.size(), 6u);
    EXPECT_FALSE(outcome_.ok);
    EXPECT_TRUE(store_.Snapshot().empty());
}

TEST_F(PairingLinkTest, TheDeviceWaitsForTheOwnersVerdictAndTakesAHangUpAsNo) {
    // The owner says no; the host thread then shuts its end, and the device's wait for the verdict
    // ends with a close, reported as not allowed.
    hooks_.approve_new_device = [](const std::string&, const std::string&, const std::string&) {
        return false;
    };
    PairingReport report;
    std::string error;
    EXPECT_FALSE(Pair(report, error));
    EXPECT_EQ(report.code.size(), 6u);
    EXPECT_NE(error.find("not allowed"), std::string::npos) << error;
    EXPECT_TRUE(store_.Snapshot().empty());
}

} // namespace
} // namespace quillspring::device_sim
