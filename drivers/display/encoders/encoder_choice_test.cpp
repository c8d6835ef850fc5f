/*
 * Drives the vendor plan, the software rate cap and the fall-back chain through a fake machine.
 * Its factory records every probe and construction attempt, so each test can check which backends
 * were tried, with which codec, and which one won.
 */
#include "drivers/display/encoders/encoder_choice.h"

#include <gtest/gtest.h>

#include "drivers/display/driver/driver_log.h"

namespace quillspring {
namespace {

// A backend that accepts anything and remembers the backend code and parameters it was built with,
// so tests can read back what the chain handed it.
class RecordingEncoder : public IFrameEncoder {
public:
    RecordingEncoder(uint32_t backend, const EncoderParams& params)
        : backend_(backend), params_(params) {}
    HResult Initialize(const EncoderParams& params) override {
        params_ = params;
        return kHrOk;
    }
    HResult Encode(ID3D11Texture2D*, int64_t) override { return kHrOk; }
    void RequestKeyframe() override {}
    void SetViewport(const Viewport&) override {}
    uint32_t Backend() const override { return backend_; }
    // Reports the codec it was given, which shows whether the HEVC fall-back rewrote the request.
    uint32_t Codec() const override { return params_.codec; }
    const EncoderParams& Params() const { return params_; }

private:
    uint32_t backend_;
    EncoderParams params_;
};

// A machine whose backends either initialise or fail, recording every probe and attempt.
struct FakeMachine {
    // The PCI vendor the factory reports; 0 is no readable vendor.
    uint32_t vendor = 0;
    bool nvencInstalled = true;
    bool amdAllowed = true;
    std::vector<uint32_t> working; // backends that initialise
    bool hevcWorks = true;         // whether working backends accept HEVC

    // Counts of how often the chain asked for the NVENC library and for the AMD switch.
    int nvencProbes = 0;
    int amdReads = 0;
    std::vector<std::pair<uint32_t, uint32_t>> attempts; // backend, codec

    // The factory's lambdas capture this, so the machine must outlive the factory and every call
    // through it.
    EncoderFactory Factory() {
        EncoderFactory factory;
        factory.vendorId = [this] { return vendor; };
        factory.nvencEntryPresent = [this] {
            ++nvencProbes;
            return nvencInstalled;
        };
        factory.amdHardwareEncodeAllowed = [this] {
            ++amdReads;
            return amdAllowed;
        };
        factory.create = [this](uint32_t backend,
                                const EncoderParams& params) -> std::unique_ptr<IFrameEncoder> {
            attempts.emplace_back(backend, params.codec);
            const bool works = std::find(working.begin(), working.end(), backend) != working.end();
            // A listed backend still fails an HEVC request when hevcWorks is false, so the codec
            // retry is the only way through.
            if (!works || (params.codec == kCodecHevc && !hevcWorks)) return nullptr;
            return std::make_unique<RecordingEncoder>(backend, params);
        };
        return factory;
    }
};

// Short names for the three backend codes used in the cases below.
constexpr uint32_t kNv = kBackendNvenc;
constexpr uint32_t kHw = kBackendMediaFoundationHardware;
constexpr uint32_t kSw = kBackendMediaFoundationSoftware;

TEST(EncoderChoicePlan, FollowsTheVendorTable) {
    struct Case {
        uint32_t vendor;
        bool amdAllowed;
        bool nvenc;
        std::vector<uint32_t> plan;
    };
    // NVIDIA without the library skips NVENC. AMD with the switch off, and every vendor outside
    // the table, get software alone.
    const Case cases[] = {
        {kVendorNvidia, true, true, {kNv, kHw, kSw}},
        {kVendorNvidia, true, false, {kHw, kSw}}, // the driver lacks the NVENC library
        {kVendorIntel, true, true, {kHw, kSw}},
        {kVendorAmd, true, true, {kHw, kSw}},
        {kVendorAmd, false, true, {kSw}},
        {kVendorMicrosoftBasicRender, true, true, {kSw}},
        {kVendorNone, true, true, {kSw}},
        {0x5143, true, true, {kSw}}, // any other vendor
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncoderChoicePlan(c.vendor, c.amdAllowed, c.nvenc), c.plan)
            << std::hex << c.vendor << " amd=" << c.amdAllowed << " nvenc=" << c.nvenc;
    }
}

TEST(SoftwareEncoderParams, CapsTheRateAtSixtyFramesASecond) {
    struct Case {
        uint32_t num, den, wantNum, wantDen;
    };
    // Worked cases: 144/1 and 61/1 cap to 60/1, 120/2 is exactly 60 and stays, and 60000/1001 is
    // 59 whole frames and stays. A zero numerator or denominator ends at 60/1.
    const Case cases[] = {
        {144, 1, 60, 1},  {0, 0, 60, 1},  {0, 1, 60, 1},  {30, 1, 30, 1},
        {120, 2, 120, 2}, {61, 1, 60, 1}, {60, 0, 60, 1}, {60000, 1001, 60000, 1001},
    };
    for (const Case& c : cases) {
        EncoderParams params;
        params.fpsNum = c.num;
        params.fpsDen = c.den;
        const EncoderParams clamped = SoftwareEncoderParams(params);
        EXPECT_EQ(clamped.fpsNum, c.wantNum) << c.num << "/" << c.den;
        EXPECT_EQ(clamped.fpsDen, c.wantDen) << c.num << "/" << c.den;
    }
}

TEST(CreateFrameEncoder, ProbesNvencOnlyOnNvidiaAndFallsDownTheChain) {
    // NVIDIA without the library: NVENC is probed once and never tried, the hardware transform
    // fails, and software wins.
    FakeMachine machine;
    machine.vendor = kVendorNvidia;
    machine.nvencInstalled = false;
    machine.working = {kSw};
    EncoderParams params;
    params.fpsNum = 144;
    auto encoder = CreateFrameEncoder(machine.Factory(), params);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->Backend(), kSw);
    EXPECT_EQ(machine.nvencProbes, 1);
    EXPECT_EQ(machine.amdReads, 0);
    // Both attempts carry the default parameters' codec, and no AMD switch is read on NVIDIA.
    EXPECT_EQ(machine.attempts, (std::vector<std::pair<uint32_t, uint32_t>>{{kHw, 0}, {kSw, 0}}));
    // Only the software backend gets the capped rate.
    EXPECT_EQ(static_cast<RecordingEncoder&>(*encoder).Params().fpsNum, 60u);

    // On Intel the hardware backend wins with the requested 144 frames a second, and NVENC is
    // never probed.
    FakeMachine intel;
    intel.vendor = kVendorIntel;
    intel.working = {kHw};
    params.fpsNum = 144;
    auto hardware = CreateFrameEncoder(intel.Factory(), params);
    ASSERT_TRUE(hardware);
    EXPECT_EQ(static_cast<RecordingEncoder&>(*hardware).Params().fpsNum, 144u);
    EXPECT_EQ(intel.nvencProbes, 0);
}

TEST(CreateFrameEncoder, AmdSwitchOffGoesStraightToSoftwareAndSaysSo) {
    ScopedDriverLogCapture log;
    FakeMachine machine;
    // With the switch off, the AMD plan is software only: one registry read, one attempt, and the
    // log line saying why.
    machine.vendor = kVendorAmd;
    machine.amdAllowed = false;
    machine.working = {kHw, kSw};
    auto encoder = CreateFrameEncoder(machine.Factory(), EncoderParams{});
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->Backend(), kSw);
    EXPECT_EQ(machine.amdReads, 1);
    EXPECT_EQ(machine.attempts.size(), 1u);
    EXPECT_TRUE(log.Contains("[quillspring] AMD hardware encode off (registry AmdHwEncode=0)\n"));

    // With the switch left on, the hardware transform wins.
    FakeMachine allowed;
    allowed.vendor = kVendorAmd;
    allowed.working = {kHw, kSw};
    EXPECT_EQ(CreateFrameEncoder(allowed.Factory(), EncoderParams{})->Backend(), kHw);
}

TEST(CreateFrameEncoder, HevcWithoutAnHevcEncoderFallsBackToH264) {
    ScopedDriverLogCapture log;
    FakeMachine machine;
    // Every backend rejects HEVC, so all three HEVC attempts fail and the retry as H.264 takes
    // NVENC first.
    machine.vendor = kVendorNvidia;
    machine.working = {kNv, kSw};
    machine.hevcWorks = false;
    EncoderParams params;
    params.codec = kCodecHevc;
    auto encoder = CreateFrameEncoder(machine.Factory(), params);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->Backend(), kNv);
    EXPECT_EQ(encoder->Codec(), kCodecH264);
    EXPECT_EQ(log.Count("[quillspring] no HEVC-capable encoder -> falling back to H.264\n"), 1u);
    // Three HEVC attempts, then one H.264 attempt, which NVENC accepts.
    EXPECT_EQ(machine.attempts,
              (std::vector<std::pair<uint32_t, uint32_t>>{{kNv, 1}, {kHw, 1}, {kSw, 1}, {kNv, 0}}));
}

TEST(CreateFrameEncoder, NothingWorksGivesNoEncoderAndNoKind) {
    ScopedDriverLogCapture log;
    FakeMachine machine;
    // The basic render adapter plans software only, and no backend on this machine works.
    machine.vendor = kVendorMicrosoftBasicRender;
    EXPECT_EQ(CreateFrameEncoder(machine.Factory(), EncoderParams{}), nullptr);
    EXPECT_FALSE(log.Contains("falling back")); // an H.264 request has nothing to fall back to
    EXPECT_EQ(EncoderKindOfBackend(nullptr), EncoderKind::None);
}

TEST(EncoderKindOfBackend, MapsBackendsToHelloCodes) {
    // Codes outside the switch's cases, such as 0 and 7, map to None.
    const std::pair<uint32_t, EncoderKind> cases[] = {
        {1, EncoderKind::Nvenc},
        {2, EncoderKind::MediaFoundationHardware},
        {3, EncoderKind::MediaFoundationHardware},
        {4, EncoderKind::Software},
        {0, EncoderKind::None},
        {7, EncoderKind::None},
    };
    for (const auto& [backend, kind] : cases) {
        // Each case builds an encoder that reports only its backend code.
        RecordingEncoder encoder(backend, EncoderParams{});
        EXPECT_EQ(EncoderKindOfBackend(&encoder), kind) << backend;
    }
}

} // namespace
} // namespace quillspring
