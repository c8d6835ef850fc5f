/*
 * Builds the shared pieces of the cable tier's tests: a fake phone already in accessory mode with
 * an open accessory interface and a virtual clock, device-stream frames, a session rig that
 * records tray posts, and a memory-backed driver connection whose far end the test holds.
 */
#include "host/usb/testing/usb_fixtures.h"

#include "common/stream_messages.h"
#include "common/usb_accessory_ids.h"

namespace quillspring::testing {

// Starting in accessory mode lets OpenAccessory find and open the accessory interface without a
// handshake.
FakePhoneConfig AccessoryConfig() {
    FakePhoneConfig config;
    config.accessory = true;
    return config;
}

Bytes Message(StreamMessageType type, std::string_view payload) {
    return MakeFrame(type, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes ClientMode(uint32_t width, uint32_t height, uint32_t hz) {
    return BuildClientModeMessage({width, height, hz});
}

OpenAccessory::OpenAccessory(FakePhoneConfig config)
    : phone(std::move(config)), usb(OpenWinUsbInterface(phone, kAoaAccessoryInterfaceGuid)) {
    // Attached after opening; from here on, timed reads move this clock instead of waiting.
    phone.AttachClock(&clock);
}

UsbSessionIo OpenAccessory::Io() {
    // The quit check reads the atomic on each call, so a test can set quit at any time to stop the
    // session.
    return {*usb, kPipes, clock.Function(), [this] { return quit.load(); }, {}};
}

SessionRig::SessionRig(MillisecondClock clock)
    : session{stream,
              keep_awake,
              {},
              TrayPoster{nullptr,
                         [this](uint32_t message, intptr_t lparam) {
                             // A connect notice arrives as an owned pointer in lparam; since the
                             // post reports success, the rig deletes it here, as the receiver
                             // would.
                             if (message == kTrayConnectNotice) {
                                 delete reinterpret_cast<ConnectNotice*>(lparam);
                             }
                             std::lock_guard<std::mutex> lock(tray_mutex);
                             tray_posts.push_back(message);
                             return true;
                         }},
              {},
              std::move(clock)} {}

UsbRelayEnvironment SessionRig::RelayEnv() {
    return {session, usb, [this] { return quit.load(); }, dump_folder, audio};
}

std::vector<uint32_t> SessionRig::TrayPosts() const {
    std::lock_guard<std::mutex> lock(tray_mutex);
    return tray_posts;
}

namespace {

class ClosingChannel final : public IByteChannel {
public:
    explicit ClosingChannel(std::unique_ptr<MemoryChannel> inner) : inner_(std::move(inner)) {}
    // Closing on destruction makes the far end see the connection end, as a closed socket would.
    ~ClosingChannel() override { inner_->Shutdown(); }
    int Read(uint8_t* buffer, size_t capacity) override { return inner_->Read(buffer, capacity); }
    bool Write(const uint8_t* data, size_t length) override { return inner_->Write(data, length); }
    void Shutdown() override { inner_->Shutdown(); }

private:
    std::unique_ptr<MemoryChannel> inner_;
};

} // namespace

// far_end receives the end the test plays; the returned connection holds the other end.
DriverConnection MemoryDriverConnection(std::unique_ptr<MemoryChannel>& far_end) {
    auto [near, far] = MakeMemoryChannelPair();
    far_end = std::move(far);
    return std::make_unique<ClosingChannel>(std::move(near));
}

} // namespace quillspring::testing
