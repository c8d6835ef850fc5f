// H.264 access units to pictures with libavcodec, as a device decodes its stream, and a picture
// written as a PNG. Native only (Debian's libavcodec and libpng). One decoder per stream, used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/test_picture/test_picture.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace quillspring {

// How far a decoded test picture may stray from the original (mean per channel, 0..255): lossy
// coding blurs the edges.
inline constexpr double kLossyMeanErrorLimit = 12.0;

class H264Decoder {
public:
    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // False when libavcodec has no H.264 decoder or could not open one.
    bool Ready() const { return context_ != nullptr && frame_ != nullptr && packet_ != nullptr; }

    // Feeds one Annex-B access unit; an empty one ends the stream and lets out the pictures the
    // decoder still holds. False when the decoder refused the unit (the stream goes on: a later
    // key frame recovers it).
    bool Feed(std::span<const uint8_t> unit);

    uint32_t Pictures() const { return pictures_; }
    // The newest picture in RGB; empty (0 x 0) before the first. Converted on each call, so that
    // a stream is decoded at its own pace and only the pictures looked at are converted.
    RgbPicture LastPicture() const;

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVFrame* last_ = nullptr;
    AVPacket* packet_ = nullptr;
    uint32_t pictures_ = 0;
};

// Writes an RGB picture as an 8-bit PNG; false when the file cannot be written.
bool WritePng(const std::string& path, const RgbPicture& picture);

} // namespace quillspring
