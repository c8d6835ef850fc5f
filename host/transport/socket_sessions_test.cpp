/*
 * Exercises SocketSessionRegistry through fake sockets that log each abort and close, in-memory
 * and stalling device channels, and injected grace waits that either wait for the relay to end by
 * itself or return at once. The tests cover how entries are counted and given ids, address
 * filtering in snapshots, StopAll shutting the listener and sessions and refusing later ones, the
 * Bye a relaying session is asked for, and races between a Bye and senders being withdrawn. The
 * injected waits let the grace logic run without a clock.
 */
#include "host/transport/socket_sessions.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/transport/sealed_device_sender.h"
#include "host/transport/testing/memory_channel.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;
using testing::MakeMemoryChannelPair;

// Records what the registry does to sockets: "shut" for an abort, "close" for a close.
class SocketLog {
public:
    // Each socket gets an id chosen by the test, so every log line names the socket the registry
    // acted on.
    SessionStream Socket(int id) { return std::make_shared<LoggedSocket>(*this, id); }
    std::shared_ptr<IListeningSocket> Listener(int id) {
        return std::make_shared<LoggedListener>(*this, id);
    }
    // Returns the calls noted since the last Take and empties the log, so each check sees only the
    // effects of the step before it.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(calls_, {});
    }

private:
    class LoggedSocket final : public IStreamSocket {
    public:
        LoggedSocket(SocketLog& log, int id) : log_(log), id_(id) {}
        // Send and Receive always fail; these tests only observe Abort and Close.
        long Send(std::span<const uint8_t>) override { return -1; }
        long Receive(std::span<uint8_t>) override { return -1; }
        void SetReceiveTimeout(uint32_t) override {}
        void SetSendTimeout(uint32_t) override {}
        void Abort() override { log_.Note("shut", id_); }
        void Close() override { log_.Note("close", id_); }

    private:
        SocketLog& log_;
        const int id_;
    };
    class LoggedListener final : public IListeningSocket {
    public:
        LoggedListener(SocketLog& log, int id) : log_(log), id_(id) {}
        // Accept returns a default AcceptResult, because the registry tests never accept through
        // the listener.
        AcceptResult Accept() override { return {}; }
        void Abort() override { log_.Note("abort listener", id_); }
        void CloseAccepted(SocketHandle) override {}
        uint16_t Port() const override { return 0; }

    private:
        SocketLog& log_;
        const int id_;
    };

    // The registry may act from any thread, for example the tray thread in the racing test, so the
    // log is guarded by the mutex.
    void Note(const char* what, int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::string(what) + " " + std::to_string(id));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Grace waits without a clock: relays that answer are waited for however long they take, and
// relays that stay quiet are given up on at once.
void RelaysAnswer(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                  std::chrono::milliseconds, const std::function<bool()>& done) {
    // Blocks on the registry's own condition variable and lock until done() holds and ignores the
    // grace length, so the registry must notify changed when the relay clears, or this never
    // returns.
    changed.wait(lock, done);
}
// Returns without checking done, so the registry carries on as if the grace had run out.
void RelaysStayQuiet(std::condition_variable&, std::unique_lock<std::mutex>&,
                     std::chrono::milliseconds, const std::function<bool()>&) {}

// A device link whose writes block until the test lets them go, as a device that stopped reading.
class StalledChannel final : public IByteChannel {
public:
    int Read(uint8_t*, size_t) override { return -1; }
    // Counts itself as a writer and wakes WaitForWriter, then blocks until Release; the length is
    // added only after release, so written() stays 0 while the write is stalled.
    bool Write(const uint8_t*, size_t length) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++writers_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        written_ += length;
        return true;
    }
    void Shutdown() override {}

    // Lets the test act on the registry only once a write is actually blocked inside the channel.
    void WaitForWriter() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return writers_ > 0; });
    }
    // released_ is never reset, so every later Write passes straight through.
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    size_t written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int writers_ = 0;
    bool released_ = false;
    size_t written_ = 0;
};

// The exact bytes the device end receives when the registry says Bye; tests compare against both
// the bytes and their count.
const std::vector<uint8_t> kBye = {0x09, 0, 0, 0, 0};

TEST(SocketSessionRegistry, EntriesCountAndCloseTheirSockets) {
    SocketLog sockets;
    SocketSessionRegistry registry;
    // ActiveSocketSessions is process-wide, so the counts are checked against its value on entry
    // rather than against zero.
    const int before = ActiveSocketSessions.load();
    int n = 0;
    // When given a pointer, Add writes the new active count into it.
    const auto a = registry.Add(sockets.Socket(10), &n);
    EXPECT_EQ(n, before + 1);
    const auto b = registry.Add(sockets.Socket(20), &n, "192.168.1.23");
    EXPECT_EQ(n, before + 2);
    EXPECT_NE(a, SocketSessionRegistry::kNoEntry);
    EXPECT_NE(a, b);
    // driver_dialled in the snapshot is true only for the entry that has a driver socket set.
    registry.SetDriverSocket(a, sockets.Socket(11));
    registry.SetClientName(a, "Tab");
    registry.SetPeerVersion(a, "android 3.2");
    const auto views = registry.Snapshot();
    ASSERT_EQ(views.size(), 2u);
    // Snapshot lists entries in the order they were added.
    EXPECT_EQ(views[0].id, a);
    EXPECT_EQ(views[0].client_name, "Tab");
    EXPECT_EQ(views[0].peer_version, "android 3.2");
    EXPECT_TRUE(views[0].driver_dialled);
    EXPECT_EQ(views[0].peer_address, "");
    EXPECT_EQ(views[1].id, b);
    EXPECT_FALSE(views[1].driver_dialled);
    EXPECT_EQ(views[1].peer_address, "192.168.1.23");

    // Remove returns the active count after removal and closes the device socket, then the driver
    // socket; it uses close, not abort.
    EXPECT_EQ(registry.Remove(a), before + 1);
    EXPECT_EQ(sockets.Take(), (std::vector<std::string>{"close 10", "close 11"}));
    EXPECT_EQ(registry.Remove(b), before);
    EXPECT_EQ(sockets.Take(), (std::vector<std::string>{"close 20"}));

    // An id is never given out again, so the tray cannot end a later session by an old one.
    const auto c = registry.Add(sockets.Socket(30));
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    // Disconnect of a removed id returns false and touches no socket.
    EXPECT_FALSE(registry.Disconnect(a));
    EXPECT_EQ(sockets.Take(), std::vector<std::string>{});
    registry.Remove(c);
}

TEST(SocketSessionRegistry, KeepsOnlyDottedAddressText) {
    SocketLog sockets;
    SocketSessionRegistry registry;
    // Text with control characters gives an empty peer_address rather than a trimmed one, and so
    // do dotted groups four digits long; only the plain dotted form is kept.
    const auto bad = registry.Add(sockets.Socket(1), nullptr, "10.0.0.1\x1b[2J");
    const auto long_one = registry.Add(sockets.Socket(2), nullptr, "1111.2222.3333.4444");
    const auto good = registry.Add(sockets.Socket(3), nullptr, "10.0.0.1");
    const auto views = registry.Snapshot();
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0].peer_address, "");
    EXPECT_EQ(views[1].peer_address, "");
    EXPECT_EQ(views[2].peer_address, "10.0.0.1");
    for (const auto id : {bad, long_one, good}) registry.Remove(id);
}

TEST(SocketSessionRegistry, StopAllSaysByeShutsAndRefusesLaterSessions) {
    SocketLog sockets;
    SocketSessionRegistry registry;
    // SetListener returns true while the registry runs; after StopAll it returns false, as checked
    // below.
    ASSERT_TRUE(registry.SetListener(sockets.Listener(5)));
    auto [host, device] = MakeMemoryChannelPair();
    // The sender writes into host, and device is its peer, so the test can read exactly what
    // StopAll sent.
    SealedDeviceSender sender(*host, {}, false);
    const auto id = registry.Add(sockets.Socket(10));
    // The registration ties the sender to entry id for as long as it lives, which is how StopAll
    // reaches a channel to say Bye on.
    auto registered =
        std::make_unique<SocketSessionRegistry::SenderRegistration>(registry, id, sender);
    registry.SetDriverSocket(id, sockets.Socket(11));

    registry.StopAll();
    // StopAll aborts ("shut") rather than closes, in this order: the listener, then the device
    // socket, then the driver socket.
    EXPECT_EQ(sockets.Take(), (std::vector<std::string>{"abort listener 5", "shut 10", "shut 11"}));
    EXPECT_EQ(device->ReadExactly(5), kBye);
    EXPECT_TRUE(registry.stopped());

    // A session whose connection came up just after (a usbmux tunnel) is not served, and the
    // listener, if it only now got its socket, does not keep it.
    const int active = ActiveSocketSessions.load();
    // Once stopped, Add returns kNoEntry and leaves the active count unchanged.
    EXPECT_EQ(registry.Add(sockets.Socket(30)), SocketSessionRegistry::kNoEntry);
    EXPECT_EQ(ActiveSocketSessions.load(), active);
    EXPECT_FALSE(registry.SetListener(sockets.Listener(6)));
    // The registration is destroyed before Remove, so the sender is withdrawn before its entry
    // goes.
    registered.reset();
    registry.Remove(id);
}

TEST(SocketSessionRegistry, ReleasedListenerIsNotAbortedByStopAll) {
    SocketLog sockets;
    SocketSessionRegistry registry;
    ASSERT_TRUE(registry.SetListener(sockets.Listener(5)));
    // After ReleaseListener the registry no longer holds the listener, so StopAll leaves it alone
    // and the log stays empty.
    registry.ReleaseListener();
    registry.StopAll();
    EXPECT_EQ(sockets.Take(), std::vector<std::string>{});
}

TEST(SocketSessionRegistry, RelayingSessionGetsItsByeAtTheNextBoundary) {
    SocketLog sockets;
    // With RelaysAnswer, Disconnect waits until the relay ends by itself.
    SocketSessionRegistry registry(RelaysAnswer);
    const auto id = registry.Add(sockets.Socket(10));
    registry.SetDriverSocket(id, sockets.Socket(11));
    auto request = std::make_shared<std::atomic<bool>>(false);
    // SetRelaying hands the registry a flag that it sets to ask the relay to stop at its next
    // boundary; Snapshot reports relaying while the flag is registered.
    registry.SetRelaying(id, request);
    EXPECT_TRUE(registry.Snapshot().at(0).relaying);

    // The relay sees the request and ends by itself within the grace time.
    std::thread relay([&] {
        while (!request->load()) std::this_thread::yield();
        // The relay clears its mark and then removes the entry; the removal closes both sockets,
        // so the log shows close rather than shut.
        registry.ClearRelaying(id);
        registry.Remove(id);
    });
    // Returns true only after the request was seen and the relay's own ClearRelaying let the grace
    // wait finish.
    EXPECT_TRUE(registry.Disconnect(id));
    relay.join();
    EXPECT_EQ(sockets.Take(), (std::vector<std::string>{"close 10", "close 11"}));
    // The entry is gone, so a second Disconnect finds nothing.
    EXPECT_FALSE(registry.Disconnect(id));
}

TEST(SocketSessionRegistry, QuietRelayLosesItsDriverThenItsDevice) {
    SocketLog sockets;
    std::vector<std::chrono::milliseconds> graces;
    // The injected wait records each grace it is given and returns at once, so Disconnect falls
    // through every stage.
    SocketSessionRegistry registry([&](std::condition_variable&, std::unique_lock<std::mutex>&,
                                       std::chrono::milliseconds grace,
                                       const std::function<bool()>& done) {
        EXPECT_FALSE(done()); // the relay is still there
        graces.push_back(grace);
    });
    const auto id = registry.Add(sockets.Socket(10));
    registry.SetDriverSocket(id, sockets.Socket(11));
    auto request = std::make_shared<std::atomic<bool>>(false);
    registry.SetRelaying(id, request);
    // A second entry whose sockets must stay untouched; the log below names only sockets 10 and
    // 11.
    const auto other = registry.Add(sockets.Socket(20));

    EXPECT_TRUE(registry.Disconnect(id));
    EXPECT_TRUE(request->load());
    // Two graces: one after setting the request, and one after the driver socket is shut.
    EXPECT_EQ(graces, (std::vector<std::chrono::milliseconds>{kSessionByeGrace, kSessionByeGrace}));
    // Traced: the first grace runs out, so driver 11 is shut; the second runs out, so device 10
    // and then driver 11 are shut.
    EXPECT_EQ(sockets.Take(), (std::vector<std::string>{"shut 11", "shut 10", "shut 11"}));
    registry.Remove(id);
    registry.Remove(other);
}

TEST(SocketSessionRegistry, StoppedWhileGettingReadyEndsAtTheFirstBoundary) {
    SocketLog sockets;
    SocketSessionRegistry registry(RelaysStayQuiet);
    const auto id = registry.Add(sockets.Socket(10));
    // StopAll comes before SetRelaying, as it would for a session that is still getting ready when
    // the tray stops.
    registry.StopAll();
    auto request = std::make_shared<std::atomic<bool>>(false);
    // On a stopped registry, SetRelaying sets the request at once, so the relay ends at its first
    // boundary.
    registry.SetRelaying(id, request);
    EXPECT_TRUE(request->load());
    registry.Remove(id);
}

// A device that stopped reading holds the tray's Bye, but not the registry: sessions come, go and
// are listed meanwhile, and the stalled session's sender is not withdrawn (nor destroyed) before
// the Bye through it has finished.
TEST(SocketSessionRegistry, ByeToAStalledDeviceHoldsNeitherTheRegistryNorADestroyedSender) {
    SocketLog sockets;
    SocketSessionRegistry registry(RelaysStayQuiet);
    StalledChannel stalled;
    // The sender writes through the stalled channel, so the Bye that StopAll sends through it
    // blocks.
    auto sender = std::make_unique<SealedDeviceSender>(stalled, std::vector<uint8_t>{}, false);
    const auto id = registry.Add(sockets.Socket(10));
    auto registered =
        std::make_unique<SocketSessionRegistry::SenderRegistration>(registry, id, *sender);

    // StopAll runs on its own thread because it stays blocked inside the stalled Write.
    auto tray = std::async(std::launch::async, [&] { registry.StopAll(); });
    // The calls below run only once the Bye is inside Write, which is when StopAll is stuck.
    stalled.WaitForWriter();

    // Before, each of these waited for the device, up to the send time-out per session.
    const auto other = registry.Add(sockets.Socket(20));
    EXPECT_EQ(other, SocketSessionRegistry::kNoEntry); // stopped, but answered
    // SetClientName and Snapshot must also return while the Bye is blocked; a hang here means they
    // wait on the device.
    registry.SetClientName(id, "Tab");
    EXPECT_EQ(registry.Snapshot().size(), 1u);

    // Destroying the registration must block while the Bye is still using the sender; the 50 ms
    // wait checks that it has not yet returned.
    auto withdraw = std::async(std::launch::async, [&] { registered.reset(); });
    EXPECT_EQ(withdraw.wait_for(50ms), std::future_status::timeout)
        << "the sender was withdrawn while the tray's Bye was still inside it";
    // Once released, the Bye completes, and that lets both the withdrawal and StopAll finish.
    stalled.Release();
    withdraw.get();
    tray.get();
    // Only the Bye's bytes reached the channel.
    EXPECT_EQ(stalled.written(), kBye.size());
    // The sender is destroyed only after its registration is gone.
    sender.reset();
    // StopAll aborted the device socket; no driver socket was set, so there is a single line.
    EXPECT_EQ(sockets.Take(), (std::vector<std::string>{"shut 10"}));
    registry.Remove(id);
}

// The tray says Bye again and again while sessions come and go; each session withdraws its sender
// before destroying it. Under the sanitizers a Bye through a destroyed sender fails here.
TEST(SocketSessionRegistry, ByeRacingEndingSessionsNeverReachesADestroyedSender) {
    SocketLog sockets;
    SocketSessionRegistry registry(RelaysStayQuiet);
    std::atomic<bool> done{false};
    std::vector<std::thread> sessions;
    // Four session threads each run 200 cycles: add, register, withdraw, destroy the sender,
    // remove.
    for (int t = 0; t < 4; ++t) {
        sessions.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                auto [host, device] = MakeMemoryChannelPair();
                auto sender =
                    std::make_unique<SealedDeviceSender>(*host, std::vector<uint8_t>(32, 1), true);
                const auto id = registry.Add(sockets.Socket(t * 1000 + i));
                {
                    const SocketSessionRegistry::SenderRegistration registered(registry, id,
                                                                               *sender);
                }
                sender.reset();
                registry.Remove(id);
            }
        });
    }
    // Disconnects every listed entry over and over; the result is ignored because entries can
    // vanish between Snapshot and Disconnect.
    std::thread tray([&] {
        while (!done) {
            for (const auto& view : registry.Snapshot()) (void)registry.Disconnect(view.id);
        }
    });
    for (auto& s : sessions) s.join();
    done = true;
    tray.join();
    // Every thread removed each of its entries, so nothing may be left.
    EXPECT_TRUE(registry.Snapshot().empty());
}

} // namespace
} // namespace quillspring
