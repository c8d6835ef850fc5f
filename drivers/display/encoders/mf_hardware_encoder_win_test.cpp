// The hardware Media Foundation backend with a scripted asynchronous transform. Wine's hardware
// enumeration finds nothing, so the lookup reaches the known Intel class, registered here
// in-process; the adapter vendor is a seam because Wine's adapter reads as NVIDIA.
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

#include "drivers/display/driver/driver_log.h"
#include "drivers/display/encoders/encoder_backends_win.h"
#include "drivers/display/encoders/mf_encoder_plan.h"
#include "drivers/display/testing/d3d_test_support_win.h"
#include "drivers/display/testing/fake_mf_transform_win.h"

using Microsoft::WRL::ComPtr;

namespace quillspring {
namespace {

// The class the lookup creates when enumeration finds nothing on an Intel adapter.
GUID IntelEncoderClass(uint32_t codec) {
    // Copies the library's Guid for the known Intel class into a Windows GUID byte for byte; the
    // static_assert fails the build if the two types ever differ in size, so memcpy can neither
    // truncate nor overread.
    GUID clsid;
    const Guid known = KnownHardwareEncoderClass(kVendorIntel, codec)->clsid;
    static_assert(sizeof clsid == sizeof known);
    std::memcpy(&clsid, &known, sizeof clsid);
    return clsid;
}
// Computed once at static initialization, so every test registers the same class ID that the
// lookup later passes to CoCreateInstance.
const GUID kIntelH264Class = IntelEncoderClass(kCodecH264);
const GUID kIntelHevcClass = IntelEncoderClass(kCodecHevc);

// Polls every 5 ms for up to 400 tries, roughly two seconds, then checks one last time so a
// condition that turns true during the final sleep still counts; it returns false only if the
// predicate never held.
template <typename Predicate> bool WaitUntil(Predicate predicate) {
    for (int i = 0; i < 400; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return predicate();
}

class MfHardwareEncoderTest : public ::testing::Test {
protected:
    // Order matters: the device comes first, then a multithreaded COM apartment, then Media
    // Foundation. The script is made asynchronous because the hardware path refuses synchronous
    // transforms, as a later test shows. The 320x240 texture matches params_.
    void SetUp() override {
        device_ = CreateTestDevice();
        ASSERT_TRUE(device_.device) << "no Direct3D 11 device (is the display up?)";
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
        script_.async = true;
        params_.width = 320;
        params_.height = 240;
        texture_ = CreateTestPictureTexture(device_, 320, 240, 0);
    }
    // Undoes SetUp in reverse: each class object registered by a test is revoked and any local
    // factory is unregistered, then Media Foundation and COM are shut down.
    void TearDown() override {
        for (const DWORD cookie : cookies_) CoRevokeClassObject(cookie);
        if (localFactory_) MFTUnregisterLocal(localFactory_.Get());
        MFShutdown();
        CoUninitialize();
    }

    void RegisterIntelClass(const GUID& clsid, FakeTransformScript& script) {
        DWORD cookie = 0;
        // REGCLS_MULTIPLEUSE lets one registration serve every creation, including rebuilds, so
        // all transforms built in a test share the same script and its counters. The cookie is
        // kept for TearDown.
        ASSERT_EQ(CoRegisterClassObject(clsid, MakeFakeTransformFactory(script).Get(),
                                        CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
        cookies_.push_back(cookie);
    }

    EncoderBackendSeams Seams() {
        EncoderBackendSeams seams;
        // The fake converter reports BGRA input, and the vendor seam answers Intel so the lookup
        // falls through to the Intel class registered above.
        seams.converter = [this] {
            return MakeFakeConverter(converter_, {DXGI_FORMAT_B8G8R8A8_UNORM, std::nullopt, S_OK});
        };
        seams.vendorId = [] { return kVendorIntel; };
        return seams;
    }

    std::unique_ptr<IFrameEncoder> Make() {
        // Builds the hardware encoder directly, with no factory fallback, so an initialization
        // failure surfaces as an error instead of a different backend.
        return MakeMfQuickSyncEncoder(device_.device.Get(), Sink(), Seams());
    }
    EncoderSink Sink() {
        // The sink may run on the pump's thread, so frames_ is guarded by framesMutex_.
        return [this](const EncodedFrame& frame) {
            std::lock_guard lock(framesMutex_);
            frames_.push_back(frame);
        };
    }
    void SetInputResult(HRESULT result) {
        // The script's own mutex guards inputResult because the pump thread reads it while feeding
        // inputs.
        std::lock_guard lock(script_.mutex);
        script_.inputResult = result;
    }
    size_t FrameCount() {
        std::lock_guard lock(framesMutex_);
        return frames_.size();
    }

    TestDevice device_;
    EncoderParams params_;
    ComPtr<ID3D11Texture2D> texture_;
    FakeTransformScript script_;
    FakeConverterLog converter_;
    std::vector<DWORD> cookies_;
    ComPtr<IClassFactory> localFactory_;
    std::mutex framesMutex_;
    std::vector<EncodedFrame> frames_;
};

// Checks the whole lookup trail: MFTEnumEx finds zero classes, MFTEnum2 is tried, then the known
// class is created. It also checks the output type and codec settings; the BufferSize of 333333
// equals 20000000 / 60, truncated.
TEST_F(MfHardwareEncoderTest, FindsTheKnownClassAndStreamsThroughThePump) {
    RegisterIntelClass(kIntelH264Class, script_);
    ScopedDriverLogCapture log;
    auto encoder = Make();
    ASSERT_EQ(encoder->Initialize(params_), S_OK);
    EXPECT_EQ(encoder->Backend(), kBackendMediaFoundationHardware);
    EXPECT_TRUE(
        log.Contains("[quillspring] HW encoder lookup H.264: MFTEnumEx hr=0x00000000 count=0\n"));
    EXPECT_TRUE(log.Contains("[quillspring] HW encoder lookup H.264: MFTEnum2(luid "));
    EXPECT_TRUE(log.Contains(
        "[quillspring] HW encoder lookup H.264: CoCreateInstance(Intel Quick Sync H.264 Encoder) "
        "hr=0x00000000\n"));
    EXPECT_TRUE(log.Contains("[quillspring] QSV encoder up: 320x240 @ 60/1 fps, 20000000 bps, "
                             "codec=H264\n"));
    EXPECT_EQ(CallsStartingWith(script_, "SetOutputType"),
              std::vector<std::string>{"SetOutputType H264 profile=100 bitrate=20000000"});
    EXPECT_EQ(CallsStartingWith(script_, "Codec RateControlMode"),
              std::vector<std::string>{"Codec RateControlMode=1"});
    EXPECT_EQ(CallsStartingWith(script_, "Codec BufferSize"),
              std::vector<std::string>{"Codec BufferSize=333333"});

    // Three frames stamped 10, 20 and 30. Only the first should come back as a keyframe, and each
    // timestamp passes through unchanged from the value given to Encode.
    for (int64_t i = 1; i <= 3; ++i) ASSERT_EQ(encoder->Encode(texture_.Get(), i * 10), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return FrameCount() == 3; }));
    std::lock_guard lock(framesMutex_);
    EXPECT_TRUE(frames_[0].keyframe);
    EXPECT_EQ(frames_[0].timestamp, 10);
    EXPECT_FALSE(frames_[2].keyframe);
    EXPECT_EQ(frames_[2].timestamp, 30);
}

// When the fake refuses RateControlMode=1, the encoder must retry with mode 0, log it as CBR and
// skip BufferSize entirely.
TEST_F(MfHardwareEncoderTest, RefusedPeakConstrainedRateFallsBackToCbr) {
    script_.refusedSettings = {"RateControlMode=1"};
    RegisterIntelClass(kIntelH264Class, script_);
    ScopedDriverLogCapture log;
    ASSERT_EQ(Make()->Initialize(params_), S_OK);
    EXPECT_EQ(
        CallsStartingWith(script_, "Codec RateControlMode"),
        (std::vector<std::string>{"Codec RateControlMode=1 refused", "Codec RateControlMode=0"}));
    EXPECT_TRUE(CallsStartingWith(script_, "Codec BufferSize").empty());
    EXPECT_TRUE(log.Contains("[quillspring] QSV CodecAPI RateControlMode=CBR -> 0x00000000 OK\n"));
}

TEST_F(MfHardwareEncoderTest, SyncOnlyTransformIsRefusedAndSoftwareTakesOver) {
    FakeTransformScript syncScript;
    RegisterIntelClass(kIntelH264Class, syncScript); // a hardware class that is not asynchronous
    FakeTransformScript softwareScript;
    localFactory_ = MakeFakeTransformFactory(softwareScript);
    // The software fake is registered locally as a synchronous H.264 encoder from NV12, so the
    // software backend's enumeration can find it once the hardware class is refused.
    MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
    MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
    ASSERT_EQ(MFTRegisterLocal(localFactory_.Get(), MFT_CATEGORY_VIDEO_ENCODER, L"Fake H.264",
                               MFT_ENUM_FLAG_SYNCMFT, 1, &input, 1, &output),
              S_OK);

    ScopedDriverLogCapture log;
    EncoderBackendSeams seams = Seams();
    seams.converter = [this] { return MakeFakeConverter(converter_, {}); };
    EncoderFactory factory = MakeDeviceEncoderFactory(device_.device.Get(), Sink(), seams);
    // The vendor seam is set on the factory as well, so the factory's own choice of backend also
    // sees an Intel adapter.
    factory.vendorId = [] { return kVendorIntel; };
    auto encoder = CreateFrameEncoder(factory, params_);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->Backend(), kBackendMediaFoundationSoftware);
    EXPECT_TRUE(log.Contains("[quillspring] MfQuickSyncEncoder init failed: QSV MFT is not async "
                             "(cannot drive event pump)\n"));
}

TEST_F(MfHardwareEncoderTest, ThreeRejectedInputsRebuildWithAForcedKeyFrame) {
    RegisterIntelClass(kIntelH264Class, script_);
    // Eight credits let the pump feed every input without waiting for more credits from the
    // transform.
    script_.initialCredits = 8;
    auto encoder = Make();
    ASSERT_EQ(encoder->Initialize(params_), S_OK);
    SetInputResult(E_UNEXPECTED);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(encoder->Encode(texture_.Get(), i), S_OK);
    // The pump feeds on its own thread as the transform's credits arrive.
    ASSERT_TRUE(
        WaitUntil([&] { return CallsStartingWith(script_, "ProcessInput failed").size() == 3; }));
    // Input succeeds again, so the rebuilt transform can accept the next frame. The log capture
    // starts here so only the rebuild's messages are checked.
    SetInputResult(S_OK);
    ScopedDriverLogCapture log;
    ASSERT_EQ(encoder->Encode(texture_.Get(), 99), S_OK);
    EXPECT_TRUE(log.Contains("[quillspring] QSV MFT rejected 3 inputs in a row (hr=0x8000FFFF) -> "
                             "rebuilding it\n"));
    EXPECT_TRUE(log.Contains("[quillspring] QSV encoder MFT rebuilt\n"));
    EXPECT_EQ(script_.created, 2);
    // The new transform's first input, fed once its credits arrive.
    EXPECT_TRUE(WaitUntil(
        [&] { return CallsStartingWith(script_, "ProcessInput").back() == "ProcessInput key"; }));
    ASSERT_TRUE(WaitUntil([&] { return FrameCount() == 1; }));
    std::lock_guard lock(framesMutex_);
    EXPECT_EQ(frames_[0].timestamp, 99);
}

TEST_F(MfHardwareEncoderTest, HevcKeyframeRequestsRebuildOnlyAfterFourFrames) {
    RegisterIntelClass(kIntelHevcClass, script_);
    script_.initialCredits = 8;
    // HEVC must use its own class and profile 1, so the known class is looked up per codec.
    params_.codec = kCodecHevc;
    auto encoder = Make();
    ASSERT_EQ(encoder->Initialize(params_), S_OK);
    ASSERT_EQ(encoder->Codec(), kCodecHevc);
    EXPECT_EQ(CallsStartingWith(script_, "SetOutputType"),
              std::vector<std::string>{"SetOutputType HEVC profile=1 bitrate=20000000"});
    ASSERT_EQ(encoder->Encode(texture_.Get(), 1), S_OK);
    encoder->RequestKeyframe(); // within three frames of the build: dropped
    ASSERT_EQ(encoder->Encode(texture_.Get(), 2), S_OK);
    EXPECT_EQ(script_.created, 1);
    ASSERT_EQ(encoder->Encode(texture_.Get(), 3), S_OK);
    ASSERT_EQ(encoder->Encode(texture_.Get(), 4), S_OK);
    encoder->RequestKeyframe();
    ScopedDriverLogCapture log;
    ASSERT_EQ(encoder->Encode(texture_.Get(), 5), S_OK);
    EXPECT_TRUE(log.Contains("[quillspring] QSV HEVC keyframe request -> rebuilding the MFT\n"));
    EXPECT_EQ(script_.created, 2);
}

// The drain never completes, so destruction must give up on its own. The upper bound is loose to
// allow for slow scheduling; the lower bound shows the wait really happened.
TEST_F(MfHardwareEncoderTest, TeardownWaitsAtMostAboutThreeHundredMsForTheDrain) {
    script_.completeDrain = false;
    RegisterIntelClass(kIntelH264Class, script_);
    auto encoder = Make();
    ASSERT_EQ(encoder->Initialize(params_), S_OK);
    const auto start = std::chrono::steady_clock::now();
    encoder.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
}

TEST_F(MfHardwareEncoderTest, OutputAfterAStopIsNeverDelivered) {
    // Held output and an unfinished drain let the transform produce output after the encoder is
    // gone.
    script_.holdOutput = true;
    script_.completeDrain = false;
    script_.initialCredits = 4;
    RegisterIntelClass(kIntelH264Class, script_);
    auto encoder = Make();
    ASSERT_EQ(encoder->Initialize(params_), S_OK);
    ASSERT_EQ(encoder->Encode(texture_.Get(), 1), S_OK);
    ASSERT_EQ(encoder->Encode(texture_.Get(), 2), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return CallsStartingWith(script_, "ProcessInput").size() == 2; }));
    encoder.reset(); // stops the pump; the transform has not finished draining
    ReleaseHeldOutput(script_);
    ASSERT_TRUE(WaitUntil([&] { return CallsStartingWith(script_, "ProcessOutput").size() == 2; }));
    // Gives any late delivery time to reach the sink before checking that none arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(FrameCount(), 0u);
}

} // namespace
} // namespace quillspring
