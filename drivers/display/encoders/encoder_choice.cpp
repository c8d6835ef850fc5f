/*
 * Picks an encoder backend for an adapter. EncoderChoicePlan turns the vendor and two switches
 * into an ordered list that always ends with the software transform. CreateEncoderForDevice
 * gathers those inputs from the factory and tries each backend in turn, and CreateFrameEncoder
 * repeats that once as H.264 for a failed HEVC request. SoftwareEncoderParams caps the frame rate
 * for the software attempt only. EncoderKindOfBackend reduces an encoder's backend code to an
 * EncoderKind, with None for no encoder or an unknown code.
 */
#include "drivers/display/encoders/encoder_choice.h"

#include "drivers/display/driver/driver_log.h"

namespace quillspring {

EncoderKind EncoderKindOfBackend(const IFrameEncoder* encoder) {
    if (encoder == nullptr) return EncoderKind::None;
    switch (encoder->Backend()) {
    case kBackendNvenc:
        return EncoderKind::Nvenc;
    case kBackendMediaFoundationHardware:
    case 3:
        return EncoderKind::MediaFoundationHardware;
    case kBackendMediaFoundationSoftware:
        return EncoderKind::Software;
    default:
        return EncoderKind::None;
    }
}

std::vector<uint32_t> EncoderChoicePlan(uint32_t vendorId, bool amdHardwareEncodeAllowed,
                                        bool nvencEntryPresent) {
    std::vector<uint32_t> plan;
    switch (vendorId) {
    case kVendorNvidia:
        if (nvencEntryPresent) plan.push_back(kBackendNvenc);
        plan.push_back(kBackendMediaFoundationHardware);
        break;
    case kVendorIntel:
        plan.push_back(kBackendMediaFoundationHardware);
        break;
    case kVendorAmd:
        if (amdHardwareEncodeAllowed) plan.push_back(kBackendMediaFoundationHardware);
        break;
    default: // the basic render adapter, an unreadable vendor and every other vendor
        break;
    }
    // Software is appended for every vendor, so a plan is never empty: NVIDIA with NVENC gives
    // three entries, and AMD with the switch off gives only software.
    plan.push_back(kBackendMediaFoundationSoftware);
    return plan;
}

EncoderParams SoftwareEncoderParams(const EncoderParams& params) {
    EncoderParams clamped = params;
    // A zero denominator becomes 1 before the division.
    if (clamped.fpsDen == 0) clamped.fpsDen = 1;
    // Counts whole frames a second by integer division: 144/1 is capped to 60/1, while 120/2 and
    // 60000/1001 (59) keep their values.
    if (clamped.fpsNum == 0 || clamped.fpsNum / clamped.fpsDen > 60) {
        clamped.fpsNum = 60;
        clamped.fpsDen = 1;
    }
    return clamped;
}

std::unique_ptr<IFrameEncoder> CreateEncoderForDevice(const EncoderFactory& factory,
                                                      const EncoderParams& params) {
    // Without a vendor function the vendor reads as none, which plans software only.
    const uint32_t vendor = factory.vendorId ? factory.vendorId() : kVendorNone;
    // The NVENC library is probed only on NVIDIA, and not at all when the factory has no probe.
    const bool nvencPresent =
        vendor == kVendorNvidia && factory.nvencEntryPresent && factory.nvencEntryPresent();
    bool amdAllowed = true;
    // The registry switch is read only on AMD; an HEVC request that falls back reads it, and logs
    // it, a second time.
    if (vendor == kVendorAmd && factory.amdHardwareEncodeAllowed) {
        amdAllowed = factory.amdHardwareEncodeAllowed();
        if (!amdAllowed)
            DriverLog("[quillspring] AMD hardware encode off (registry AmdHwEncode=0)\n");
    }
    // The probes above run even when there is no create function.
    if (!factory.create) return nullptr;
    for (const uint32_t backend : EncoderChoicePlan(vendor, amdAllowed, nvencPresent)) {
        const EncoderParams backendParams =
            backend == kBackendMediaFoundationSoftware ? SoftwareEncoderParams(params) : params;
        // The first backend that returns an encoder ends the search. A failed one returns nothing,
        // and the next is tried.
        if (auto encoder = factory.create(backend, backendParams)) return encoder;
    }
    return nullptr;
}

std::unique_ptr<IFrameEncoder> CreateFrameEncoder(const EncoderFactory& factory,
                                                  const EncoderParams& params) {
    if (auto encoder = CreateEncoderForDevice(factory, params)) return encoder;
    // Only HEVC is retried; a failed H.264 request returns nothing and logs nothing here.
    if (params.codec != kCodecHevc) return nullptr;
    DriverLog("[quillspring] no HEVC-capable encoder -> falling back to H.264\n");
    EncoderParams h264 = params;
    h264.codec = kCodecH264;
    return CreateEncoderForDevice(factory, h264);
}

} // namespace quillspring
