#include "host/audio/audio_hub.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "host/base/log.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;

// A capture the test drives: packets are pushed by the test (on its own thread) or, with
// `threaded`, by a thread of the capture that runs from Start to Stop.
class FakeCapture : public IAudioCapture {
public:
    struct Log {
        std::atomic<int> starts{0};
        std::atomic<int> stops{0};
        std::atomic<bool> fail_start{false};
    };
    FakeCapture(Log& log, bool threaded) : log_(log), threaded_(threaded) {}
    ~FakeCapture() override { Stop(); }

    bool Start(PcmCallback callback) override {
        ++log_.starts;
        Join();
        if (log_.fail_start) return false;
        callback_ = std::move(callback);
        if (threaded_) {
            stop_ = false;
            thread_ = std::thread([this] {
                const int16_t samples[4] = {1, 2, 3, 4};
                int64_t ts = 0;
                while (!stop_) callback_(samples, 2, 48000, ++ts);
            });
        }
        return true;
    }
    void Stop() override {
        ++log_.stops;
        Join();
    }
    void Push(uint32_t rate, int64_t ts) {
        const int16_t samples[4] = {1, 2, 3, 4};
        callback_(samples, 2, rate, ts);
    }

private:
    void Join() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Log& log_;
    const bool threaded_;
    PcmCallback callback_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Encoders that emit one two-byte unit per packet, made or refused as the test says.
struct EncoderLog {
    std::vector<uint32_t> made_at; // rates
    std::vector<bool> quiet;
    bool refuse = false;
};

class FakeEncoder : public IAacEncoder {
public:
    explicit FakeEncoder(AacOutput output) : output_(std::move(output)) {}
    void Encode(const int16_t*, uint32_t frames, int64_t ts) override {
        const uint8_t unit[2] = {0xAA, static_cast<uint8_t>(frames)};
        output_(unit, ts);
    }

private:
    AacOutput output_;
};

struct Fixture {
    FakeCapture::Log capture_log;
    FakeCapture* capture = nullptr;
    EncoderLog encoders;
    uint32_t now = 1000;
    std::unique_ptr<AudioHub> hub;

    explicit Fixture(bool threaded = false) {
        auto owned = std::make_unique<FakeCapture>(capture_log, threaded);
        capture = owned.get();
        AudioHubSystem system;
        system.capture = std::move(owned);
        system.make_encoder = [this](const AacEncoderConfig& config,
                                     AacOutput output) -> std::unique_ptr<IAacEncoder> {
            encoders.made_at.push_back(config.rate);
            encoders.quiet.push_back(config.quiet);
            if (encoders.refuse) return nullptr;
            return std::make_unique<FakeEncoder>(std::move(output));
        };
        system.tick_ms = [this] { return now; };
        hub = std::make_unique<AudioHub>(std::move(system));
    }
};

uint32_t RateOf(const std::vector<uint8_t>& message) {
    return message[17] | message[18] << 8 | message[19] << 16 |
           static_cast<uint32_t>(message[20]) << 24;
}

TEST(AudioHub, IdsStartAndStop) {
    Fixture f;
    EXPECT_EQ(f.hub->Subscribe({}), 0u);
    EXPECT_EQ(f.capture_log.starts, 0);
    const uint64_t a = f.hub->Subscribe([](std::vector<uint8_t>) {});
    const uint64_t b = f.hub->Subscribe([](std::vector<uint8_t>) {});
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(f.capture_log.starts, 1);
    EXPECT_TRUE(f.hub->Running());
    f.hub->Unsubscribe(a);
    f.hub->Unsubscribe(99); // not subscribed: nothing
    EXPECT_EQ(f.capture_log.stops, 0);
    f.hub->Unsubscribe(b);
    EXPECT_EQ(f.capture_log.stops, 1);
    EXPECT_FALSE(f.hub->Running());
    EXPECT_EQ(f.hub->Subscribe([](std::vector<uint8_t>) {}), 3u);
    EXPECT_EQ(f.capture_log.starts, 2);
}

// A capture that failed to start is still stopped (joined) when the last subscriber leaves, and is
// tried again only at the next first subscriber.
TEST(AudioHub, FailedStartIsStoppedAndRetriedAtNextFirstSubscriber) {
    Fixture f;
    f.capture_log.fail_start = true;
    const uint64_t a = f.hub->Subscribe([](std::vector<uint8_t>) {});
    const uint64_t b = f.hub->Subscribe([](std::vector<uint8_t>) {});
    EXPECT_FALSE(f.hub->Running());
    EXPECT_EQ(f.capture_log.starts, 1);
    f.hub->Unsubscribe(a);
    f.hub->Unsubscribe(b);
    EXPECT_EQ(f.capture_log.stops, 1);
    f.capture_log.fail_start = false;
    (void)f.hub->Subscribe([](std::vector<uint8_t>) {});
    EXPECT_EQ(f.capture_log.starts, 2);
    EXPECT_TRUE(f.hub->Running());
}

TEST(AudioHub, FansOutInIdOrderWithTheRate) {
    Fixture f;
    std::vector<std::string> order;
    std::vector<std::vector<uint8_t>> got;
    (void)f.hub->Subscribe([&](std::vector<uint8_t> m) {
        order.push_back("first");
        got.push_back(m);
    });
    (void)f.hub->Subscribe([&](std::vector<uint8_t>) { order.push_back("second"); });
    f.capture->Push(44100, 7);
    f.capture->Push(44100, 8);
    f.capture->Push(48000, 9); // the mix rate changed: a new encoder
    EXPECT_EQ(f.encoders.made_at, (std::vector<uint32_t>{44100, 48000}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(order,
              (std::vector<std::string>{"first", "second", "first", "second", "first", "second"}));
    EXPECT_EQ(got[0].size(), 5u + 16u + 2u);
    EXPECT_EQ(got[0][0], 2);  // AudioFrame
    EXPECT_EQ(got[0][5], 7);  // the packet's timestamp
    EXPECT_EQ(got[0][15], 2); // AAC
    EXPECT_EQ(RateOf(got[0]), 44100u);
    EXPECT_EQ(RateOf(got[2]), 48000u);
}

// A rate the encoder refuses: the packets are dropped, retries come at most every five seconds,
// and after the encoder's own first line only one summary line a minute.
TEST(AudioHub, EncoderRefusalIsThrottled) {
    Fixture f;
    int delivered = 0;
    (void)f.hub->Subscribe([&](std::vector<uint8_t>) { ++delivered; });
    f.encoders.refuse = true;
    ScopedLogCapture log;
    for (int i = 0; i < 7000; ++i) { // 70 s of 10 ms packets
        f.capture->Push(96000, i);
        f.now += 10;
    }
    EXPECT_EQ(delivered, 0);
    // One try, then one every 5 s: 70 s gives 14 tries.
    EXPECT_EQ(f.encoders.made_at.size(), 14u);
    EXPECT_FALSE(f.encoders.quiet.front());
    EXPECT_TRUE(f.encoders.quiet.back());
    const std::string text = log.Text();
    EXPECT_EQ(text, "[audio] AAC encoder still failing at 96000 Hz: 12 more attempts in the "
                    "last minute\n");
    f.encoders.refuse = false;
    f.capture->Push(48000, 1); // a rate it takes: at once, and loud again on failure
    EXPECT_EQ(delivered, 1);
    EXPECT_FALSE(f.encoders.quiet.back());
}

TEST(AudioHub, EncoderFailureDropsPacketAndNextTriesAgainAfterTheWait) {
    Fixture f;
    int delivered = 0;
    (void)f.hub->Subscribe([&](std::vector<uint8_t>) { ++delivered; });
    f.encoders.refuse = true;
    f.capture->Push(48000, 1);
    f.encoders.refuse = false;
    f.capture->Push(48000, 2); // within the wait: dropped untried
    EXPECT_EQ(f.encoders.made_at.size(), 1u);
    f.now += AudioHub::kEncoderRetryMs;
    f.capture->Push(48000, 3);
    EXPECT_EQ(delivered, 1);
}

// The last subscriber leaves while the capture thread keeps fanning out: Unsubscribe returns (the
// thread is joined without the subscriber lock held) and nothing is delivered after it returned.
TEST(AudioHub, LastUnsubscribeWhileThreadFansOut) {
    for (int round = 0; round < 20; ++round) {
        Fixture f(true);
        std::atomic<bool> left{false};
        std::atomic<int> late{0};
        std::atomic<int> delivered{0};
        const uint64_t id = f.hub->Subscribe([&](std::vector<uint8_t>) {
            if (left) ++late;
            ++delivered;
            std::this_thread::yield();
        });
        while (delivered < 3) std::this_thread::yield();
        auto done = std::async(std::launch::async, [&] {
            f.hub->Unsubscribe(id);
            left = true;
        });
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "Unsubscribe hung";
        EXPECT_EQ(late, 0);
        EXPECT_FALSE(f.hub->Running());
    }
}

// A new first subscriber while the previous thread is being replaced: start and stop never
// overlap, so the capture's Start always finds the old thread joined.
TEST(AudioHub, RestartsRepeatedly) {
    Fixture f(true);
    std::atomic<int> delivered{0};
    for (int i = 0; i < 50; ++i) {
        const uint64_t id = f.hub->Subscribe([&](std::vector<uint8_t>) { ++delivered; });
        f.hub->Unsubscribe(id);
    }
    EXPECT_EQ(f.capture_log.starts, 50);
    EXPECT_EQ(f.capture_log.stops, 50);
}

} // namespace
} // namespace quillspring
