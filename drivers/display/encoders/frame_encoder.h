// The frame encoder interface shared by the capture loop and the three encoder backends (NVENC,
// hardware Media Foundation, software Media Foundation).
//
// One encoder belongs to one capture loop: it is created on the capture thread when the first
// frame of a stream arrives, fed from that thread only, and destroyed there. Encoded access units
// go to the EncoderSink the encoder was created with: from within Encode for the NVENC and software
// backends, from a Media Foundation work-queue thread for the hardware one.
#pragma once

#include <cstdint>

#include "common/hresult.h"
#include "common/stream_messages.h"
#include "drivers/display/encoders/encoder_types.h"

struct ID3D11Texture2D;

namespace quillspring {

// Backend() codes. 3 is not produced by any backend.
inline constexpr uint32_t kBackendNvenc = 1;
inline constexpr uint32_t kBackendMediaFoundationHardware = 2;
inline constexpr uint32_t kBackendMediaFoundationSoftware = 4;

// DXGI results after which the capture loop drops the encoder and builds a new one.
inline constexpr HResult kHrDeviceRemoved = static_cast<HResult>(0x887A0005u);
inline constexpr HResult kHrDeviceReset = static_cast<HResult>(0x887A0007u);

class IFrameEncoder {
public:
    virtual ~IFrameEncoder() = default;
    // Copies the parameters and builds the backend; kHrOk when the encoder is ready.
    virtual HResult Initialize(const EncoderParams& params) = 0;
    // Encodes one captured B8G8R8A8 frame of the stream's size; output carries qpc as its time.
    virtual HResult Encode(ID3D11Texture2D* frame, int64_t qpc) = 0;
    // The next Encode produces a key frame.
    virtual void RequestKeyframe() = 0;
    // The region of the monitor the next Encode shows (NVENC always encodes the whole monitor).
    virtual void SetViewport(const Viewport& viewport) = 0;
    virtual uint32_t Backend() const = 0;
    // The codec of the parameters given to Initialize (kCodecH264 or kCodecHevc).
    virtual uint32_t Codec() const = 0;
};

// The Hello encoderKind code of an encoder's Backend(), or of no encoder at all.
EncoderKind EncoderKindOfBackend(const IFrameEncoder* encoder);

} // namespace quillspring
