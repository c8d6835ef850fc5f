// The capture loop and the pointer thread on Wine's Direct3D 11, with a scripted swap chain and
// pointer, a recording encoder, and a real client connection whose device end is a FakeWire.
#include "drivers/display/capture/swap_chain_processor_win.h"

#include <chrono>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "drivers/display/driver/driver_log.h"
#include "drivers/display/testing/d3d_test_support_win.h"
#include "drivers/display/testing/fake_stream_socket.h"

using Microsoft::WRL::ComPtr;

namespace quillspring {
namespace {

// Polls the predicate every 2 ms, ms / 2 times (1500 polls for the default 3000), then checks once
// more so a condition that turns true during the last sleep still counts; false means it timed
// out.
template <typename Predicate> bool WaitUntil(Predicate predicate, int ms = 3000) {
    for (int i = 0; i < ms / 2; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return predicate();
}

// What the recording encoders of one test saw.
struct EncoderRecord {
    // Guards every field below, which the encoders on the capture thread, the encoder factory and
    // the test all read and write.
    std::mutex mutex;
    uint32_t backend = kBackendNvenc;
    bool hevcSupported = true;
    bool available = true;
    // Each Encode pops one scripted result from the front.
    std::deque<HRESULT> results; // Encode results, S_OK when exhausted
    std::vector<EncoderParams> created;
    // textures and times get one entry per Encode call, in call order, so textures.size() is the
    // number of encodes so far.
    std::vector<ID3D11Texture2D*> textures;
    std::vector<int64_t> times;
    std::vector<Viewport> viewports;
    int keyframeRequests = 0;
    // Any stall event set here is closed by the destructor.
    HANDLE stall = nullptr; // when set, every Encode waits for it

    ~EncoderRecord() {
        if (stall != nullptr) CloseHandle(stall);
    }

    size_t Encodes() {
        std::lock_guard lock(mutex);
        return textures.size();
    }
    size_t Created() {
        std::lock_guard lock(mutex);
        return created.size();
    }
};

// Records every call into the shared EncoderRecord and, when an encode succeeds, hands the sink
// one fixed packet stamped with the frame's time, so the connection has a VideoFrame to send.
class RecordingEncoder final : public IFrameEncoder {
public:
    RecordingEncoder(EncoderRecord& record, EncoderSink sink)
        : record_(record), sink_(std::move(sink)) {}
    HResult Initialize(const EncoderParams& params) override {
        params_ = params;
        return S_OK;
    }
    // Takes the scripted result and copies the stall handle under the lock, then waits outside it,
    // so the test can still read the record (Encodes()) while a call is stuck; a failed result
    // sends nothing to the sink.
    HResult Encode(ID3D11Texture2D* frame, int64_t qpc) override {
        HRESULT hr = S_OK;
        HANDLE stall = nullptr;
        {
            std::lock_guard lock(record_.mutex);
            record_.textures.push_back(frame);
            record_.times.push_back(qpc);
            if (!record_.results.empty()) {
                hr = record_.results.front();
                record_.results.pop_front();
            }
            stall = record_.stall;
        }
        if (stall != nullptr) WaitForSingleObject(stall, INFINITE);
        if (SUCCEEDED(hr) && sink_) sink_({{0, 0, 0, 1, 0x65}, qpc, true});
        return hr;
    }
    void RequestKeyframe() override {
        std::lock_guard lock(record_.mutex);
        ++record_.keyframeRequests;
    }
    void SetViewport(const Viewport& viewport) override {
        std::lock_guard lock(record_.mutex);
        record_.viewports.push_back(viewport);
    }
    // Read live from the record, so a test sets record.backend before Start to choose what the
    // processor sees.
    uint32_t Backend() const override { return record_.backend; }
    // Reports the codec Initialize received, which the factory may have lowered from HEVC to
    // H.264, not the one the processor asked for.
    uint32_t Codec() const override { return params_.codec; }

private:
    EncoderRecord& record_;
    EncoderSink sink_;
    EncoderParams params_;
};

// The framework's side of one swap chain.
struct FakeSwapChain {
    // Guards frames, endless, acquired and finished, which the capture thread reaches through the
    // calls built by Calls().
    std::mutex mutex;
    std::deque<ComPtr<ID3D11Texture2D>> frames;
    // Auto-reset event given to the processor as its new-frame event; each Present signals it
    // once.
    HANDLE newFrame = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HRESULT setDeviceResult = S_OK;
    HRESULT acquireFailure = S_OK;   // returned once the queued frames are taken
    HANDLE gate = nullptr;           // when set, setDevice waits for it
    ComPtr<ID3D11Texture2D> endless; // when set, a new frame is always there
    // acquired counts each surface handed out and finished each finishedProcessingFrame call;
    // tests compare the two to check that every frame taken is handed back.
    int acquired = 0;
    int finished = 0;
    // Atomic because tests read it without taking the mutex.
    std::atomic<int> deleted{0};

    ~FakeSwapChain() {
        CloseHandle(newFrame);
        if (gate != nullptr) CloseHandle(gate);
    }
    void SetEndless(ComPtr<ID3D11Texture2D> frame) {
        std::lock_guard lock(mutex);
        endless = std::move(frame);
    }
    void Present(ComPtr<ID3D11Texture2D> frame) {
        {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(frame));
        }
        SetEvent(newFrame);
    }
    // Each lambda captures this, so the FakeSwapChain must outlive any processor built from these
    // calls.
    SwapChainCalls Calls() {
        SwapChainCalls calls;
        calls.setDevice = [this](IDXGIDevice* device) {
            // The gate is waited on outside the mutex, so a test can hold the run in its device
            // setup and release it later; a null device gives E_POINTER, any other gives the
            // scripted setDeviceResult.
            if (gate != nullptr) WaitForSingleObject(gate, INFINITE);
            return device != nullptr ? setDeviceResult : E_POINTER;
        };
        calls.releaseAndAcquire = [this](ComPtr<IDXGIResource>& surface) -> HRESULT {
            std::lock_guard lock(mutex);
            // The endless texture is handed out on every call without being used up, so a frame is
            // always waiting.
            if (endless) {
                ++acquired;
                return endless.As(&surface);
            }
            // With no frame queued this is E_PENDING unless a failure was scripted, and a scripted
            // failure then comes back on every later empty call.
            if (frames.empty()) return FAILED(acquireFailure) ? acquireFailure : E_PENDING;
            const HRESULT hr = frames.front().As(&surface);
            frames.pop_front();
            ++acquired;
            return hr;
        };
        calls.finishedProcessingFrame = [this] {
            std::lock_guard lock(mutex);
            ++finished;
            return S_OK;
        };
        calls.deleteSwapChain = [this] { ++deleted; };
        return calls;
    }
};

// The framework's hardware pointer: tests script what each query answers.
struct FakePointer {
    // Guards caps, dataEvent and answers, shared by the pointer thread's query and the test's
    // Report.
    std::mutex mutex;
    // Atomic because tests read it without the mutex.
    std::atomic<int> setups{0};
    HardwareCursorCaps caps;
    HANDLE dataEvent = nullptr;
    std::deque<std::pair<HardwareCursorQuery, std::vector<uint8_t>>> answers;

    HardwareCursorCalls Calls() {
        HardwareCursorCalls calls;
        // Keeps the caps the processor asked for and the event it waits on, so Report can wake it.
        calls.setup = [this](const HardwareCursorCaps& c, HANDLE event) {
            std::lock_guard lock(mutex);
            caps = c;
            dataEvent = event;
            ++setups;
            return S_OK;
        };
        // Pops one scripted answer and copies its shape bytes into the processor's buffer; with
        // nothing queued the query fails with E_FAIL.
        calls.query = [this](uint32_t, std::span<uint8_t> buffer, HardwareCursorQuery& result) {
            std::lock_guard lock(mutex);
            if (answers.empty()) return E_FAIL;
            result = answers.front().first;
            std::copy(answers.front().second.begin(), answers.front().second.end(), buffer.begin());
            answers.pop_front();
            return S_OK;
        };
        return calls;
    }
    // Queues one answer and signals the event the processor gave at setup, so the pointer thread
    // queries once more.
    void Report(HardwareCursorQuery query, std::vector<uint8_t> shape = {}) {
        std::lock_guard lock(mutex);
        answers.emplace_back(query, std::move(shape));
        SetEvent(dataEvent);
    }
};

class SwapChainProcessorTest : public ::testing::Test {
protected:
    // Builds a connection over a FakeWire on a real Direct3D 11 device, with four 64x48 test
    // pictures and a clock driven by the fixture's counters; with no device the test stops here.
    void SetUp() override {
        TestDevice test = CreateTestDevice();
        ASSERT_TRUE(test.device) << "no Direct3D 11 device (is the display up?)";
        device_ = std::make_shared<Direct3DDevice>();
        device_->device = test.device;
        device_->context = test.context;
        testDevice_ = test;
        for (uint32_t i = 0; i < 4; ++i)
            frames_.push_back(CreateTestPictureTexture(test, 64, 48, i));
        wire_ = std::make_shared<FakeWire>();
        DriverClock clock;
        // Each tick read returns the current value and adds tickStep_ (0 by default, so time
        // stands still); each counter read adds counterStep_ at 10 MHz, so a step of 300000 is 30
        // ms per read.
        clock.tickMs = [this] { return tick_.fetch_add(tickStep_); };
        clock.performanceCounter = [this] { return counter_.fetch_add(counterStep_); };
        clock.performanceFrequency = [] { return uint64_t{10000000}; };
        clock_ = clock;
        connection_ =
            std::make_shared<ClientConnection>(std::make_unique<FakeStreamSocket>(wire_), clock);
        ASSERT_TRUE(connection_->Start());
    }
    // The processor goes first, while the connection it was given is still open.
    void TearDown() override {
        processor_.reset();
        if (connection_) connection_->Close();
    }

    // Zero fpsNum and fpsDen leave the refresh rate uncommitted; the hello then reports 60/1, as a
    // test below shows.
    void Start(uint32_t fpsNum = 0, uint32_t fpsDen = 0) {
        SwapChainProcessorSetup setup;
        setup.swapChain = swapChain_.Calls();
        setup.cursor = pointer_.Calls();
        setup.device = device_;
        setup.newFrameEvent = swapChain_.newFrame;
        setup.connection = connection_;
        setup.fpsNum = fpsNum;
        setup.fpsDen = fpsDen;
        // The setup goes with the processor, so the token expires when the processor is freed.
        auto token = std::make_shared<int>();
        processorAlive_ = token;
        // Returns null while available is false; it records the params as asked but initializes a
        // copy with HEVC lowered to H.264 when hevcSupported is false, so created shows the
        // request and Codec() shows what was applied.
        setup.createEncoder = [this, token](ID3D11Device*, const EncoderParams& params,
                                            EncoderSink sink) -> std::unique_ptr<IFrameEncoder> {
            std::lock_guard lock(encoders_.mutex);
            if (!encoders_.available) return nullptr;
            EncoderParams applied = params;
            if (applied.codec == kCodecHevc && !encoders_.hevcSupported) applied.codec = kCodecH264;
            encoders_.created.push_back(params);
            auto encoder = std::make_unique<RecordingEncoder>(encoders_, std::move(sink));
            encoder->Initialize(applied);
            return encoder;
        };
        setup.bitrateOverride = [this] { return bitrateOverride_; };
        setup.clock = clock_;
        setup.stopWaitMs = stopWaitMs_;
        // The token now lives only in the setup's factory, so processorAlive_ expires when the
        // processor and its setup are freed.
        processor_ = std::make_unique<SwapChainProcessor>(std::move(setup));
    }

    // Frames are made before the processor starts, so the test never draws while the capture
    // thread copies.
    ComPtr<ID3D11Texture2D> Frame(uint32_t index = 0) { return frames_.at(index); }
    // After the device end sends the caps, this waits until the connection has parsed them, so the
    // next step already sees the features.
    void DeviceSendsCaps(uint32_t mask) {
        wire_->DeviceSends(BuildClientCapsMessage(mask));
        ASSERT_TRUE(WaitUntil([&] { return connection_->ClientFeatures() == mask; }));
    }
    // Parses every Hello the driver has sent so far, in order.
    std::vector<HelloMessage> Hellos() {
        std::vector<HelloMessage> hellos;
        for (const auto& message : wire_->DriverMessages()) {
            if (message.type == static_cast<uint8_t>(StreamMessageType::Hello)) {
                hellos.push_back(*ParseHello(message.payload));
            }
        }
        return hellos;
    }
    void StreamThenAnnounceHevc();
    void CheckViewportAck(uint32_t backend, const Viewport& expectedAck, const char* expectedLine);
    // Copies out the driver's messages of one type, in the order they were sent.
    std::vector<FakeWire::Message> Messages(StreamMessageType type) {
        std::vector<FakeWire::Message> found;
        for (auto& message : wire_->DriverMessages()) {
            if (message.type == static_cast<uint8_t>(type)) found.push_back(std::move(message));
        }
        return found;
    }

    TestDevice testDevice_;
    std::vector<ComPtr<ID3D11Texture2D>> frames_;
    std::shared_ptr<Direct3DDevice> device_;
    std::shared_ptr<FakeWire> wire_;
    // tick_ and counter_ start away from zero; the steps say how far each read moves them.
    std::atomic<uint64_t> tick_{1000};
    std::atomic<uint64_t> tickStep_{0};
    std::atomic<uint64_t> counter_{50000000};
    std::atomic<uint64_t> counterStep_{1};
    DriverClock clock_;
    std::shared_ptr<ClientConnection> connection_;
    FakeSwapChain swapChain_;
    FakePointer pointer_;
    EncoderRecord encoders_;
    std::optional<uint32_t> bitrateOverride_;
    // Given to the processor as stopWaitMs; tests lower it so Retire gives up sooner.
    DWORD stopWaitMs_ = 1000;
    std::unique_ptr<SwapChainProcessor> processor_;
    std::weak_ptr<int> processorAlive_;
};

// The first frame must bring one hello with the frame's 64x48 size, the committed 120/1 rate, the
// NVENC kind and H.264, a default bitrate of 20000000, and an encode of the presented texture
// itself under the full viewport.
TEST_F(SwapChainProcessorTest, FirstFrameCreatesTheEncoderAndAnnouncesTheStream) {
    ScopedDriverLogCapture log;
    Start(120, 1);
    auto frame = Frame();
    swapChain_.Present(frame);
    ASSERT_TRUE(WaitUntil([&] { return encoders_.Encodes() >= 1; }));
    ASSERT_TRUE(wire_->WaitForDriverMessages(StreamMessageType::VideoFrame, 1));
    const auto hellos = Hellos();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].width, 64u);
    EXPECT_EQ(hellos[0].height, 48u);
    EXPECT_EQ(hellos[0].fpsNum, 120u);
    EXPECT_EQ(hellos[0].fpsDen, 1u);
    EXPECT_EQ(hellos[0].encoderKind, static_cast<uint8_t>(EncoderKind::Nvenc));
    EXPECT_FALSE(hellos[0].isHevc);
    {
        std::lock_guard lock(encoders_.mutex);
        EXPECT_EQ(encoders_.created[0].bitrateBps, 20000000u);
        EXPECT_EQ(encoders_.textures[0], frame.Get());
        EXPECT_EQ(encoders_.viewports, std::vector<Viewport>{kFullViewport});
    }
    EXPECT_TRUE(log.Contains("[quillspring][diag] encoder created -> frames will stream\n"));
    EXPECT_EQ(swapChain_.deleted, 0);
}

// No rate is committed and the bitrate hook returns a value, so the hello carries 60/1 and that
// bitrate, and the log names the override.
TEST_F(SwapChainProcessorTest, UncommittedRefreshAndBitrateOverride) {
    bitrateOverride_ = 1000000;
    ScopedDriverLogCapture log;
    Start();
    swapChain_.Present(Frame());
    ASSERT_TRUE(WaitUntil([&] { return Hellos().size() == 1; }));
    const HelloMessage hello = Hellos()[0];
    EXPECT_EQ(hello.fpsNum, 60u);
    EXPECT_EQ(hello.fpsDen, 1u);
    EXPECT_EQ(hello.bitrateBps, 1000000u);
    EXPECT_TRUE(log.Contains("[quillspring] encoder bitrate override: 1000000 bps (registry)\n"));
}

// After one present and no further frames, the first encode uses the presented texture and the
// next three share another texture with strictly rising times, so a still screen is re-encoded
// from a held copy.
TEST_F(SwapChainProcessorTest, StillScreenRepeatsTheHeldCopyWithTheCurrentTime) {
    counterStep_ = 300000; // every counter read moves 30 ms
    Start();
    auto frame = Frame();
    swapChain_.Present(frame);
    ASSERT_TRUE(WaitUntil([&] { return encoders_.Encodes() >= 4; }));
    std::lock_guard lock(encoders_.mutex);
    EXPECT_EQ(encoders_.textures[0], frame.Get());
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_NE(encoders_.textures[i], frame.Get()); // the held copy
        EXPECT_EQ(encoders_.textures[i], encoders_.textures[1]);
        EXPECT_GT(encoders_.times[i], encoders_.times[i - 1]);
    }
}

// With no encoder there is still one hello, of kind None, and both frames are handed back; the
// factory records nothing because it returns before recording.
TEST_F(SwapChainProcessorTest, NoEncoderAnnouncesKindFourAndOnlyReleasesFrames) {
    encoders_.available = false;
    ScopedDriverLogCapture log;
    Start();
    swapChain_.Present(Frame());
    swapChain_.Present(Frame());
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(swapChain_.mutex);
        return swapChain_.finished == 2;
    }));
    const auto hellos = Hellos();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].encoderKind, static_cast<uint8_t>(EncoderKind::None));
    EXPECT_TRUE(
        log.Contains("[quillspring][diag] encoder NULL -> Hello sent but NO frames will stream\n"));
    EXPECT_EQ(encoders_.Created(), 0u);
}

// The first Encode reports a removed device; the next frame must bring a second encoder and
// another encode, yet no second hello.
TEST_F(SwapChainProcessorTest, DeviceLossRebuildsTheEncoderWithoutANewHello) {
    encoders_.results = {DXGI_ERROR_DEVICE_REMOVED};
    Start();
    swapChain_.Present(Frame());
    ASSERT_TRUE(WaitUntil([&] { return encoders_.Encodes() == 1; }));
    swapChain_.Present(Frame(1));
    ASSERT_TRUE(WaitUntil([&] { return encoders_.Created() == 2 && encoders_.Encodes() >= 2; }));
    EXPECT_EQ(Hellos().size(), 1u);
}

// An H.264 stream whose device announces HEVC after the first Bind, then two more frames.
void SwapChainProcessorTest::StreamThenAnnounceHevc() {
    Start();
    swapChain_.Present(Frame());
    ASSERT_TRUE(WaitUntil([&] { return Hellos().size() == 1; }));
    // The caps come after the first hello, so any HEVC change has to happen in the middle of the
    // stream.
    DeviceSendsCaps(kClientCapsHevc);
    swapChain_.Present(Frame(1));
    swapChain_.Present(Frame(2));
    ASSERT_TRUE(WaitUntil([&] { return encoders_.Encodes() >= 3; }));
}

// The second hello announces HEVC, and the encoder is rebuilt only once across the later frames.
TEST_F(SwapChainProcessorTest, LateHevcCapsRebuildOnceAndRebind) {
    StreamThenAnnounceHevc();
    ASSERT_TRUE(WaitUntil([&] { return Hellos().size() == 2; }));
    EXPECT_TRUE(Hellos()[1].isHevc);
    EXPECT_EQ(encoders_.Created(), 2u); // once, not on every frame
}

// The factory lowers the rebuild to H.264, so the upgrade is still tried and logged once, but
// since the codec stays the same no second hello goes out.
TEST_F(SwapChainProcessorTest, LateHevcWithoutAnHevcEncoderStaysH264) {
    encoders_.hevcSupported = false;
    ScopedDriverLogCapture log;
    StreamThenAnnounceHevc();
    EXPECT_EQ(encoders_.Created(), 2u);
    EXPECT_EQ(Hellos().size(), 1u);
    EXPECT_EQ(log.Count("[quillspring] late HEVC caps -> upgrading H.264 -> HEVC\n"), 1u);
}

// The device asks for a zoomed viewport; the ack tells what the encoder applies.
void SwapChainProcessorTest::CheckViewportAck(uint32_t backend, const Viewport& expectedAck,
                                              const char* expectedLine) {
    // 0x8000 is 32768 for width and height, as the log lines below print them in Q16.
    const Viewport zoom{0, 0, 0x8000, 0x8000};
    encoders_.backend = backend;
    ScopedDriverLogCapture log;
    Start();
    swapChain_.Present(Frame());
    ASSERT_TRUE(WaitUntil([&] { return Hellos().size() == 1; }));
    wire_->DeviceSends(BuildViewportMessage(zoom));
    // The wait makes sure the connection holds the viewport before the next frame is presented.
    ASSERT_TRUE(WaitUntil([&] { return connection_->CurrentViewport() == zoom; }));
    swapChain_.Present(Frame(3)); // the viewport is applied with the next encode
    ASSERT_TRUE(wire_->WaitForDriverMessages(StreamMessageType::ViewportAck, 1));
    EXPECT_EQ(*ParseViewport(Messages(StreamMessageType::ViewportAck)[0].payload), expectedAck);
    EXPECT_TRUE(WaitUntil([&] { return log.Contains(expectedLine); })); // it follows the ack
    std::lock_guard lock(encoders_.mutex);
    // Whatever the ack says, the encoder was given the requested viewport and at least one
    // keyframe request.
    EXPECT_EQ(encoders_.viewports.back(), zoom);
    EXPECT_GE(encoders_.keyframeRequests, 1);
}

// For NVENC the ack reports the whole monitor, and the log marks the applied viewport as full.
TEST_F(SwapChainProcessorTest, ViewportAckOfNvencIsTheWholeMonitor) {
    CheckViewportAck(kBackendNvenc, kFullViewport,
                     "viewport -> x=0 y=0 w=32768 h=32768 (Q16) [full]\n");
}

// For the Media Foundation backend the ack is the requested viewport itself.
TEST_F(SwapChainProcessorTest, ViewportAckOfMediaFoundationIsTheViewport) {
    CheckViewportAck(kBackendMediaFoundationHardware, {0, 0, 0x8000, 0x8000},
                     "viewport -> x=0 y=0 w=32768 h=32768 (Q16)\n");
}

// With acquire failing and no frame queued, the run ends on its own and deletes the swap chain it
// owns once; freeing the processor later does not delete it again.
TEST_F(SwapChainProcessorTest, FrameworkFailureEndsTheRunAndDeletesAnOwnedSwapChain) {
    swapChain_.acquireFailure = E_UNEXPECTED;
    Start();
    ASSERT_TRUE(WaitUntil([&] { return swapChain_.deleted == 1; }));
    processor_.reset();
    EXPECT_EQ(swapChain_.deleted, 1);

    // On departure the monitor takes the swap chain back before the processor goes.
    swapChain_.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Start();
    processor_->ReleaseSwapChainOwnership();
    SetEvent(swapChain_.gate);
    processor_.reset();
    EXPECT_EQ(swapChain_.deleted, 1);
}

// A failed setDevice ends the run with the swap chain deleted and the pointer never set up, and no
// pointer thread outlives the processor.
TEST_F(SwapChainProcessorTest, SetDeviceFailureDeletesTheSwapChainWithoutAPointerThread) {
    swapChain_.setDeviceResult = E_FAIL;
    Start();
    ASSERT_TRUE(WaitUntil([&] { return swapChain_.deleted == 1; }));
    EXPECT_EQ(pointer_.setups, 0);
    processor_.reset();
    EXPECT_EQ(SwapChainProcessor::LivePointerThreads(), 0);
}

// Every third round sleeps 1 ms, so the stops land both before and after the run has started; none
// may leave a pointer thread running.
TEST_F(SwapChainProcessorTest, AssignUnassignStormLeavesNoPointerThread) {
    for (int i = 0; i < 200; ++i) {
        Start();
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        processor_.reset();
    }
    EXPECT_EQ(SwapChainProcessor::LivePointerThreads(), 0);
}

// A screen that changes faster than its frames are encoded always has a new frame waiting when the
// run comes back for one; the run still ends within a frame when asked.
TEST_F(SwapChainProcessorTest, AScreenThatNeverGoesStillStopsWithinAFrame) {
    swapChain_.SetEndless(Frame());
    Start();
    ASSERT_TRUE(WaitUntil([&] { return encoders_.Encodes() >= 3; }));
    // Frees the processor on another thread, so a stop that never comes fails the test after 5 s
    // instead of hanging it.
    auto stopping = std::async(std::launch::async, [this] { processor_.reset(); });
    const bool stopped = stopping.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    swapChain_.SetEndless(nullptr); // lets a run that missed its stop end, so the test does
    stopping.wait();
    EXPECT_TRUE(stopped) << "the run looked for its end only while no frame was waiting";
    std::lock_guard lock(swapChain_.mutex);
    EXPECT_EQ(swapChain_.finished, swapChain_.acquired) << "every frame taken is handed back";
}

// An encoder call that never returns holds up neither the framework's unassign nor a departure:
// the run is cut off from the framework, which may free the swap chain at once, and it is joined
// and freed on its own once the call returns.
TEST_F(SwapChainProcessorTest, AStuckEncoderIsLeftBehindCutOffFromTheFramework) {
    ScopedDriverLogCapture log;
    // Manual-reset, so once set it frees every Encode; a 50 ms stop wait makes Retire give up
    // quickly.
    encoders_.stall = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stopWaitMs_ = 50;
    Start();
    swapChain_.Present(Frame());
    ASSERT_TRUE(WaitUntil([&] { return encoders_.Encodes() == 1; })); // inside the call

    // Retire runs on another thread so it can be timed while the encode is still stuck.
    auto retiring = std::async(std::launch::async,
                               [this] { SwapChainProcessor::Retire(std::move(processor_)); });
    const bool returned = retiring.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Lets the stuck encode return, so the left-behind run can finish.
    SetEvent(encoders_.stall);
    retiring.wait();
    ASSERT_TRUE(returned) << "Retire waited for the encoder";
    EXPECT_TRUE(log.Contains("[quillspring] capture: the run did not end within 50 ms (an encoder "
                             "call or a send is stuck) -> cut off from the swap chain, it ends on "
                             "its own\n"));
    // The run ends once the encode returns, then its processor and setup are freed, which expires
    // the token.
    ASSERT_TRUE(WaitUntil([&] { return processorAlive_.expired(); }))
        << "the left-behind run ends and its processor is freed";
    EXPECT_EQ(SwapChainProcessor::LivePointerThreads(), 0);
    std::lock_guard lock(swapChain_.mutex);
    EXPECT_EQ(swapChain_.acquired, 1);
    EXPECT_EQ(swapChain_.finished, 0) << "no framework call after Retire returned";
    EXPECT_EQ(swapChain_.deleted, 0) << "the framework took its swap chain back";
}

// A run that ends in time is joined by Retire itself, and the owned swap chain goes as usual.
TEST_F(SwapChainProcessorTest, RetireJoinsARunThatEndsInTime) {
    // A stop wait this long means the run always ends before Retire would give up.
    stopWaitMs_ = 10000; // however slow the machine
    Start();
    swapChain_.Present(Frame());
    ASSERT_TRUE(WaitUntil([&] { return encoders_.Encodes() == 1; }));
    // The capture starts after the first encode, so only lines from Retire are checked.
    ScopedDriverLogCapture log;
    SwapChainProcessor::Retire(std::move(processor_));
    // Retire itself freed the processor before returning.
    EXPECT_TRUE(processorAlive_.expired());
    EXPECT_EQ(swapChain_.deleted, 1);
    EXPECT_FALSE(log.Contains("capture: the run did not end"));
}

// Ticks move half a second per read, so any wait on ticks passes quickly; without the caps the
// pointer is never set up and no positions go out.
TEST_F(SwapChainProcessorTest, DeviceWithoutHardwareCursorKeepsThePointerInTheVideo) {
    tickStep_ = 500; // each tick read moves half a second
    ScopedDriverLogCapture log;
    Start();
    ASSERT_TRUE(WaitUntil([&] {
        return log.Contains("[quillspring] hw cursor: client has no HW_CURSOR cap -> pointer stays "
                            "in the video\n");
    }));
    EXPECT_EQ(pointer_.setups, 0);
    EXPECT_TRUE(Messages(StreamMessageType::CursorPosition).empty());
}

TEST_F(SwapChainProcessorTest, HardwareCursorSendsShapesAndPositions) {
    // The caps are sent before Start, so the processor sees the hardware cursor feature from the
    // beginning.
    DeviceSendsCaps(kClientCapsHardwareCursor);
    ScopedDriverLogCapture log;
    Start();
    swapChain_.Present(Frame()); // binds, so cursor messages go out
    ASSERT_TRUE(WaitUntil([&] { return pointer_.setups == 1 && Hellos().size() == 1; }));
    {
        std::lock_guard lock(pointer_.mutex);
        // The caps the processor asked the framework for.
        EXPECT_EQ(pointer_.caps.size, 20u);
        EXPECT_EQ(pointer_.caps.colorXorSupport, 3u);
        EXPECT_TRUE(pointer_.caps.alphaSupport);
        EXPECT_EQ(pointer_.caps.maxX, 128u);
    }
    EXPECT_TRUE(
        WaitUntil([&] { return log.Contains("[quillspring] hw cursor: setup -> 0x00000000\n"); }));

    // Binding may resend the cached position, so the checks look at what arrived, not at counts.
    const auto lastPosition = [&]() -> std::optional<CursorPositionMessage> {
        const auto positions = Messages(StreamMessageType::CursorPosition);
        if (positions.empty()) return std::nullopt;
        return ParseCursorPosition(positions.back().payload);
    };
    HardwareCursorQuery moved;
    moved.visible = true;
    moved.x = 10;
    moved.y = 20;
    pointer_.Report(moved); // before any shape: not visible
    ASSERT_TRUE(WaitUntil([&] { return lastPosition().has_value(); }));
    EXPECT_FALSE(lastPosition()->visible);

    HardwareCursorQuery shaped = moved;
    shaped.shapeUpdated = true;
    shaped.shapeId = 7;
    // A 2x2 alpha shape with a pitch of 8 bytes (2 pixels of 4 bytes), so the 16 bytes below are
    // its two rows.
    shaped.shape = {kCursorShapeTypeAlpha, 2, 2, 8, 0, 0};
    pointer_.Report(shaped, std::vector<uint8_t>(16, 0x40));
    ASSERT_TRUE(WaitUntil([&] { return lastPosition()->shapeId == 7; }));
    EXPECT_TRUE(lastPosition()->visible);
    EXPECT_EQ(lastPosition()->x, 10);

    HardwareCursorQuery tooBig = moved;
    tooBig.shapeUpdated = true;
    tooBig.shapeId = 8;
    // Width 129 is one more than the maxX of 128 the processor asked for, so the position says
    // hidden under the new id and no second shape is sent.
    tooBig.shape = {kCursorShapeTypeAlpha, 129, 32, 129 * 4, 0, 0};
    pointer_.Report(tooBig);
    ASSERT_TRUE(WaitUntil([&] { return lastPosition()->shapeId == 8; }));
    EXPECT_FALSE(lastPosition()->visible);
    const auto shapes = Messages(StreamMessageType::CursorShape);
    ASSERT_EQ(shapes.size(), 1u);
    EXPECT_EQ(ParseCursorShape(shapes[0].payload)->header.shapeId, 7u);
    EXPECT_TRUE(
        log.Contains("[quillspring] hw cursor: shape not convertible -> client pointer hidden\n"));
    // Only the start of the shape line is compared; what follows corner0= is not.
    EXPECT_TRUE(log.Contains("[quillspring] hw cursor: shape id=8 type=2 129x32 hot=0,0 flags=0x00 "
                             "heur=0 corner0="));
    // Freeing the processor must stop the pointer thread too.
    processor_.reset();
    EXPECT_EQ(SwapChainProcessor::LivePointerThreads(), 0);
}

} // namespace
} // namespace quillspring
