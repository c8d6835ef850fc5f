// The software H.264 backend with a scripted synchronous transform registered in-process, where
// its own enumeration finds it, and a recording colour conversion in place of the video processor.
#include <gtest/gtest.h>

#include "drivers/display/driver/driver_log.h"
#include "drivers/display/encoders/encoder_backends_win.h"
#include "drivers/display/testing/d3d_test_support_win.h"
#include "drivers/display/testing/fake_mf_transform_win.h"

using Microsoft::WRL::ComPtr;

namespace quillspring {
namespace {

// Each test gets a real Direct3D 11 device, a started Media Foundation and a 320x240 picture
// texture. The fake transform is registered only by tests that call RegisterTransform, so the
// final case can run with no encoder transform at all.
class MfSoftwareEncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = CreateTestDevice();
        ASSERT_TRUE(device_.device) << "no Direct3D 11 device (is the display up?)";
        // Media Foundation must be running before MFTRegisterLocal is called and before the
        // encoder enumerates transforms; TearDown balances it with MFShutdown.
        ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
        params_.width = 320;
        params_.height = 240;
        texture_ = CreateTestPictureTexture(device_, 320, 240, 0);
    }
    void TearDown() override {
        // A local registration lasts for the whole process, so a factory left registered would
        // still be found by the next test's enumeration.
        if (factory_) MFTUnregisterLocal(factory_.Get());
        MFShutdown();
    }

    void RegisterTransform() {
        factory_ = MakeFakeTransformFactory(script_);
        MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
        MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
        // Registered as a synchronous NV12-to-H.264 video encoder, so the backend's own
        // enumeration finds it.
        ASSERT_EQ(MFTRegisterLocal(factory_.Get(), MFT_CATEGORY_VIDEO_ENCODER, L"Fake H.264",
                                   MFT_ENUM_FLAG_SYNCMFT, 1, &input, 1, &output),
                  S_OK);
    }

    std::unique_ptr<IFrameEncoder> Make(FakeConverterOptions options = {}) {
        EncoderBackendSeams seams;
        // Each converter the encoder creates records its crops into converter_. removedReason_ can
        // be changed between Encode calls to make the device look removed.
        seams.converter = [this, options] { return MakeFakeConverter(converter_, options); };
        seams.deviceRemovedReason = [this] { return removedReason_; };
        // Every delivered frame is copied into frames_, in delivery order.
        return MakeMfSoftwareH264Encoder(
            device_.device.Get(), [this](const EncodedFrame& frame) { frames_.push_back(frame); },
            seams);
    }

    TestDevice device_;
    EncoderParams params_;
    ComPtr<ID3D11Texture2D> texture_;
    FakeTransformScript script_;
    ComPtr<IClassFactory> factory_;
    FakeConverterLog converter_;
    HRESULT removedReason_ = S_OK;
    std::vector<EncodedFrame> frames_;
};

TEST_F(MfSoftwareEncoderTest, SetsUpTheTransformOutputTypeFirst) {
    RegisterTransform();
    ScopedDriverLogCapture log;
    {
        auto encoder = Make();
        ASSERT_EQ(encoder->Initialize(params_), S_OK);
        EXPECT_EQ(encoder->Backend(), kBackendMediaFoundationSoftware);
        EXPECT_TRUE(
            log.Contains("[quillspring] SW H.264 encoder up: 320x240 @ 60/1 fps, 20000000 bps\n"));
        const std::vector<std::string> expected = {
            "SetOutputType H264 profile=77 bitrate=20000000",
            "SetInputType NV12",
            "Codec RateControlMode=0",
            "Codec MeanBitRate=20000000",
            "Codec LowLatencyMode=1",
            "Codec BPictureCount=0",
            "Codec GOPSize=4294967295",
            "Message 0x10000000", // begin streaming
            "Message 0x10000003", // start of stream
        };
        // The output type comes before the input type and before every codec setting, and
        // streaming begins only after all of them are set.
        EXPECT_EQ(script_.calls, expected);
    }
    EXPECT_EQ(CallsStartingWith(script_, "Message"),
              (std::vector<std::string>{"Message 0x10000000", "Message 0x10000003",
                                        "Message 0x10000002", "Message 0x10000001",
                                        "Message 0x0"})); // end of stream, end, flush
}

TEST_F(MfSoftwareEncoderTest, FirstFrameAndRequestsForceKeyFramesAndDeliverTheirTime) {
    RegisterTransform();
    auto encoder = Make();
    ASSERT_EQ(encoder->Initialize(params_), S_OK);
    // Timestamps 111, 222 and 333 come back unchanged on the frames. Only the first frame and the
    // frame after RequestKeyframe are submitted as key frames.
    ASSERT_EQ(encoder->Encode(texture_.Get(), 111), S_OK);
    ASSERT_EQ(encoder->Encode(texture_.Get(), 222), S_OK);
    encoder->RequestKeyframe();
    ASSERT_EQ(encoder->Encode(texture_.Get(), 333), S_OK);
    EXPECT_EQ(CallsStartingWith(script_, "ProcessInput"),
              (std::vector<std::string>{"ProcessInput key", "ProcessInput", "ProcessInput key"}));
    ASSERT_EQ(frames_.size(), 3u);
    EXPECT_TRUE(frames_[0].keyframe);
    EXPECT_EQ(frames_[0].timestamp, 111);
    EXPECT_FALSE(frames_[1].keyframe);
    EXPECT_EQ(frames_[1].timestamp, 222);
    EXPECT_TRUE(frames_[2].keyframe);
    // The bytes are the transform's own: parameter sets only where it put them.
    EXPECT_EQ(frames_[0].data[4], 0x67);
    EXPECT_EQ(frames_[1].data, (std::vector<uint8_t>{0, 0, 0, 1, 0x41, 1}));
}

TEST_F(MfSoftwareEncoderTest, NotAcceptingDrainsAndRetriesOnceEmptyOutputIsDropped) {
    RegisterTransform();
    auto encoder = Make();
    ASSERT_EQ(encoder->Initialize(params_), S_OK);
    ASSERT_EQ(encoder->Encode(texture_.Get(), 1), S_OK);
    // These counts apply to the next Encode: the fake refuses input once and then produces one
    // empty output.
    script_.notAccepting = 1;
    script_.emptyOutputs = 1;
    ASSERT_EQ(encoder->Encode(texture_.Get(), 2), S_OK);
    // Frame 2's input is still accepted after the refusal, as its ProcessInput record shows.
    EXPECT_EQ(CallsStartingWith(script_, "ProcessInput"),
              (std::vector<std::string>{"ProcessInput key", "ProcessInput"}));
    // The first frame's output was drained before; the second was empty and is not delivered.
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0].timestamp, 1);
}

TEST_F(MfSoftwareEncoderTest, RejectedInputIsDeviceRemovedOnlyWhenTheDeviceSaysSo) {
    RegisterTransform();
    auto encoder = Make();
    ASSERT_EQ(encoder->Initialize(params_), S_OK);
    // While removedReason_ is still S_OK, the transform's own error comes back unchanged.
    script_.inputResult = E_UNEXPECTED;
    EXPECT_EQ(encoder->Encode(texture_.Get(), 1), E_UNEXPECTED);
    // Any non-S_OK removal reason, here a hung device, turns the same failure into
    // DXGI_ERROR_DEVICE_REMOVED.
    removedReason_ = DXGI_ERROR_DEVICE_HUNG;
    EXPECT_EQ(encoder->Encode(texture_.Get(), 2), DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_TRUE(frames_.empty());
    EXPECT_EQ(encoder->Encode(nullptr, 3), E_FAIL);
}

TEST_F(MfSoftwareEncoderTest, ViewportCropsTheConversionAndFullViewportDisablesIt) {
    RegisterTransform();
    auto encoder = Make();
    ASSERT_EQ(encoder->Initialize(params_), S_OK);
    // This viewport is expected to crop to the top-left 160x120 of the 320x240 picture.
    // kFullViewport passes no crop at all, rather than a full-size rectangle.
    encoder->SetViewport({0, 0, 0x8000, 0x8000});
    ASSERT_EQ(encoder->Encode(texture_.Get(), 1), S_OK);
    encoder->SetViewport(kFullViewport);
    ASSERT_EQ(encoder->Encode(texture_.Get(), 2), S_OK);
    ASSERT_EQ(converter_.crops.size(), 2u);
    EXPECT_EQ(converter_.crops[0], (CropRect{0, 0, 160, 120}));
    EXPECT_EQ(converter_.crops[1], std::nullopt);
}

TEST_F(MfSoftwareEncoderTest, InitialisationFailuresNameTheirStep) {
    // Each case stops initialisation at one point: a converter step named by failAt, a missing
    // transform registration, or a codec other than H.264.
    struct Case {
        std::optional<Nv12Converter::Step> failAt;
        bool registered;
        uint32_t codec;
        const char* step;
    };
    const Case cases[] = {
        {Nv12Converter::Step::VideoDevice, true, kCodecH264, "no ID3D11VideoDevice"},
        {Nv12Converter::Step::Processor, true, kCodecH264, "CreateVideoProcessor"},
        {std::nullopt, false, kCodecH264, "no software H.264 encoder MFT"},
        {std::nullopt, true, kCodecHevc, "software backend is H.264-only"},
    };
    for (const Case& c : cases) {
        // Registration is toggled only when a case needs the opposite state. Resetting factory_
        // keeps TearDown from unregistering the factory a second time.
        if (c.registered && !factory_) RegisterTransform();
        if (!c.registered && factory_) {
            MFTUnregisterLocal(factory_.Get());
            factory_.Reset();
        }
        ScopedDriverLogCapture log;
        // params_.codec carries over from case to case, and only the last case asks for HEVC.
        params_.codec = c.codec;
        // Every case answers E_FAIL and logs its step under the encoder's name; the step is also
        // streamed into the failure message so a failing case can be identified.
        EXPECT_EQ(Make({DXGI_FORMAT_NV12, c.failAt, S_OK})->Initialize(params_), E_FAIL) << c.step;
        EXPECT_TRUE(log.Contains(std::string("[quillspring] MfSoftwareH264Encoder init failed: ") +
                                 c.step + "\n"))
            << c.step;
    }
}

// Wine's own Media Foundation: no video processor, no H.264 transform. The chain ends with no
// encoder at all, which the capture loop announces as encoder kind 4.
TEST_F(MfSoftwareEncoderTest, NothingOnThisMachineEncodesWithoutStandIns) {
    ScopedDriverLogCapture log;
    // With no seams and no sink, the real video processor is used. The software backend fails at
    // its first step here, and the chain returns no encoder at all.
    EncoderFactory factory = MakeDeviceEncoderFactory(device_.device.Get(), nullptr);
    factory.vendorId = [] { return kVendorMicrosoftBasicRender; };
    EXPECT_EQ(CreateFrameEncoder(factory, params_), nullptr);
    EXPECT_TRUE(
        log.Contains("[quillspring] MfSoftwareH264Encoder init failed: no ID3D11VideoDevice\n"));
}

} // namespace
} // namespace quillspring
