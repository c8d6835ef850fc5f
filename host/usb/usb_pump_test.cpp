// The USB pump over a fake phone, a virtual clock and in-memory driver connections: a phone served
// from the handshake to the next pass, the hold, the drain that keeps the app's next connection,
// quit in every phase, and the pump never spinning on a fast failure.
#include "host/usb/usb_pump.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "common/stream_messages.h"
#include "host/base/log.h"
#include "host/stream/host_messages.h"
#include "host/usb/testing/usb_fixtures.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Cat;
using testing::ClientMode;
using testing::FakePhone;
using testing::FakePhoneConfig;
using testing::ManualClock;
using testing::MemoryChannel;
using testing::Message;
using testing::SessionRig;
using Type = StreamMessageType;

// Virtual start time; tests set quit_at and driver_up_at as offsets from it.
constexpr uint64_t kStart = 10'000;

// The default config; the first test shows it needs the accessory handshake before the accessory
// interface opens.
FakePhoneConfig Claimed() {
    return {};
}

// The pump on its own thread, with the phone, the waits and the driver in the test's hands.
class PumpRig {
public:
    // The rig's clock reads go through Now, so a pump that only reads the session clock can still
    // reach quit_at.
    explicit PumpRig(FakePhoneConfig config = testing::AccessoryConfig())
        : phone(std::move(config)), rig_([this] { return Now(); }) {
        phone.AttachClock(&clock);
    }
    ~PumpRig() {
        // The rig only records the failure and quits; the std::async future's destructor then
        // blocks until the pump returns.
        if (pump_.valid() && pump_.wait_for(0s) != std::future_status::ready) {
            ADD_FAILURE() << "the pump was still running";
            Quit();
        }
    }

    void Start() {
        // The environment and seams are built at Start and live in the rig, because the pump keeps
        // both by reference for the whole run.
        env_.emplace(rig_.RelayEnv());
        // Waits advance the virtual clock, and reset_arrival only clears the flag the test may
        // set.
        seams_.emplace(UsbPumpSeams{phone, [this](uint32_t ms) { Wait(ms); },
                                    [this] { arrival = false; }, [this] { return Dial(); },
                                    kDisplayDriverPort});
        pump_ = std::async(std::launch::async, [this] { RunUsbPump(*env_, *seams_); });
    }
    // What quit does: the signal, then the driver connection's shutdown.
    void Quit() {
        rig_.quit = true;
        // The signal comes first, so a relay woken by the shutdown sees the quit when it checks.
        rig_.usb.driver_slot.ShutDown();
    }
    bool Ended(std::chrono::milliseconds limit = 10s) {
        return pump_.wait_for(limit) == std::future_status::ready;
    }
    // The far end of the n-th driver connection, once it was dialed.
    MemoryChannel* Driver(size_t n) {
        // Polls up to 10000 times with a 1 ms sleep, about 10 s, and gives nullptr if the n-th
        // dial never succeeded.
        for (int i = 0; i < 10000; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (drivers_.size() > n) return drivers_[n].get();
            }
            std::this_thread::sleep_for(1ms);
        }
        return nullptr;
    }

    SessionRig& rig() { return rig_; }
    UsbProcessState& usb() { return rig_.usb; }

    ManualClock clock{kStart};
    std::atomic<uint64_t> quit_at{UINT64_MAX}; // the virtual time at which quit comes
    std::atomic<bool> arrival{false};
    std::atomic<uint64_t> driver_up_at{0}; // dials before this time fail
    std::function<void()> on_dial;         // runs at each dial
    // Written by the pump thread at each dial; the tests read it only after the pump has ended.
    std::vector<UsbBridgeState> states_at_dial;
    FakePhone phone;

private:
    uint64_t Now() {
        const uint64_t now = clock.Now();
        // Any read at or past quit_at raises quit, which ends the run at a chosen virtual moment.
        if (now >= quit_at) rig_.quit = true;
        return now;
    }
    void Wait(uint32_t ms) {
        // Returns at once without moving the clock, as the wait seam does on quit or arrival; a
        // set arrival stays set until the next reset_arrival.
        if (rig_.quit || arrival) return;
        clock.Advance(ms);
        // Reads the clock again so that quit_at is checked right after the advance.
        Now();
        // A short real sleep yields to the test thread between virtual waits.
        std::this_thread::sleep_for(100us);
    }
    DriverConnection Dial() {
        states_at_dial.push_back(rig_.usb.bridge_state.load());
        // on_dial runs before the connection exists, so it can raise quit between the dial and
        // publishing.
        if (on_dial) on_dial();
        // Dials before driver_up_at return no connection, which sends the pump into the hold.
        if (Now() < driver_up_at) return nullptr;
        std::unique_ptr<MemoryChannel> far_end;
        // The pump gets the near end; the far end is stored for Driver(n) under the mutex.
        DriverConnection near = testing::MemoryDriverConnection(far_end);
        std::lock_guard<std::mutex> lock(mutex_);
        drivers_.push_back(std::move(far_end));
        return near;
    }

    SessionRig rig_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<MemoryChannel>> drivers_;
    std::optional<UsbRelayEnvironment> env_;
    std::optional<UsbPumpSeams> seams_;
    std::future<void> pump_;
};

// Lines of the log in the order given, with anything between them.
bool InOrder(const std::string& log, std::initializer_list<std::string_view> lines) {
    size_t at = 0;
    for (const std::string_view line : lines) {
        // Each search starts just past the previous match, so the lines must appear in the given
        // order.
        at = log.find(line, at);
        if (at == std::string::npos) return false;
        at += line.size();
    }
    return true;
}

TEST(UsbPump, ServesAClaimedPhoneFromTheHandshakeToTheNextPass) {
    ScopedLogCapture log;
    PumpRig p(Claimed());
    // 27 bytes in all: a 10-byte ClientName carrying "Pixel" and a 17-byte ClientMode, matching
    // the "client +0 ms: 27 B" log line.
    const Bytes hello = Cat({Message(Type::ClientName, "Pixel"), ClientMode(2400, 1080, 120)});
    // Sent before Start, so the bytes are already waiting when the app is first read.
    p.phone.Send(hello);
    p.Start();

    MemoryChannel* driver = p.Driver(0);
    ASSERT_NE(driver, nullptr);
    // The held bytes reach the driver unchanged, in the order they were sent.
    EXPECT_EQ(driver->ReadExactly(hello.size()), hello);
    EXPECT_TRUE(p.usb().driver_slot.Serving());
    EXPECT_EQ(p.usb().bridge_state, UsbBridgeState::Streaming);
    // A 100-byte payload plus its 5-byte header makes the 105 B in the "first 105 B from driver"
    // log line.
    const Bytes frame = MakeFrame(Type::VideoFrame, Bytes(100, 1));
    ASSERT_TRUE(driver->Write(frame));
    ASSERT_TRUE(p.phone.WaitForReceived(frame.size(), 10s));
    driver->CloseWrite(); // the driver unplugs the monitor

    // The next pass opens the accessory again and waits for the app.
    EXPECT_TRUE(p.phone.WaitForReceived(frame.size(), 10s));
    // Waits until the next pass has opened the accessory again and set Connecting.
    for (int i = 0; i < 10000 && p.usb().bridge_state != UsbBridgeState::Connecting; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    p.Quit();
    ASSERT_TRUE(p.Ended());
    EXPECT_TRUE(InOrder(
        log.Text(),
        {"[bridge] AOA handshake sent (proto v2); waiting for accessory re-enumeration\n",
         "[bridge] accessory bulk open (in=0x81 out=0x01) t=",
         "[bridge] client +0 ms: 27 B, first type 0x14", "[bridge] connected to driver; pumping\n",
         "[bridge] replaying 27 held client B to driver\n",
         "[bridge] first 105 B from driver (Hello/IDR) -> device",
         "[bridge] session ended; reconnecting t=",
         "[bridge] accessory bulk open (in=0x81 out=0x01) t="}))
        << log.Text();
    EXPECT_EQ(p.phone.OpenInterfaces(), 0);
    EXPECT_FALSE(p.usb().driver_slot.Serving());
    // The notices from the first pass's handshake were cleared once the accessory opened.
    EXPECT_EQ(p.usb().handshake_notices, HandshakeNotice::None);
}

TEST(UsbPump, HoldsTheSessionWhileTheDriverIsDown) {
    ScopedLogCapture log;
    PumpRig p;
    // Each hold wait advances the virtual clock, so dials fail until 3000 ms past the start; that
    // gives at least three dials.
    p.driver_up_at = kStart + 3000;
    p.phone.Send(ClientMode(1920, 1080, 60));
    p.Start();
    MemoryChannel* driver = p.Driver(0);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->ReadExactly(17), ClientMode(1920, 1080, 60));
    p.Quit();
    ASSERT_TRUE(p.Ended());
    ASSERT_GE(p.states_at_dial.size(), 3u);
    EXPECT_EQ(p.states_at_dial[0], UsbBridgeState::Connecting);
    // Dials after the first come from the hold, seen in WaitingForDriver.
    EXPECT_EQ(p.states_at_dial.back(), UsbBridgeState::WaitingForDriver);
    EXPECT_TRUE(InOrder(log.Text(), {"[bridge] driver not listening on 127.0.0.1:27184 (driver "
                                     "down / pool full?) — holding session, honest status to "
                                     "client\n",
                                     "[bridge] driver is back after hold — pumping\n",
                                     "[bridge] connected to driver; pumping\n"}));
}

TEST(UsbPump, AfterAByeTheDrainKeepsTheAppsNextConnectionForTheNextSession) {
    ScopedLogCapture log;
    PumpRig p;
    p.phone.Send(ClientMode(1920, 1080, 60));
    p.Start();
    MemoryChannel* first = p.Driver(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ReadExactly(17).size(), 17u);

    const Bytes burst = Cat({Message(Type::Resync), Message(Type::ClientName, "Pixel")});
    // The Bye, a 15-byte burst (a 5-byte Resync with no payload and a 10-byte ClientName) and a
    // new mode are queued together, so the drain meets the burst.
    p.phone.Send(MakeByeMessage());
    p.phone.Send(burst);
    p.phone.Send(ClientMode(1280, 800, 60));
    MemoryChannel* second = p.Driver(1);
    ASSERT_NE(second, nullptr);
    // The second session gets the kept 15 bytes and then the 17-byte mode: 32 bytes.
    EXPECT_EQ(second->ReadExactly(burst.size() + 17), Cat({burst, ClientMode(1280, 800, 60)}));
    // An empty read to the end shows the first connection closed with nothing more written.
    EXPECT_EQ(first->ReadToEnd(), Bytes{}); // the first session's connection was closed
    p.Quit();
    ASSERT_TRUE(p.Ended());
    EXPECT_TRUE(
        InOrder(log.Text(),
                {"[bridge] client Bye (reason 0)", "opens a connect burst (first type 0x07) — kept",
                 "[bridge] USB session dismissed (tray Disconnect or client Bye); waiting "
                 "for the client to connect again",
                 "[bridge] session ended; reconnecting",
                 "[bridge] client +0 ms: 15 B carried from the drain, first type 0x07"}));
}

TEST(UsbPump, AByeRequestFromBeforeTheSessionDoesNotEndIt) {
    PumpRig p;
    // The request is raised before any session; the pump clears it after publishing, so both
    // frames below still reach the phone.
    p.usb().bye.Raise(1);
    p.phone.Send(ClientMode(1920, 1080, 60));
    p.Start();
    MemoryChannel* driver = p.Driver(0);
    ASSERT_NE(driver, nullptr);
    const Bytes frame = MakeFrame(Type::VideoFrame, Bytes(10, 1));
    ASSERT_TRUE(driver->Write(Cat({frame, frame})));
    ASSERT_TRUE(p.phone.WaitForReceived(2 * frame.size(), 10s));
    EXPECT_EQ(p.phone.Received(), Cat({frame, frame}));
    p.Quit();
    ASSERT_TRUE(p.Ended());
}

// A pass that fails at once, with an arrival signalled before it: at most one pass per 2 s.
TEST(UsbPump, NeverSpinsWhenAPassFailsFast) {
    ScopedLogCapture log;
    FakePhoneConfig config = testing::AccessoryConfig();
    // A single IN pipe, so every pass fails at FindBulkPipePair right after opening.
    config.accessory_pipes = {{UsbPipeType::Bulk, 0x81}}; // no OUT pipe
    PumpRig p(config);
    // The pending arrival is cleared by the first pass's reset, so every retry waits its full 2000
    // ms: 20,000 ms gives about 10 opens.
    p.arrival = true;
    p.quit_at = kStart + 20'000;
    p.Start();
    ASSERT_TRUE(p.Ended());
    EXPECT_GE(p.phone.Opens(), 9);
    EXPECT_LE(p.phone.Opens(), 11);
    // Said once for this phone.
    const std::string text = log.Text();
    const std::string line = "[bridge] no bulk pipe pair on accessory interface; retrying\n";
    EXPECT_NE(text.find(line), std::string::npos);
    // The first and last match being equal means the line was logged exactly once.
    EXPECT_EQ(text.find(line), text.rfind(line));
}

TEST(UsbPump, NoPhoneAtAllIsSaidOnce) {
    ScopedLogCapture log;
    FakePhoneConfig none;
    none.claimed = false;
    PumpRig p(none);
    // With no device each pass spends about 40 handshake tries of 1000 ms plus the 2000 ms retry;
    // the lines below must still appear once over several passes.
    p.quit_at = kStart + 200'000; // about four passes of forty handshake tries
    p.Start();
    ASSERT_TRUE(p.Ended());
    const std::string text = log.Text();
    for (const std::string line :
         {"[bridge] accessory interface not available; retrying\n",
          "[bridge] no device on handshake or accessory interface; waiting for plug-in\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
        EXPECT_EQ(text.find(line), text.rfind(line)) << line;
    }
}

// Quit, whatever the pump is doing, ends it promptly, releases the phone and closes the driver
// connection.
TEST(UsbPump, QuitEndsEveryPhase) {
    struct Phase {
        const char* name;
        void (*arrange)(PumpRig&);
        // When arrange alone sets quit_at, no quit step runs after Start.
        void (*quit)(PumpRig&); // null: quit_at does it
    };
    const Phase phases[] = {
        {"searching",
         [](PumpRig& p) {
             // No phone, so the pump stays in the open and handshake loop until quit.
             p.phone.Unplug();
             p.quit_at = kStart + 5000;
         },
         nullptr},
        {"waiting for the app's mode",
         [](PumpRig& p) {
             // A name without a mode leaves the pump waiting for the client mode.
             p.phone.Send(Message(Type::ClientName, "x"));
             p.quit_at = kStart + 1000;
         },
         nullptr},
        {"holding",
         [](PumpRig& p) {
             p.phone.Send(ClientMode(1, 1, 1));
             // The driver never comes up, so the pump holds until quit.
             p.driver_up_at = UINT64_MAX;
             p.quit_at = kStart + 4000;
         },
         nullptr},
        {"between the dial and publishing the connection",
         [](PumpRig& p) {
             p.phone.Send(ClientMode(1, 1, 1));
             // Quit comes during the dial, so the connection made must be closed unpublished: its
             // far end reads empty.
             p.on_dial = [&p] { p.rig().quit = true; };
         },
         [](PumpRig& p) { EXPECT_EQ(p.Driver(0)->ReadToEnd(), Bytes{}); }},
        {"relaying", [](PumpRig& p) { p.phone.Send(ClientMode(1, 1, 1)); },
         [](PumpRig& p) {
             ASSERT_EQ(p.Driver(0)->ReadExactly(17).size(), 17u);
             p.Quit();
         }},
        {"draining", [](PumpRig& p) { p.phone.Send(ClientMode(1, 1, 1)); },
         [](PumpRig& p) {
             ASSERT_EQ(p.Driver(0)->ReadExactly(17).size(), 17u);
             // Quit is due 500 virtual ms after the Bye, while the pump is draining the phone.
             p.quit_at = p.clock.Now() + 500;
             p.phone.Send(MakeByeMessage());
         }},
    };
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        ScopedLogCapture log;
        PumpRig p;
        phase.arrange(p);
        p.Start();
        if (phase.quit) phase.quit(p);
        ASSERT_TRUE(p.Ended()) << log.Text();
        EXPECT_EQ(p.phone.OpenInterfaces(), 0);
        EXPECT_FALSE(p.usb().driver_slot.Serving());
        // Only the phase that quits during the dial must never reach the connected line.
        EXPECT_FALSE(log.Contains("[bridge] connected to driver; pumping\n") &&
                     std::string(phase.name).starts_with("between"));
    }
}

} // namespace
} // namespace quillspring
