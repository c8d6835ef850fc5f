#include <algorithm>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/transport/sealed_device_sender.h"
#include "host/transport/socket_sessions.h"
#include "host/transport/testing/memory_channel.h"

namespace quillspring {
namespace {

using testing::MakeMemoryChannelPair;

// Records what the registry does to sockets: "shut" for an abort, "close" for a close.
class SocketLog {
public:
    SessionStream Socket(SessionSocket id) { return std::make_shared<LoggedSocket>(*this, id); }
    std::function<void(SessionSocket)> CloseListener() {
        return [this](SessionSocket s) { Note("close", s); };
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(calls_, {});
    }

private:
    class LoggedSocket final : public IStreamSocket {
    public:
        LoggedSocket(SocketLog& log, SessionSocket id) : log_(log), id_(id) {}
        long Send(std::span<const uint8_t>) override { return -1; }
        long Receive(std::span<uint8_t>) override { return -1; }
        void SetReceiveTimeout(uint32_t) override {}
        void SetSendTimeout(uint32_t) override {}
        void Abort() override { log_.Note("shut", id_); }
        void Close() override { log_.Note("close", id_); }

    private:
        SocketLog& log_;
        const SessionSocket id_;
    };

    void Note(const char* what, SessionSocket s) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::string(what) + " " + std::to_string(s));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

const std::vector<uint8_t> kBye = {0x09, 0, 0, 0, 0};

TEST(SocketSessionRegistry, EntriesCountAndCloseTheirSockets) {
    SocketLog sockets;
    SocketSessionRegistry registry(sockets.CloseListener());
    const int before = ActiveSocketSessions.load();
    int n = 0;
    const auto a = registry.Add(10, sockets.Socket(10), &n);
    EXPECT_EQ(n, before + 1);
    const auto b = registry.Add(20, sockets.Socket(20), &n);
    EXPECT_EQ(n, before + 2);
    registry.SetDriverSocket(a, sockets.Socket(11));
    registry.SetClientName(a, "Tab");
    registry.SetPeerVersion(a, "android 3.2");
    const auto views = registry.Snapshot();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].client_name, "Tab");
    EXPECT_EQ(views[0].peer_version, "android 3.2");
    EXPECT_TRUE(views[0].driver_dialled);
    EXPECT_FALSE(views[1].driver_dialled);

    EXPECT_EQ(registry.Remove(a), before + 1);
    EXPECT_EQ(sockets.Take(), (std::vector<std::string>{"close 10", "close 11"}));
    EXPECT_EQ(registry.Remove(b), before);
    EXPECT_EQ(sockets.Take(), (std::vector<std::string>{"close 20"}));
}

TEST(SocketSessionRegistry, DisconnectNamesTheSessionNotItsReusedSocketNumber) {
    SocketLog sockets;
    SocketSessionRegistry registry(sockets.CloseListener());
    const auto old_id = registry.Add(10, sockets.Socket(10));
    EXPECT_EQ(registry.Snapshot().at(0).id, old_id);
    registry.Remove(old_id);
    // Windows hands the same socket number to the next device.
    const auto new_id = registry.Add(10, sockets.Socket(10));
    sockets.Take();
    EXPECT_NE(new_id, old_id);

    EXPECT_FALSE(registry.Disconnect(old_id));
    EXPECT_TRUE(sockets.Take().empty());
    EXPECT_EQ(registry.Snapshot().size(), 1u);
    registry.Remove(new_id);
}

TEST(SocketSessionRegistry, StopAllSaysByeShutsAndRefusesLaterSessions) {
    SocketLog sockets;
    SocketSessionRegistry registry(sockets.CloseListener());
    ASSERT_TRUE(registry.SetListener(5));
    auto [host, device] = MakeMemoryChannelPair();
    SealedDeviceSender sender(*host, {}, false);
    const auto id = registry.Add(10, sockets.Socket(10));
    registry.SetSender(id, &sender);
    registry.SetDriverSocket(id, sockets.Socket(11));

    registry.StopAll();
    EXPECT_EQ(sockets.Take(), (std::vector<std::string>{"close 5", "shut 10", "shut 11"}));
    EXPECT_EQ(device->ReadExactly(5), kBye);
    EXPECT_TRUE(registry.stopped());

    // A session whose connection came up just after (a usbmux tunnel) is not served, and the
    // listener, if it only now got its socket, does not keep it.
    const int active = ActiveSocketSessions.load();
    EXPECT_EQ(registry.Add(30, sockets.Socket(30)), SocketSessionRegistry::kNoEntry);
    EXPECT_EQ(ActiveSocketSessions.load(), active);
    EXPECT_FALSE(registry.SetListener(6));
    registry.ClearSender(id);
    registry.Remove(id);
}

TEST(SocketSessionRegistry, RelayingSessionGetsItsByeAtTheNextBoundary) {
    SocketLog sockets;
    SocketSessionRegistry registry(sockets.CloseListener());
    const auto id = registry.Add(10, sockets.Socket(10));
    registry.SetDriverSocket(id, sockets.Socket(11));
    auto request = std::make_shared<std::atomic<bool>>(false);
    registry.SetRelaying(id, request);

    // The relay sees the request and ends by itself within the grace time.
    std::thread relay([&] {
        while (!request->load()) std::this_thread::yield();
        registry.ClearRelaying(id);
        registry.Remove(id);
    });
    EXPECT_TRUE(registry.Disconnect(id));
    relay.join();
    EXPECT_EQ(sockets.Take(), (std::vector<std::string>{"close 10", "close 11"}));
    EXPECT_FALSE(registry.Disconnect(id));
}

TEST(SocketSessionRegistry, QuietRelayLosesItsDriverThenItsDevice) {
    SocketLog sockets;
    SocketSessionRegistry registry(sockets.CloseListener());
    const auto id = registry.Add(10, sockets.Socket(10));
    registry.SetDriverSocket(id, sockets.Socket(11));
    auto request = std::make_shared<std::atomic<bool>>(false);
    registry.SetRelaying(id, request);
    const auto other = registry.Add(20, sockets.Socket(20));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(registry.Disconnect(id));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(request->load());
    EXPECT_EQ(sockets.Take(), (std::vector<std::string>{"shut 11", "shut 10", "shut 11"}));
    registry.Remove(id);
    registry.Remove(other);
}

TEST(SocketSessionRegistry, StoppedWhileGettingReadyEndsAtTheFirstBoundary) {
    SocketLog sockets;
    SocketSessionRegistry registry(sockets.CloseListener());
    const auto id = registry.Add(10, sockets.Socket(10));
    registry.StopAll();
    auto request = std::make_shared<std::atomic<bool>>(false);
    registry.SetRelaying(id, request);
    EXPECT_TRUE(request->load());
    registry.Remove(id);
}

// The tray says Bye again and again while sessions come and go; each session clears its sender
// before destroying it. Under the sanitizers a Bye through a destroyed sender fails here.
TEST(SocketSessionRegistry, ByeRacingEndingSessionsNeverReachesADestroyedSender) {
    SocketLog sockets;
    SocketSessionRegistry registry(sockets.CloseListener());
    std::atomic<bool> done{false};
    std::vector<std::thread> sessions;
    for (int t = 0; t < 4; ++t) {
        sessions.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                auto [host, device] = MakeMemoryChannelPair();
                auto sender =
                    std::make_unique<SealedDeviceSender>(*host, std::vector<uint8_t>(32, 1), true);
                const auto socket = static_cast<SessionSocket>(t * 1000 + i);
                const auto id = registry.Add(socket, sockets.Socket(socket));
                registry.SetSender(id, sender.get());
                registry.ClearSender(id);
                sender.reset();
                registry.Remove(id);
            }
        });
    }
    std::thread tray([&] {
        while (!done) {
            for (const auto& view : registry.Snapshot()) (void)registry.Disconnect(view.id);
        }
    });
    for (auto& s : sessions) s.join();
    done = true;
    tray.join();
    EXPECT_TRUE(registry.Snapshot().empty());
}

} // namespace
} // namespace quillspring
