// The NVENC backend against the stand-in nvEncodeAPI64.dll that sits beside the test program,
// where the backend's own load flags find it.
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "drivers/display/driver/driver_log.h"
#include "drivers/display/encoders/encoder_backends_win.h"
#include "drivers/display/testing/d3d_test_support_win.h"
#include "platform/nvenc/nvenc_api.h"
#include "tools/nvenc_standin/nvenc_standin_client_win.h"

namespace quillspring {
namespace {

// The entry names of the call log, one per line, without their arguments.
std::vector<std::string> CallNames(const std::string& log) {
    // Splits the log at newlines and keeps each line's text up to its first space. A trailing
    // newline adds no empty entry, and an empty log yields an empty list. For example,
    // "nvEncGetInputFormatCount h264\nnvEncGetInputFormats\n" gives the two bare names.
    std::vector<std::string> names;
    size_t start = 0;
    while (start < log.size()) {
        const size_t end = log.find('\n', start);
        const std::string line = log.substr(start, end - start);
        names.push_back(line.substr(0, line.find(' ')));
        // The last line has no newline, so end is npos; substr then takes the rest of the log and
        // start jumps to the end to stop the loop.
        start = end == std::string::npos ? log.size() : end + 1;
    }
    return names;
}

class NvencEncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin_.Loaded()) << "nvEncodeAPI64.dll is not beside the test program";
        device_ = CreateTestDevice();
        ASSERT_TRUE(device_.device) << "no Direct3D 11 device (is the display up?)";
        standin_.Reset(kNvencStandinModeFake);
        params_.width = 320;
        params_.height = 240;
        params_.fpsNum = 30;
        params_.fpsDen = 1;
    }

    // The encoder delivers each finished frame through the callback, which appends it to frames_
    // for the test to inspect.
    std::unique_ptr<IFrameEncoder> Make() {
        return MakeNvencEncoder(device_.device.Get(),
                                [this](const EncodedFrame& frame) { frames_.push_back(frame); });
    }

    StandinNvenc standin_;
    TestDevice device_;
    EncoderParams params_;
    std::vector<EncodedFrame> frames_;
};

TEST_F(NvencEncoderTest, SessionIsBuiltWithVersionedRecordsAndTornDownInOrder) {
    ScopedDriverLogCapture log;
    {
        // Scoped so the encoder is destroyed before the full call log is compared; the teardown
        // calls are part of the expected list.
        auto encoder = Make();
        ASSERT_EQ(encoder->Initialize(params_), S_OK);
        EXPECT_EQ(encoder->Backend(), kBackendNvenc);
        EXPECT_TRUE(log.Contains("[quillspring] NVENC encoder up: 320x240 @ 30/1 fps"));
        const std::string calls = standin_.CallLog();
        EXPECT_NE(calls.find("nvEncGetInputFormatCount h264"), std::string::npos);
        // tuning=3 is the ultra-low-latency tuning that MakeNvencInitializeParams sets.
        EXPECT_NE(calls.find("nvEncGetEncodePresetConfigEx tuning=3"), std::string::npos);
        // CBR, one-frame VBV at 30 fps, intra refresh and repeated parameter sets.
        EXPECT_NE(calls.find("nvEncInitializeEncoder 320x240 30/1 rc=2 vbv=666666 flags=0x1400"),
                  std::string::npos);
        EXPECT_NE(calls.find("nvEncRegisterResource 320x240 fmt=0x1000000"), std::string::npos);
    }
    // Teardown reverses setup: the resource is unregistered and the bitstream buffer destroyed
    // before the encoder itself.
    const std::vector<std::string> expected = {
        "NvEncodeAPICreateInstance",   "nvEncOpenEncodeSessionEx",     "nvEncGetInputFormatCount",
        "nvEncGetInputFormats",        "nvEncGetEncodePresetConfigEx", "nvEncInitializeEncoder",
        "nvEncRegisterResource",       "nvEncCreateBitstreamBuffer",   "nvEncUnregisterResource",
        "nvEncDestroyBitstreamBuffer", "nvEncDestroyEncoder"};
    EXPECT_EQ(CallNames(standin_.CallLog()), expected);
    EXPECT_EQ(standin_.Violations(), "");
}

// The call log records the encoder's frame counter (0, 1, 2), while delivered frames keep the
// caller's timestamps.
TEST_F(NvencEncoderTest, FirstFrameAndRequestedFramesAreForcedIdrs) {
    auto encoder = Make();
    ASSERT_EQ(encoder->Initialize(params_), S_OK);
    auto texture = CreateTestPictureTexture(device_, 320, 240, 0);
    encoder->RequestKeyframe(); // right after Initialize: still exactly one IDR
    ASSERT_EQ(encoder->Encode(texture.Get(), 1000), S_OK);
    ASSERT_EQ(encoder->Encode(texture.Get(), 2000), S_OK);
    encoder->RequestKeyframe();
    ASSERT_EQ(encoder->Encode(texture.Get(), 3000), S_OK);
    ASSERT_EQ(frames_.size(), 3u);
    EXPECT_TRUE(frames_[0].keyframe);
    EXPECT_FALSE(frames_[1].keyframe);
    EXPECT_TRUE(frames_[2].keyframe);
    EXPECT_EQ(frames_[1].timestamp, 2000);
    const std::string calls = standin_.CallLog();
    // flags=6 is a forced IDR with parameter sets, and flags=0 an ordinary picture.
    EXPECT_NE(calls.find("nvEncEncodePicture flags=6 ts=0\n"), std::string::npos);
    EXPECT_NE(calls.find("nvEncEncodePicture flags=0 ts=1\n"), std::string::npos);
    EXPECT_NE(calls.find("nvEncEncodePicture flags=6 ts=2\n"), std::string::npos);
    // Every map is followed by its unmap before the bitstream is locked.
    EXPECT_EQ(standin_.Violations(), "");
}

TEST_F(NvencEncoderTest, NeedMoreInputDeliversNothingAndKeepsTheKeyframe) {
    auto encoder = Make();
    ASSERT_EQ(encoder->Initialize(params_), S_OK);
    auto texture = CreateTestPictureTexture(device_, 320, 240, 0);
    // The injected result hits only the next matching call, as the second Encode succeeds.
    standin_.FailCall("nvEncEncodePicture", NV_ENC_ERR_NEED_MORE_INPUT);
    EXPECT_EQ(encoder->Encode(texture.Get(), 1), S_OK);
    EXPECT_TRUE(frames_.empty());
    // The retry reuses counter 0 and still forces an IDR, because the dropped attempt left the
    // counter and the pending key frame unchanged; the input was unmapped before being mapped
    // again.
    EXPECT_EQ(encoder->Encode(texture.Get(), 2), S_OK);
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_TRUE(frames_[0].keyframe);
    EXPECT_NE(standin_.CallLog().find("nvEncEncodePicture flags=6 ts=0\nnvEncUnmapInputResource\n"
                                      "nvEncMapInputResource\nnvEncEncodePicture flags=6 ts=0\n"),
              std::string::npos);

    // Any other failure: the frame is lost, the device is fine, so E_FAIL.
    standin_.FailCall("nvEncEncodePicture", NV_ENC_ERR_GENERIC);
    EXPECT_EQ(encoder->Encode(texture.Get(), 3), E_FAIL);
    standin_.FailCall("nvEncLockBitstream", NV_ENC_ERR_GENERIC);
    EXPECT_EQ(encoder->Encode(texture.Get(), 4), E_FAIL);
    // A null texture also yields E_FAIL rather than a crash.
    EXPECT_EQ(encoder->Encode(nullptr, 5), E_FAIL);
    EXPECT_EQ(standin_.Violations(), "");
}

TEST_F(NvencEncoderTest, EachInitialisationStepFailsWithItsName) {
    const std::pair<const char*, const char*> steps[] = {
        {"NvEncodeAPICreateInstance", "CreateInstance"},
        {"nvEncOpenEncodeSessionEx", "OpenEncodeSessionEx"},
        {"nvEncGetInputFormatCount", "ARGB input unsupported"},
        {"nvEncGetInputFormats", "ARGB input unsupported"},
        {"nvEncGetEncodePresetConfigEx", "GetEncodePresetConfigEx"},
        {"nvEncInitializeEncoder", "InitializeEncoder"},
        {"nvEncRegisterResource", "RegisterResource"},
        {"nvEncCreateBitstreamBuffer", "CreateBitstreamBuffer"},
    };
    for (const auto& [entry, step] : steps) {
        // Reset for each step so the previous iteration's call log and injected failure do not
        // carry over.
        standin_.Reset(kNvencStandinModeFake);
        standin_.FailCall(entry, NV_ENC_ERR_GENERIC);
        ScopedDriverLogCapture log;
        {
            auto encoder = Make();
            EXPECT_EQ(encoder->Initialize(params_), E_FAIL) << entry;
        }
        EXPECT_TRUE(
            log.Contains(std::string("[quillspring] NvencEncoder init failed: ") + step + "\n"))
            << entry;
        // What was acquired is released; no session outlives the encoder.
        EXPECT_EQ(standin_.Violations(), "") << entry;
        // Once a session has been opened, which is the case for every step after the first two, a
        // failed initialisation must still destroy the encoder.
        const bool opened = std::string(entry) != "NvEncodeAPICreateInstance" &&
                            std::string(entry) != "nvEncOpenEncodeSessionEx";
        EXPECT_EQ(standin_.CallLog().find("nvEncDestroyEncoder") != std::string::npos, opened)
            << entry;
    }
    // Default-constructed parameters are rejected before any session work.
    EXPECT_EQ(Make()->Initialize(EncoderParams{}), E_INVALIDARG);
}

TEST_F(NvencEncoderTest, HevcWithoutArgbFallsBackToH264ThroughTheChain) {
    standin_.SetArgbCodecs(kNvencStandinArgbH264);
    ScopedDriverLogCapture log;
    params_.codec = kCodecHevc;
    // Wine's adapter reads as NVIDIA; its Media Foundation has no encoder transform at all.
    auto encoder = CreateFrameEncoder(device_.device.Get(), params_, nullptr);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->Backend(), kBackendNvenc);
    EXPECT_EQ(encoder->Codec(), kCodecH264);
    EXPECT_TRUE(log.Contains("[quillspring] NvencEncoder init failed: ARGB input unsupported\n"));
    EXPECT_TRUE(log.Contains("[quillspring] no HEVC-capable encoder -> falling back to H.264\n"));
    EXPECT_NE(standin_.CallLog().find("nvEncGetInputFormatCount hevc"), std::string::npos);
}

TEST_F(NvencEncoderTest, X264ModeStreamsTheTestPictureAsH264) {
    standin_.Reset(kNvencStandinModeX264);
    params_.width = 640;
    params_.height = 360;
    params_.bitrateBps = 4000000;
    auto encoder = CreateFrameEncoder(device_.device.Get(), params_,
                                      [this](const EncodedFrame& f) { frames_.push_back(f); });
    ASSERT_TRUE(encoder);
    ASSERT_EQ(encoder->Backend(), kBackendNvenc);
    auto texture = CreateTestPictureTexture(device_, 640, 360, 0);
    constexpr uint32_t kFrames = 12;
    for (uint32_t i = 0; i < kFrames; ++i) {
        // The picture is redrawn with the frame index each time, so consecutive frames differ.
        DrawTestPictureInto(device_, texture.Get(), i);
        ASSERT_EQ(encoder->Encode(texture.Get(), 100 + i), S_OK) << i;
    }
    ASSERT_EQ(frames_.size(), kFrames);
    EXPECT_TRUE(frames_[0].keyframe);
    EXPECT_FALSE(frames_[1].keyframe);
    // An Annex-B access unit that starts with the sequence parameter set.
    ASSERT_GE(frames_[0].data.size(), 5u);
    // The first four bytes are checked as a 00 00 00 01 start code (byte 1 is not checked), and
    // the low five bits of byte 4 hold the NAL unit type.
    EXPECT_EQ(frames_[0].data[0], 0);
    EXPECT_EQ(frames_[0].data[2], 0);
    EXPECT_EQ(frames_[0].data[3], 1);
    EXPECT_EQ(frames_[0].data[4] & 0x1F, 7);
    EXPECT_EQ(standin_.Violations(), "");

    // Recorded as a device would receive it; the native stream check decodes the recording and
    // compares the last picture with the test picture.
    std::ofstream out("nvenc_x264_stream.bin", std::ios::binary | std::ios::trunc);
    std::vector<uint8_t> message;
    for (const EncodedFrame& frame : frames_) {
        BuildVideoFrameMessage(message, frame.timestamp, frame.keyframe, frame.data);
        out.write(reinterpret_cast<const char*>(message.data()),
                  static_cast<std::streamsize>(message.size()));
    }
    ASSERT_TRUE(out.good());
}

} // namespace
} // namespace quillspring
