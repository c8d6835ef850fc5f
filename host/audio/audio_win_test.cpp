// The audio leg's Windows parts under Wine: the real loopback capture's failure path (Wine has no
// loopback capture), and the AAC encoder against a scripted transform registered in-process.
#include <windows.h>

#include <mfapi.h>

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "host/audio/aac_encoder_win.h"
#include "host/audio/audio_leg.h"
#include "host/audio/loopback_capture_win.h"
#include "host/audio/testing/fake_aac_transform_win.h"
#include "host/base/log.h"

namespace quillspring {
namespace {

using testing::FakeAacScript;

// Both Start calls must fail and log the WASAPI failure ending in running without audio. The
// second Start checks that a failed attempt leaves the capture able to try again, and the double
// Stop with no thread must deliver nothing.
TEST(LoopbackCaptureWin, FailsCleanlyWithoutLoopbackAndAgain) {
    ScopedLogCapture log;
    LoopbackCapture capture;
    std::atomic<int> packets{0};
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(
            capture.Start([&](const int16_t*, uint32_t, uint32_t, int64_t) { ++packets; }));
    }
    capture.Stop();
    capture.Stop();
    EXPECT_EQ(packets, 0);
    const std::string text = log.Text();
    EXPECT_NE(text.find("[audio] WASAPI "), std::string::npos) << text;
    EXPECT_NE(text.find(" — running without audio\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("loopback up"), std::string::npos) << text;
}

// Brings up COM and Media Foundation for each test, and registers the scripted AAC transform only
// when a test asks. MakeAacEncoder's enumeration therefore finds either the fake or nothing.
class AacEncoderWin : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_LITE), S_OK);
    }
    // Unregisters the process-local fake before Media Foundation shuts down, so a later test in
    // the same process does not find it.
    void TearDown() override {
        if (factory_) MFTUnregisterLocal(factory_.Get());
        MFShutdown();
        CoUninitialize();
    }
    void Register() {
        factory_ = testing::MakeFakeAacFactory(script_);
        MFT_REGISTER_TYPE_INFO input{MFMediaType_Audio, MFAudioFormat_PCM};
        MFT_REGISTER_TYPE_INFO output{MFMediaType_Audio, MFAudioFormat_AAC};
        ASSERT_EQ(MFTRegisterLocal(factory_.Get(), MFT_CATEGORY_AUDIO_ENCODER, L"Fake AAC",
                                   MFT_ENUM_FLAG_SYNCMFT, 1, &input, 1, &output),
                  S_OK);
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(script_.mutex);
        return script_.calls;
    }

    FakeAacScript script_;
    Microsoft::WRL::ComPtr<IClassFactory> factory_;
};

// With no transform registered the enumeration fails and the factory returns null. A quiet config,
// which the hub uses for retries, logs nothing.
TEST_F(AacEncoderWin, NothingRegistered) {
    ScopedLogCapture log;
    EXPECT_EQ(MakeAacEncoder({48000, 2, 128000, false}, {}), nullptr);
    EXPECT_EQ(log.Text(), "[audio] AAC encoder MFTEnumEx(AAC) failed hr=0x80004005 — audio "
                          "disabled\n");
    ScopedLogCapture quiet;
    EXPECT_EQ(MakeAacEncoder({48000, 2, 128000, true}, {}), nullptr);
    EXPECT_EQ(quiet.Text(), "");
}

TEST_F(AacEncoderWin, TypesStreamingAndOutput) {
    Register();
    ScopedLogCapture log;
    std::vector<std::pair<std::vector<uint8_t>, int64_t>> units;
    {
        // A channel count of 0 in the config still reaches the fake as 2 channels, and 128000 bits
        // a second snaps to 16000 bytes.
        auto encoder = MakeAacEncoder(
            {48000, 0, 128000, false}, [&](std::span<const uint8_t> unit, int64_t ts) {
                units.emplace_back(std::vector(unit.begin(), unit.end()), ts);
            });
        ASSERT_NE(encoder, nullptr) << log.Text();
        const std::vector<int16_t> pcm(480 * 2, 100);
        encoder->Encode(pcm.data(), 480, 111);
        encoder->Encode(pcm.data(), 480, 222);
        encoder->Encode(pcm.data(), 0, 333); // nothing to encode
    }
    EXPECT_EQ(log.Text(), "[audio] AAC encoder ready: 48000 Hz, 2 ch, 16000 B/s\n");
    // 480 stereo frames of 16-bit samples are 480 × 2 × 2 = 1920 bytes and last 480 / 48000 s = 10
    // ms, which is 100000 in Media Foundation's 100-ns units. Sample times count from 0 while the
    // output carries the caller's timestamps, and the zero-frame Encode sends no input.
    const std::vector<std::string> expected{
        "SetOutputType AAC bits=16 rate=48000 ch=2 bytes=16000 payload=0 level=0x29",
        "SetInputType PCM bits=16 rate=48000 ch=2 block=4 avg=192000 independent=1",
        "GetAttributes",
        "Message 0x10000000", // begin streaming
        "Message 0x10000003", // start of stream
        "ProcessInput time=0 duration=100000 bytes=1920",
        "ProcessInput time=100000 duration=100000 bytes=1920",
        "Message 0x1", // drain at teardown
    };
    EXPECT_EQ(Calls(), expected);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].first, (std::vector<uint8_t>{0x21, 0}));
    EXPECT_EQ(units[0].second, 111);
    EXPECT_EQ(units[1].first, (std::vector<uint8_t>{0x21, 1}));
    EXPECT_EQ(units[1].second, 222);
}

// With inputTypeFirst the fake refuses the output type until an input type is set. The calls show
// MakeAacEncoder then setting the input type and retrying the output type.
TEST_F(AacEncoderWin, InputTypeFirstAndRefusal) {
    Register();
    script_.inputTypeFirst = true;
    EXPECT_NE(MakeAacEncoder({44100, 2, 128000, false}, {}), nullptr);
    const std::vector<std::string> calls = Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].rfind("SetOutputType refused AAC", 0), 0u);
    EXPECT_EQ(calls[1].rfind("SetInputType PCM bits=16 rate=44100", 0), 0u);
    EXPECT_EQ(calls[2].rfind("SetOutputType AAC", 0), 0u);

    // When the output type is refused in either order, creation fails with a single log line
    // naming both setters.
    script_.refuseOutputType = true;
    ScopedLogCapture log;
    EXPECT_EQ(MakeAacEncoder({96000, 2, 128000, false}, {}), nullptr);
    EXPECT_EQ(log.Text(), "[audio] AAC encoder Set{Output,Input}Type failed hr=0xc00d36b4 — "
                          "audio disabled\n");
}

// A capture that plays a few packets on its own thread, as loopback would.
class PlayingCapture : public IAudioCapture {
public:
    ~PlayingCapture() override { Stop(); }
    // Stop first joins any earlier thread, as the capture interface asks of Start. The callback
    // moves into the thread so it outlives this call.
    bool Start(PcmCallback callback) override {
        Stop();
        stop_ = false;
        thread_ = std::thread([this, callback = std::move(callback)] {
            const std::vector<int16_t> pcm(480 * 2, 7);
            for (int64_t ts = 1; !stop_; ++ts) {
                callback(pcm.data(), 480, 48000, ts);
                Sleep(5);
            }
        });
        return true;
    }
    void Stop() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The device asks, the hub starts capture and encoder, AAC frames reach the session's queue, and
// the session's end stops it all.
TEST_F(AacEncoderWin, LegThroughHubToSession) {
    Register();
    AudioHubSystem system;
    system.capture = std::make_unique<PlayingCapture>();
    // The real factory fits AacEncoderFactory as it is. GetTickCount is cut to 32 bits, the width
    // of the hub's retry timing.
    system.make_encoder = MakeAacEncoder;
    system.tick_ms = [] { return static_cast<uint32_t>(GetTickCount()); };
    AudioHub hub(std::move(system));
    AudioHubHooks hooks;
    hooks.subscribe = [&hub](AudioHub::Subscriber s) { return hub.Subscribe(std::move(s)); };
    hooks.unsubscribe = [&hub](uint64_t id) { hub.Unsubscribe(id); };
    hooks.enabled = [] { return true; };

    std::mutex mutex;
    std::vector<std::vector<uint8_t>> queued;
    {
        // Delivery runs on the capture thread, so the queue is guarded by its own mutex.
        SessionAudioLeg leg(hooks, [&](std::vector<uint8_t> m) {
            std::lock_guard lock(mutex);
            queued.push_back(std::move(m));
        });
        leg.OnClientCaps(0x2);
        // Waits up to 400 × 10 ms = 4 s for three messages.
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard lock(mutex);
                if (queued.size() >= 3) break;
            }
            Sleep(10);
        }
        EXPECT_TRUE(hub.Running());
    }
    // Leaving the block destroyed the leg, whose Disarm removed the only subscriber, so the hub
    // stopped and joined the capture thread.
    EXPECT_FALSE(hub.Running());
    std::lock_guard lock(mutex);
    ASSERT_GE(queued.size(), 3u);
    const std::vector<uint8_t>& m = queued.front();
    ASSERT_EQ(m.size(), 5u + 16u + 2u);
    EXPECT_EQ(m[0], 2);     // AudioFrame
    // Offset 5 is the low timestamp byte, 1 for the first packet. Offset 21 = 5 + 16 is the first
    // byte of the access unit.
    EXPECT_EQ(m[5], 1);     // timestamp of the first packet
    EXPECT_EQ(m[15], 2);    // AAC
    EXPECT_EQ(m[17], 0x80); // 48000 = 0xBB80
    EXPECT_EQ(m[18], 0xBB);
    EXPECT_EQ(m[21], 0x21); // the access unit
}

} // namespace
} // namespace quillspring
