/*
 * Drives a RelaySession over two in-memory channel pairs, with the test playing both the device
 * end and the display-driver end. Fake mode guard, stylus, macro and power parts all write into
 * one Journal. RunningSession calls Run on its own thread while the test writes to and reads from
 * the far ends. It then joins the thread to check the RelayOutcome, the captured log lines, the
 * tray posts and the Journal. The Journal's order shows what each part was handed, and the order
 * in which the session built and tore the parts down.
 */
#include "host/stream/relay_session.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "common/stream_messages.h"
#include "host/base/log.h"
#include "host/power/keep_awake.h"
#include "host/stream/host_messages.h"
#include "host/stream/testing/stream_builders.h"
#include "host/transport/testing/memory_channel.h"

namespace quillspring {
namespace {

using quillspring::testing::MakeMemoryChannelPair;
using quillspring::testing::MemoryChannel;
using stream_testing::Bytes;
using stream_testing::Cat;
using stream_testing::Frame;
using stream_testing::Text;

// Every fake part writes its life and what it was handed into one list.
class Journal {
public:
    // Locked because the session thread's fakes and the test thread can both add events.
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy taken under the lock, so callers walk a snapshot while the session thread may
    // still add events.
    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // The events that start with one of the prefixes, in order.
    std::vector<std::string> Only(std::initializer_list<std::string_view> prefixes) const {
        std::vector<std::string> kept;
        for (const std::string& e : Events()) {
            for (const std::string_view p : prefixes) {
                // rfind from position 0 can match only at the start, which makes this a prefix
                // test. The break keeps an event that matches two prefixes from being kept twice.
                if (e.rfind(p, 0) == 0) {
                    kept.push_back(e);
                    break;
                }
            }
        }
        return kept;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Logs its whole life, from construction to destruction, so the tests can check when the session
// builds, starts, stops and drops the mode guard.
class FakeModeGuard final : public ISessionModeGuard {
public:
    explicit FakeModeGuard(Journal& journal) : journal_(journal) { journal_.Add("mode made"); }
    ~FakeModeGuard() override { journal_.Add("mode gone"); }
    void Start() override { journal_.Add("mode start"); }
    // Logs only the first Stop, so a later Stop during teardown adds no second "mode stop" to the
    // expected order.
    void Stop() override {
        if (!stopped_) journal_.Add("mode stop");
        stopped_ = true;
    }
    void RequestClientMode(const ClientModeRequest& m) override {
        journal_.Add("mode request " + std::to_string(m.width) + "x" + std::to_string(m.height));
    }
    // Logs only the Guid's last byte. The tests build display ids with SlotContainerId(n) and
    // expect n in the event.
    void SetSessionDisplayId(const Guid& id) override {
        journal_.Add("mode display " + std::to_string(id.data4[7]));
    }
    void RequestExtendOnce() override { journal_.Add("mode extend"); }

private:
    Journal& journal_;
    bool stopped_ = false;
};

class FakeStylus final : public ISessionStylus {
public:
    FakeStylus(Journal& journal, const char* label) : journal_(journal) {
        journal_.Add(std::string("stylus made ") + label);
    }
    ~FakeStylus() override { journal_.Add("stylus gone (contacts released)"); }
    void HandleInputBatch(const InputBatch& b) override {
        journal_.Add("stylus batch " + std::to_string(b.samples.size()));
    }
    void HandleInputCaps(const InputCaps&) override { journal_.Add("stylus caps"); }
    void SetTargetDisplayId(const Guid& id) override {
        journal_.Add("stylus target " + std::to_string(id.data4[7]));
    }

private:
    Journal& journal_;
};

class FakeMacro final : public ISessionMacro {
public:
    FakeMacro(Journal& journal, const char* label) : journal_(journal) {
        journal_.Add(std::string("macro made ") + label);
    }
    ~FakeMacro() override { journal_.Add("macro gone"); }
    void HandleKeyCombo(const KeyCombo& k) override {
        journal_.Add("macro combo " + std::to_string(k.keys.size()));
    }

private:
    Journal& journal_;
};

// Every call succeeds and records itself. The keep-awake state's calls show up as "power create"
// and "power on" when a session is made, and "power off" when it goes.
class FakePower final : public IPowerRequests {
public:
    explicit FakePower(Journal& journal) : journal_(journal) {}
    bool Create(std::string_view) override {
        journal_.Add("power create");
        return true;
    }
    bool Set(PowerRequestKind) override {
        journal_.Add("power on");
        return true;
    }
    bool Clear(PowerRequestKind) override {
        journal_.Add("power off");
        return true;
    }
    uint32_t LastError() const override { return 0; }

private:
    Journal& journal_;
};

// The process around a session: its environment with fake parts, and the two pipes whose far
// ends the test plays (the device and the display driver).
struct Rig {
    // Declared first, so it is built before every fake that holds a reference to it and destroyed
    // after all of them.
    Journal journal;
    FakePower power{journal};
    // Counts live sessions; the tests read Sessions() to see a session join and leave.
    KeepAwakeState keepAwake{power, nullptr};
    StreamProcessState stream;
    HandshakeVerdict verdict;
    // The clock the session reads through env. Nothing changes it, so every logged "t=" value in
    // these tests is 500.
    uint64_t now = 500;
    std::mutex trayMutex;
    std::vector<std::pair<uint32_t, std::string>> trayPosts;
    // Built from Parts(), Tray() and Verdict(), whose lambdas capture this. The env therefore
    // reads this Rig's journal, tray list, verdict and clock at call time, and a copied Rig's env
    // would still point at the original.
    SessionEnvironment env{stream, keepAwake, Parts(), Tray(), Verdict(), [this] { return now; }};

    // Each pair is the two ends of one pipe: the session gets hostDevice and hostDriver, and the
    // test plays device and driver.
    std::unique_ptr<MemoryChannel> hostDevice, device, hostDriver, driver;

    Rig() {
        std::tie(hostDevice, device) = MakeMemoryChannelPair();
        std::tie(hostDriver, driver) = MakeMemoryChannelPair();
    }

    SessionParts Parts() {
        SessionParts parts;
        // Each call makes a fresh fake. The label handed to the stylus and macro factories shows
        // up in the journal, as "USB" for the cable config.
        parts.make_mode_guard = [this] { return std::make_unique<FakeModeGuard>(journal); };
        parts.make_stylus = [this](const char* label) {
            return std::make_unique<FakeStylus>(journal, label);
        };
        parts.make_macro = [this](const char* label) {
            return std::make_unique<FakeMacro>(journal, label);
        };
        parts.note_encoder = [this](uint8_t kind) {
            journal.Add("encoder " + std::to_string(kind));
        };
        return parts;
    }

    TrayPoster Tray() {
        return TrayPoster{nullptr, [this](uint32_t message, intptr_t lparam) {
                              std::string text;
                              // Only a connect notice carries an object in lparam. The callback
                              // takes ownership of that ConnectNotice in a unique_ptr and deletes
                              // it; any other message is recorded with empty text.
                              if (message == kTrayConnectNotice) {
                                  std::unique_ptr<ConnectNotice> notice(
                                      reinterpret_cast<ConnectNotice*>(lparam));
                                  text = notice->device_name + (notice->over_wifi ? " wifi" : "");
                              }
                              // Locked because posts come from the session thread while a test may
                              // poll TrayPosts().
                              std::lock_guard<std::mutex> lock(trayMutex);
                              trayPosts.emplace_back(message, text);
                              return true;
                          }};
    }

    HandshakeVerdictSource Verdict() {
        // Reads verdict on each call, so a test sets the field before starting the session and the
        // session sees it whenever it asks.
        return {[this] { return verdict; }, nullptr};
    }

    std::vector<std::pair<uint32_t, std::string>> TrayPosts() {
        std::lock_guard<std::mutex> lock(trayMutex);
        return trayPosts;
    }

    // The cable tier's config: a Bye from the device ends the session instead of being relayed,
    // unlike the socket config in the WiFi test.
    static RelaySessionConfig UsbConfig() {
        RelaySessionConfig config;
        config.label = "USB";
        config.device_bye_ends_session = true;
        return config;
    }
};

// Waits for something another thread does; the limit only keeps a broken build from hanging.
template <typename Condition> bool WaitUntil(Condition condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every millisecond and gives up with false only after about 20 seconds.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the session on its own thread, as a transport's session thread would.
class RunningSession {
public:
    // Members are built in declaration order, so session_ exists before thread_ starts the thread
    // that calls Run. thread_ must stay declared after session_ and outcome_.
    RunningSession(Rig& rig, RelaySessionConfig config, RelaySessionHooks hooks = {})
        : session_(std::make_unique<RelaySession>(rig.env, *rig.hostDevice, *rig.hostDriver,
                                                  std::move(config), std::move(hooks))),
          thread_([this] { outcome_ = session_->Run(); }) {}
    // Joins if the test did not, so the thread never outlives session_ or outcome_.
    ~RunningSession() {
        if (thread_.joinable()) thread_.join();
    }

    RelaySession& operator*() { return *session_; }
    // outcome_ is written by the session thread; reading it after join sees its final value.
    RelayOutcome Join() {
        thread_.join();
        return outcome_;
    }
    // Destroys the session. The tests call it only after Join, so the teardown events can be
    // checked on their own.
    void Destroy() { session_.reset(); }

private:
    std::unique_ptr<RelaySession> session_;
    RelayOutcome outcome_;
    std::thread thread_;
};

// A batch with one sample, which the stylus fake logs as "stylus batch 1".
Bytes InputMessage() {
    InputBatch batch;
    batch.samples.push_back(
        {7,
         {{1, kPointerToolPen, kPointerFlagInRange | kPointerFlagDown, 100, 200, 512, 0, 0, 0}}});
    return Frame(StreamMessageType::Input, EncodeInputBatch(batch));
}

// Runs one cable session from the driver's Hello to the device's Bye. It checks what is added on
// each leg, what the parts receive, and the order in which parts are built and torn down.
TEST(RelaySession, RelaysBothWaysSplicesAndEndsOnTheDeviceBye) {
    ScopedLogCapture log;
    Rig rig;
    // Recorded before the session starts, so the foreground app is announced right behind the
    // host's PeerVersion.
    rig.stream.foreground.Record("krita.exe");
    RelaySessionConfig config = Rig::UsbConfig();
    const Bytes held = Frame(StreamMessageType::ClientName, Text("Tab\tS9"));
    // Bytes the device sent before the relay began. The session must write them to the driver
    // ahead of anything newer from the device.
    config.held_client_bytes = held;
    RunningSession session(rig, config);

    // Driver to device: the Hello gets the host's PeerVersion and the foreground right behind it.
    const Bytes hello = stream_testing::DriverHello(2560, 1600, 2);
    const Bytes rest = Cat({BuildDisplayIdMessage(stream_testing::SlotContainerId(1)),
                            stream_testing::VideoFrame(5000, 0x5A)});
    // Hello and the rest go as one write, so the session has to find the Hello's end inside a
    // single chunk to splice its messages there.
    ASSERT_TRUE(rig.driver->Write(Cat({hello, rest})));
    const Bytes expectedAtDevice =
        Cat({hello, MakeHostPeerVersion({}), MakeForegroundAppMessage("krita.exe"), rest});
    EXPECT_EQ(rig.device->ReadExactly(expectedAtDevice.size()), expectedAtDevice);

    // Device to driver: the held bytes first, then everything as the device sent it.
    const Bytes fromDevice = Cat(
        {BuildClientModeMessage({2560, 1600, 120}),
         Frame(StreamMessageType::PeerVersion, Bytes{30, 0, 1, 3, '5', '.', '1'}), InputMessage(),
         Frame(StreamMessageType::KeyCombo, EncodeKeyCombo({1, 0, {0x5A}})),
         Frame(StreamMessageType::ClientName, Text("Tab S9 again")), BuildClientCapsMessage(2)});
    ASSERT_TRUE(rig.device->Write(fromDevice));
    EXPECT_EQ(rig.driver->ReadExactly(held.size() + fromDevice.size()), Cat({held, fromDevice}));

    // The device leaves with a Bye of its own: not forwarded, the driver connection ends.
    ASSERT_TRUE(rig.device->Write(Bytes{9, 1, 0, 0, 0, 3}));
    EXPECT_TRUE(rig.driver->ReadToEnd().empty());
    // Joined before the journal and tray checks, so every part call is already recorded. The
    // driver-leg events come first because the test reads the driver's bytes back before it writes
    // the device leg.
    const RelayOutcome outcome = session.Join();
    EXPECT_TRUE(outcome.bye_received);
    EXPECT_FALSE(outcome.bye_sent);
    EXPECT_TRUE(rig.hostDevice->shut_down());
    EXPECT_TRUE(log.Contains("[bridge] replaying 11 held client B to driver\n"));
    EXPECT_TRUE(log.Contains("[bridge] client Bye (reason 3): it is not taking this cable session "
                             "— ending it t=500\n"));
    // The first number is the offset in the driver's chunk where the host's messages went in; the
    // second is the chunk's length, here the whole Hello-plus-rest write.
    EXPECT_TRUE(log.Contains("[fg] announced to USB session (at boundary 37/" +
                             std::to_string(hello.size() + rest.size()) + ")\n"));
    // Logged from the PeerVersion frame the device sent, which still reached the driver unchanged.
    EXPECT_TRUE(log.Contains("[version] USB: peer version: android 5.1 level 30\n"));

    // What the parts were handed.
    EXPECT_EQ(
        rig.journal.Only({"mode request", "mode display", "mode extend", "stylus batch",
                          "stylus target", "macro combo", "encoder"}),
        (std::vector<std::string>{"mode extend", "encoder 2", "mode display 1", "stylus target 1",
                                  "mode request 2560x1600", "stylus batch 1", "macro combo 1"}));
    // One connect notice, for the first name, sanitised.
    ASSERT_EQ(rig.trayPosts.size(), 1u);
    EXPECT_EQ(rig.trayPosts[0], std::make_pair(kTrayConnectNotice, std::string("Tab S9")));

    // Built in order, torn down in reverse; the mode guard's worker stops before anything goes.
    session.Destroy();
    // "macro combo 1" sits between the builds and the stops only because the "macro" prefix also
    // matches it. The power events bracket everything: on at construction, off last.
    EXPECT_EQ(rig.journal.Only({"power", "mode made", "mode start", "mode stop", "mode gone",
                                "stylus made", "stylus gone", "macro"}),
              (std::vector<std::string>{
                  "power create", "power on", "mode made", "mode start", "stylus made USB",
                  "macro made USB", "macro combo 1", "mode stop", "macro gone",
                  "stylus gone (contacts released)", "mode gone", "power off"}));
}

// A Bye requested while the device's stream is mid-message waits for the next message end in the
// driver's stream, and the bytes after that end are not sent.
TEST(RelaySession, ByeRequestIsSplicedAtTheNextMessageEndAndTheRestDropped) {
    ScopedLogCapture log;
    Rig rig;
    RunningSession session(rig, Rig::UsbConfig());
    const Bytes hello = stream_testing::DriverHello(1280, 800, 3);
    ASSERT_TRUE(rig.driver->Write(hello));
    const size_t introSize = hello.size() + MakeHostPeerVersion({}).size();
    ASSERT_EQ(rig.device->ReadExactly(introSize).size(), introSize);

    const Bytes f1 = stream_testing::VideoFrame(1000, 1);
    const Bytes f2 = stream_testing::VideoFrame(300, 2);
    const Bytes f3 = stream_testing::VideoFrame(300, 3);
    // Only the first 100 bytes of f1, so the device's stream is inside a message when RequestBye
    // comes.
    ASSERT_TRUE(rig.driver->Write(std::span(f1).first(100)));
    ASSERT_EQ(rig.device->ReadExactly(100).size(), 100u); // a chunk without a message end

    (*session).RequestBye();
    // The rest of f1, all of f2 and 10 bytes of f3. The last message end in this chunk is 10 bytes
    // before its end, which is where the Bye goes and what the log's boundary shows.
    const Bytes chunk =
        Cat({Bytes(f1.begin() + 100, f1.end()), f2, Bytes(f3.begin(), f3.begin() + 10)});
    ASSERT_TRUE(rig.driver->Write(chunk));
    const Bytes tail = rig.device->ReadToEnd();
    EXPECT_EQ(tail, Cat({Bytes(f1.begin() + 100, f1.end()), f2, MakeByeMessage()}));
    const RelayOutcome outcome = session.Join();
    EXPECT_TRUE(outcome.bye_sent);
    EXPECT_TRUE(outcome.ended_at_boundary);
    EXPECT_TRUE(log.Contains("[bridge] tray: BYE spliced into the USB stream (at boundary " +
                             std::to_string(chunk.size() - 10) + "/" +
                             std::to_string(chunk.size()) + ") t=500\n"));
}

// With a minimum client version set, a device that never sent a PeerVersion is told it is too old.
// Once the driver's Hello arrives, it is sent away with a Bye.
TEST(RelaySession, AnAppWithoutVersionIsSentAwayWhenAFloorIsSet) {
    ScopedLogCapture log;
    Rig rig;
    rig.verdict.minClient = 10;
    RunningSession session(rig, Rig::UsbConfig());
    ASSERT_TRUE(rig.device->Write(BuildClientModeMessage({1920, 1080, 60})));
    // The device's ClientMode message is still forwarded to the driver before the verdict acts.
    ASSERT_EQ(rig.driver->ReadExactly(17).size(), 17u);
    // The too-old notice is posted from the session thread before any Hello, so the test waits for
    // it.
    ASSERT_TRUE(WaitUntil([&] { return rig.TrayPosts().size() == 1; }));
    const Bytes hello = stream_testing::DriverHello(1920, 1080, 1);
    ASSERT_TRUE(rig.driver->Write(hello));
    const Bytes atDevice = rig.device->ReadToEnd();
    // Only two messages reach the device, and the outcome below shows the session sent a Bye.
    EXPECT_EQ(stream_testing::MessageTypes(atDevice), (std::vector<uint8_t>{1, 9}));
    EXPECT_TRUE(session.Join().bye_sent);
    EXPECT_EQ(rig.TrayPosts()[0].first, kTrayClientTooOldNotice);
}

// A Bye raised through the hooks while the driver is silent goes out when the driver leg closes,
// but only if the driver's stream stopped between messages.
TEST(RelaySession, ByeRequestedElsewhereGoesOutWhenTheDriverLegCloses) {
    struct Case {
        bool endsInsideAMessage;
        bool byeSent;
    };
    // The first case ends on a whole frame, so a Bye can follow it. The second stops 30 bytes into
    // the frame, where nothing can be added.
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        ScopedLogCapture log;
        Rig rig;
        std::atomic<bool> trayBye{false};
        std::atomic<int> cleared{0};
        RelaySessionHooks hooks;
        // Polled by the session. clear_bye_request resets the flag and counts calls, and the count
        // of 1 shows the request is cleared once in both cases.
        hooks.bye_requested_elsewhere = [&] { return trayBye.load(); };
        hooks.clear_bye_request = [&] {
            ++cleared;
            trayBye = false;
        };
        RunningSession session(rig, Rig::UsbConfig(), hooks);
        const Bytes frame = stream_testing::VideoFrame(64, 4);
        const Bytes sent = c.endsInsideAMessage ? Bytes(frame.begin(), frame.begin() + 30) : frame;
        ASSERT_TRUE(rig.driver->Write(sent));
        ASSERT_EQ(rig.device->ReadExactly(sent.size()).size(), sent.size());
        // The tray raised its request while the driver was silent, then shut the driver leg.
        trayBye = true;
        rig.driver->Shutdown();
        const Bytes tail = rig.device->ReadToEnd();
        const RelayOutcome outcome = session.Join();
        EXPECT_EQ(outcome.bye_sent, c.byeSent);
        EXPECT_EQ(outcome.ended_at_boundary, c.byeSent);
        EXPECT_EQ(tail, c.byeSent ? MakeByeMessage() : Bytes{});
        EXPECT_EQ(log.Contains("[bridge] tray: BYE sent to the USB client after the driver leg "
                               "closed\n"),
                  c.byeSent);
        EXPECT_EQ(cleared.load(), 1);
    }
}

// The socket tier's config: device_bye_ends_session is left unset, so the device's Bye is relayed
// and the session ends only when the device closes its side.
TEST(RelaySession, SocketTierRelaysTheDeviceByeAndEndsWhenTheDeviceCloses) {
    Rig rig;
    RelaySessionConfig config;
    config.label = "WiFi";
    config.log_prefix = "[bridge] wifi:";
    config.over_wifi = true;
    std::vector<Bytes> written;
    RelaySessionHooks hooks;
    // Counts the session's writes through the transport's writer while still delivering them to
    // the device end.
    hooks.write_to_device = [&](std::span<const uint8_t> bytes) {
        written.emplace_back(bytes.begin(), bytes.end());
        return rig.hostDevice->Write(bytes);
    };
    RunningSession session(rig, config, hooks);
    const Bytes fromDevice =
        Cat({Frame(StreamMessageType::ClientName, Text("iPad")), MakeByeMessage()});
    ASSERT_TRUE(rig.device->Write(fromDevice));
    // The device's Bye arrives at the driver together with the ClientName.
    EXPECT_EQ(rig.driver->ReadExactly(fromDevice.size()), fromDevice);
    // The driver's Hello goes out in pieces through the transport's writer: the Hello, the host's
    // messages, nothing after.
    ASSERT_TRUE(rig.driver->Write(stream_testing::DriverHello(800, 600, 1)));
    ASSERT_EQ(rig.device->ReadExactly(37 + MakeHostPeerVersion({}).size()).size(),
              37 + MakeHostPeerVersion({}).size());
    // Closing the device's write side is what ends this session, since its Bye did not.
    rig.device->CloseWrite();
    EXPECT_TRUE(rig.driver->ReadToEnd().empty());
    const RelayOutcome outcome = session.Join();
    EXPECT_FALSE(outcome.bye_received);
    EXPECT_EQ(written.size(), 2u);
    ASSERT_EQ(rig.trayPosts.size(), 1u);
    // The Rig's tray callback appends " wifi" because the config set over_wifi.
    EXPECT_EQ(rig.trayPosts[0].second, "iPad wifi");
}

// A message pushed from another thread goes out at a message end of the driver's stream.
TEST(RelaySession, QueuedMessagesFromOtherThreadsGoOutAtMessageEnds) {
    Rig rig;
    RunningSession session(rig, Rig::UsbConfig());
    const Bytes audio = Frame(StreamMessageType::AudioFrame, Bytes{1, 2, 3, 4});
    // Pushed before the frame is written, yet the device sees it after the frame.
    std::thread audioThread([&] { (*session).Queue().Push(audio); });
    audioThread.join();
    const Bytes frame = stream_testing::VideoFrame(20, 9);
    ASSERT_TRUE(rig.driver->Write(frame));
    EXPECT_EQ(rig.device->ReadExactly(frame.size() + audio.size()), Cat({frame, audio}));
    rig.driver->CloseWrite();
    // Closing the driver's write side between messages ends the session at a boundary.
    EXPECT_TRUE(session.Join().ended_at_boundary);
}

// With every factory in SessionParts empty, messages are still relayed unchanged, and only the
// keep-awake power events are journaled.
TEST(RelaySession, RunsWithoutAnyInputOrDisplayParts) {
    Rig rig;
    // Set before the session is built, because the session makes its parts in its constructor.
    rig.env.parts = SessionParts{};
    RunningSession session(rig, Rig::UsbConfig());
    const Bytes fromDevice = Cat({BuildClientModeMessage({640, 480, 30}), InputMessage(),
                                  BuildDisplayIdMessage(stream_testing::SlotContainerId(0))});
    ASSERT_TRUE(rig.device->Write(fromDevice));
    EXPECT_EQ(rig.driver->ReadExactly(fromDevice.size()), fromDevice);
    const Bytes fromDriver = Cat({BuildDisplayIdMessage(stream_testing::SlotContainerId(0)),
                                  stream_testing::VideoFrame(10, 1)});
    ASSERT_TRUE(rig.driver->Write(fromDriver));
    EXPECT_EQ(rig.device->ReadExactly(fromDriver.size()), fromDriver);
    // Shutting the device end ends the session; the outcome is not checked here.
    rig.device->Shutdown();
    session.Join();
    session.Destroy();
    EXPECT_EQ(rig.journal.Events(),
              (std::vector<std::string>{"power create", "power on", "power off"}));
}

// Construction alone builds and starts every part and joins the keep-awake count. Destruction
// without Run undoes all of it in reverse order.
TEST(RelaySession, DestroyedWithoutRunningTearsDownInReverse) {
    Rig rig;
    {
        RelaySession session(rig.env, *rig.hostDevice, *rig.hostDriver, Rig::UsbConfig());
        // Counted from construction, before any Run.
        EXPECT_EQ(rig.keepAwake.Sessions(), 1);
    }
    EXPECT_EQ(rig.keepAwake.Sessions(), 0);
    EXPECT_EQ(
        rig.journal.Events(),
        (std::vector<std::string>{"power create", "power on", "mode made", "mode start",
                                  "stylus made USB", "macro made USB", "mode stop", "macro gone",
                                  "stylus gone (contacts released)", "mode gone", "power off"}));
}

} // namespace
} // namespace quillspring
