/*
 * Tests DeviceListener against a scripted listening socket whose Accept results the test queues in
 * a shared State, and checks AcceptRetryDelay and DeviceListenerPort. The fixture's opener records
 * the port and backlog it is given, the recorder collects accepted handles under its own mutex,
 * and WaitForAccepted waits up to five seconds for a count. Because State is shared, tests can
 * still see aborts, closes and destruction after the listener has dropped the socket.
 */
#include "drivers/display/stream/device_listener.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

#include "drivers/display/driver/driver_log.h"

namespace quillspring {
namespace {

// A listening socket whose accepts are scripted by the test; with nothing scripted, Accept
// blocks until Abort, like the real one.
class ScriptedListeningSocket final : public IListeningSocket {
public:
    // Shared between the fixture and the socket so that it outlives the socket: the test reads
    // destroyed after the listener has reset it.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<AcceptResult> script;
        std::vector<SocketHandle> closedAccepted;
        bool aborted = false;
        bool destroyed = false;
    };

    explicit ScriptedListeningSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~ScriptedListeningSocket() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->destroyed = true;
    }

    AcceptResult Accept() override {
        std::unique_lock<std::mutex> lock(state_->mutex);
        // Blocks until Abort or a scripted result arrives; an abort wins even while results are
        // still queued.
        state_->changed.wait(lock, [&] { return state_->aborted || !state_->script.empty(); });
        // After Abort the result carries an invalid handle; the listener checks stop_ first and
        // passes that handle to CloseAccepted.
        if (state_->aborted) return {kInvalidSocketHandle, 995};
        const AcceptResult result = state_->script.front();
        state_->script.pop_front();
        return result;
    }

    void Abort() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->aborted = true;
        state_->changed.notify_all();
    }

    void CloseAccepted(SocketHandle socket) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->closedAccepted.push_back(socket);
        state_->changed.notify_all();
    }

    uint16_t Port() const override { return 5555; }

private:
    std::shared_ptr<State> state_;
};

class DeviceListenerTest : public ::testing::Test {
protected:
    DeviceListener::Opener ScriptedOpener() {
        // Records the requested port and backlog and always returns a working scripted socket
        // sharing state_.
        return [this](uint16_t port, int backlog) {
            openedPort_ = port;
            openedBacklog_ = backlog;
            ListenResult result;
            result.socket = std::make_unique<ScriptedListeningSocket>(state_);
            return result;
        };
    }

    void Script(AcceptResult result) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->script.push_back(result);
        state_->changed.notify_all();
    }

    DeviceListener::AcceptCallback Recorder() {
        return [this](SocketHandle socket) {
            std::lock_guard<std::mutex> lock(acceptedMutex_);
            accepted_.push_back(socket);
            acceptedChanged_.notify_all();
        };
    }

    bool WaitForAccepted(size_t count) {
        std::unique_lock<std::mutex> lock(acceptedMutex_);
        // Returns false after five seconds without enough accepts, so a hung listener fails the
        // assertion instead of blocking it.
        return acceptedChanged_.wait_for(lock, std::chrono::seconds(5),
                                         [&] { return accepted_.size() >= count; });
    }

    std::shared_ptr<ScriptedListeningSocket::State> state_ =
        std::make_shared<ScriptedListeningSocket::State>();
    uint16_t openedPort_ = 0;
    int openedBacklog_ = 0;
    std::mutex acceptedMutex_;
    std::condition_variable acceptedChanged_;
    std::vector<SocketHandle> accepted_;
};

TEST_F(DeviceListenerTest, HandsEveryAcceptedSocketOverInOrder) {
    ScopedDriverLogCapture log;
    DeviceListener listener(ScriptedOpener());
    ASSERT_EQ(listener.Start(Recorder(), kDeviceListenerPort, kDeviceListenerBacklog), kHrOk);
    EXPECT_EQ(openedPort_, 27184);
    EXPECT_EQ(openedBacklog_, 8);
    EXPECT_EQ(listener.Port(), 5555);
    EXPECT_TRUE(log.Contains("[quillspring] DeviceListener: listening on loopback (one display "
                             "per connection; adb reverse / AOA expected)\n"));
    // Each scripted result is consumed by one Accept in queue order, so the callback must see 11
    // and then 12.
    Script({11, 0});
    Script({12, 0});
    ASSERT_TRUE(WaitForAccepted(2));
    EXPECT_EQ(accepted_, (std::vector<SocketHandle>{11, 12}));
}

// A peer that resets before it is accepted makes accept fail; the listener must go on.
TEST_F(DeviceListenerTest, TransientAcceptFailuresDoNotEndTheListener) {
    ScopedDriverLogCapture log;
    DeviceListener listener(ScriptedOpener());
    ASSERT_EQ(listener.Start(Recorder(), 0, 8), kHrOk);
    constexpr uint32_t kConnectionReset = 10054;
    // Each failure is the first in its run, because a success in between resets the count, so
    // AcceptRetryDelay gives no pause and the log line is written both times.
    Script({kInvalidSocketHandle, kConnectionReset});
    Script({21, 0});
    Script({kInvalidSocketHandle, kConnectionReset});
    Script({22, 0});
    ASSERT_TRUE(WaitForAccepted(2));
    EXPECT_EQ(accepted_, (std::vector<SocketHandle>{21, 22}));
    EXPECT_EQ(log.Count("[quillspring] DeviceListener: accept failed err=10054; accepting again\n"),
              2u);
}

TEST_F(DeviceListenerTest, WithoutACallbackAcceptedSocketsAreClosed) {
    DeviceListener listener(ScriptedOpener());
    ASSERT_EQ(listener.Start(nullptr, 0, 8), kHrOk);
    Script({31, 0});
    Script({32, 0});
    // The no-callback path hands each handle to CloseAccepted, so the test waits on the socket's
    // own condition variable.
    std::unique_lock<std::mutex> lock(state_->mutex);
    ASSERT_TRUE(state_->changed.wait_for(lock, std::chrono::seconds(5),
                                         [&] { return state_->closedAccepted.size() == 2; }));
}

TEST_F(DeviceListenerTest, StopEndsABlockedAcceptAndIsIdempotent) {
    DeviceListener listener(ScriptedOpener());
    ASSERT_EQ(listener.Start(Recorder(), 0, 8), kHrOk);
    // With nothing scripted, Stop must abort the blocked Accept and join within five seconds.
    auto stopping = std::async(std::launch::async, [&] { listener.Stop(); });
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Stop resets the socket after the join, so the scripted socket is already destroyed here.
    EXPECT_TRUE(state_->destroyed);
    EXPECT_EQ(listener.Port(), 0);
    listener.Stop();
    // A stopped listener is not started again.
    EXPECT_EQ(listener.Start(Recorder(), 0, 8), kHrFail);
}

TEST_F(DeviceListenerTest, FailedStartsAreLoggedByStep) {
    struct Case {
        ListenStep step;
        uint32_t error;
        const char* line;
        HResult hr;
    };
    // Each expected HResult is 0x80070000 | error, as the header states: 10048 is 0x2740, giving
    // 0x80072740.
    const Case cases[] = {
        {ListenStep::Startup, 10091, "[quillspring] DeviceListener: WSAStartup failed\n",
         static_cast<HResult>(0x8007276Bu)},
        {ListenStep::Socket, 10024, "[quillspring] DeviceListener: socket() failed\n",
         static_cast<HResult>(0x80072728u)},
        {ListenStep::BindListen, 10048, "[quillspring] DeviceListener: bind/listen failed\n",
         static_cast<HResult>(0x80072740u)},
    };
    for (const Case& c : cases) {
        ScopedDriverLogCapture log;
        // The opener returns no socket, only the failed step and error code, so Start takes its
        // failure path.
        DeviceListener listener([&](uint16_t, int) {
            ListenResult result;
            result.failedStep = c.step;
            result.error = c.error;
            return result;
        });
        EXPECT_EQ(listener.Start(Recorder(), 1, 8), c.hr) << c.line;
        // The whole captured log must equal one line, so nothing else, such as the listening line,
        // may be written.
        EXPECT_EQ(log.Text(), c.line);
        EXPECT_EQ(listener.Port(), 0);
    }
}

TEST(AcceptRetryDelay, GrowsWhileFailuresRepeat) {
    using std::chrono::milliseconds;
    EXPECT_EQ(AcceptRetryDelay(1), milliseconds(0));
    EXPECT_EQ(AcceptRetryDelay(2), milliseconds(50));
    EXPECT_EQ(AcceptRetryDelay(3), milliseconds(100));
    EXPECT_EQ(AcceptRetryDelay(6), milliseconds(800));
    EXPECT_EQ(AcceptRetryDelay(7), milliseconds(1000));
    EXPECT_EQ(AcceptRetryDelay(1000), milliseconds(1000));
}

TEST(DeviceListenerPort, FixedUnlessATestMovesIt) {
    EXPECT_EQ(DeviceListenerPort(), 27184);
    OverrideDeviceListenerPortForTesting(40001);
    EXPECT_EQ(DeviceListenerPort(), 40001);
    // Restoring 0 matters because the override is a process-wide global and would otherwise carry
    // into later tests.
    OverrideDeviceListenerPortForTesting(0);
    EXPECT_EQ(DeviceListenerPort(), 27184);
}

} // namespace
} // namespace quillspring
