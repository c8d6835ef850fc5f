// Which encoder backend a graphics adapter gets, and the fall-back chain when a backend fails.
//
// The chain is decided by the adapter's PCI vendor: NVIDIA tries NVENC (when its library is
// installed), then its hardware Media Foundation transform; Intel and AMD try their hardware
// transform (AMD only while the administrator's AmdHwEncode switch allows it); every adapter ends
// with the software H.264 transform. An HEVC request that no backend accepts is retried as H.264.
//
// The platform work (reading the vendor, probing the NVENC library, reading the registry switch,
// building a backend) comes in through EncoderFactory, so the chain is the same code in the driver
// and in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "drivers/display/encoders/frame_encoder.h"

namespace quillspring {

inline constexpr uint32_t kVendorNone = 0;
inline constexpr uint32_t kVendorMicrosoftBasicRender = 0x1414;
inline constexpr uint32_t kVendorNvidia = 0x10DE;
inline constexpr uint32_t kVendorIntel = 0x8086;
inline constexpr uint32_t kVendorAmd = 0x1002;

// The backends to try, in order (kBackend* codes).
std::vector<uint32_t> EncoderChoicePlan(uint32_t vendorId, bool amdHardwareEncodeAllowed,
                                        bool nvencEntryPresent);

// The parameters the software backend is built with: at most 60 frames a second (a zero
// denominator reads as 1; a zero numerator, or more than 60 whole frames a second, gives 60/1).
EncoderParams SoftwareEncoderParams(const EncoderParams& params);

struct EncoderFactory {
    // The adapter's PCI vendor id; 0 when it cannot be read.
    std::function<uint32_t()> vendorId;
    // Whether the NVENC library loads and exports its entry point; asked for NVIDIA only.
    std::function<bool()> nvencEntryPresent;
    // False when the administrator turned hardware encoding off on AMD; asked for AMD only.
    std::function<bool()> amdHardwareEncodeAllowed;
    // Constructs and initialises one backend; empty when its initialisation failed.
    std::function<std::unique_ptr<IFrameEncoder>(uint32_t backend, const EncoderParams& params)>
        create;
};

// The first backend of the vendor's chain that initialises; empty when none does.
std::unique_ptr<IFrameEncoder> CreateEncoderForDevice(const EncoderFactory& factory,
                                                      const EncoderParams& params);
// CreateEncoderForDevice, retried once as H.264 when an HEVC request found no encoder. The result's
// Codec() tells which codec it encodes.
std::unique_ptr<IFrameEncoder> CreateFrameEncoder(const EncoderFactory& factory,
                                                  const EncoderParams& params);

} // namespace quillspring
