// Small pieces the cable tier's tests share: an open accessory on a fake phone with a virtual
// clock, and device-stream messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/stream_framing.h"
#include "host/power/keep_awake.h"
#include "host/power/testing/no_power_requests.h"
#include "host/stream/session_parts.h"
#include "host/transport/testing/memory_channel.h"
#include "host/usb/accessory_transport.h"
#include "host/usb/testing/fake_phone.h"
#include "host/usb/usb_relay.h"
#include "host/usb/usb_state.h"
#include "host/usb/usb_wait.h"

namespace quillspring::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr BulkPipePair kPipes{0x81, 0x01};

FakePhoneConfig AccessoryConfig();
Bytes Message(StreamMessageType type, std::string_view payload = {});
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes ClientMode(uint32_t width, uint32_t height, uint32_t hz);

// An accessory already open on a fake phone whose reads move a virtual clock.
struct OpenAccessory {
    explicit OpenAccessory(FakePhoneConfig config = AccessoryConfig());
    UsbSessionIo Io();

    ManualClock clock{10'000};
    FakePhone phone;
    std::unique_ptr<IUsbInterface> usb;
    std::atomic<bool> quit{false};
};

// The host around a USB session: the stream and keep-awake state, the tray's posts, the quit
// signal and the cable tier's process state, all the test's own.
struct SessionRig {
    explicit SessionRig(MillisecondClock clock = nullptr);
    UsbRelayEnvironment RelayEnv();
    std::vector<uint32_t> TrayPosts() const;

    NoPowerRequests power;
    KeepAwakeState keep_awake{power, nullptr};
    StreamProcessState stream;
    mutable std::mutex tray_mutex;
    std::vector<uint32_t> tray_posts;
    SessionEnvironment session;
    UsbProcessState usb;
    std::atomic<bool> quit{false};
    std::filesystem::path dump_folder;
    AudioHubHooks audio;
};

// A driver connection over memory whose far end the test plays; destroying it closes it, as
// closing a socket would.
DriverConnection MemoryDriverConnection(std::unique_ptr<MemoryChannel>& far_end);

} // namespace quillspring::testing
