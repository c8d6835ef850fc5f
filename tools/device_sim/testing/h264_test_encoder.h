// Encodes the driver runner's test picture as H.264 (libx264 through Debian's libavcodec), for
// native stand-ins of the display driver that must send real pictures: every access unit is
// Annex-B, as the driver's encoders produce them.
#pragma once

#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace quillspring::device_sim {

class H264TestEncoder {
public:
    H264TestEncoder(uint32_t width, uint32_t height, uint32_t fps);
    ~H264TestEncoder();
    H264TestEncoder(const H264TestEncoder&) = delete;
    H264TestEncoder& operator=(const H264TestEncoder&) = delete;

    bool Ready() const { return context_ != nullptr; }

    struct Unit {
        std::vector<uint8_t> data;
        bool keyframe = false;
    };
    // The test picture of frame index as one access unit; empty when encoding failed.
    Unit Encode(uint32_t index, bool force_keyframe);

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::vector<uint8_t> bgra_;
    uint32_t width_;
    uint32_t height_;
};

} // namespace quillspring::device_sim
