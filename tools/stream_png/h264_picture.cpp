/*
 * Decodes H.264 with libavcodec into RGB pictures and writes them as PNGs with libpng. Feed passes
 * each access unit to the decoder and drains every frame it gives back. It keeps only the newest
 * 4:2:0 planar frame in last_ and counts it. LastPicture converts that kept frame to packed RGB
 * when it is asked for, and WritePng stores such a picture.
 */
#include "tools/stream_png/h264_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <png.h>

#include <algorithm>
#include <cstring>

namespace quillspring {
namespace {

uint8_t Clamp(int value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// BT.601 limited range, as the encoders convert it.
RgbPicture ToRgb(const AVFrame& frame) {
    RgbPicture picture{static_cast<uint32_t>(frame.width), static_cast<uint32_t>(frame.height), {}};
    picture.rgb.resize(size_t{picture.width} * picture.height * 3);
    for (uint32_t y = 0; y < picture.height; ++y) {
        const uint8_t* luma = frame.data[0] + size_t{y} * frame.linesize[0];
        // The chroma planes of 4:2:0 are half size in both directions, hence y / 2 here and x / 2
        // below.
        const uint8_t* cb = frame.data[1] + size_t{y / 2} * frame.linesize[1];
        const uint8_t* cr = frame.data[2] + size_t{y / 2} * frame.linesize[2];
        uint8_t* out = &picture.rgb[size_t{y} * picture.width * 3];
        for (uint32_t x = 0; x < picture.width; ++x, out += 3) {
            // Worked example: luma 235 with neutral chroma (128) gives c = 219 and d = e = 0, so
            // each channel is (298 * 219 + 128) >> 8 = 255. Luma 16 gives 0.
            const int c = luma[x] - 16;
            const int d = cb[x / 2] - 128;
            const int e = cr[x / 2] - 128;
            out[0] = Clamp((298 * c + 409 * e + 128) >> 8);
            out[1] = Clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
            out[2] = Clamp((298 * c + 516 * d + 128) >> 8);
        }
    }
    return picture;
}

} // namespace

H264Decoder::H264Decoder() {
    if (const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264)) {
        context_ = avcodec_alloc_context3(codec);
        // A context that fails to open is freed, which leaves context_ null so that Ready()
        // reports false.
        if (context_ != nullptr && avcodec_open2(context_, codec, nullptr) < 0) {
            avcodec_free_context(&context_);
        }
    }
    frame_ = av_frame_alloc();
    last_ = av_frame_alloc();
    packet_ = av_packet_alloc();
}

H264Decoder::~H264Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&last_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

bool H264Decoder::Feed(std::span<const uint8_t> unit) {
    // last_ is not part of Ready(), so it is checked here before it is used.
    if (!Ready() || last_ == nullptr) return false;
    int sent = 0;
    if (unit.empty()) {
        // A null packet puts the decoder into draining mode, so the frames it still holds come out
        // in the loop below.
        sent = avcodec_send_packet(context_, nullptr);
    } else {
        // The decoder may read past the end of its input: copy into a padded packet.
        if (av_new_packet(packet_, static_cast<int>(unit.size())) < 0) return false;
        std::memcpy(packet_->data, unit.data(), unit.size());
        sent = avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
    }
    // Drains every frame available now. The loop stops alike on EAGAIN, end of stream or error.
    while (avcodec_receive_frame(context_, frame_) == 0) {
        // Only 4:2:0 planar frames, the layout ToRgb reads, are kept. Other frames are dropped
        // without being counted.
        if (frame_->format == AV_PIX_FMT_YUV420P || frame_->format == AV_PIX_FMT_YUVJ420P) {
            av_frame_unref(last_);
            av_frame_move_ref(last_, frame_);
            ++pictures_;
        }
        av_frame_unref(frame_);
    }
    // AVERROR_EOF counts as accepted, so a unit fed after the end of the stream is not reported as
    // refused.
    return sent >= 0 || sent == AVERROR_EOF;
}

RgbPicture H264Decoder::LastPicture() const {
    // A pictures_ of zero means last_ holds no frame, so the empty picture is returned instead of
    // converting it.
    if (pictures_ == 0) return {};
    return ToRgb(*last_);
}

bool WritePng(const std::string& path, const RgbPicture& picture) {
    if (picture.width == 0 || picture.height == 0) return false;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.width;
    image.height = picture.height;
    image.format = PNG_FORMAT_RGB;
    // A row stride of 0 lets libpng take the rows as packed, width * 3 bytes apart, which matches
    // RgbPicture's layout.
    return png_image_write_to_file(&image, path.c_str(), 0, picture.rgb.data(), 0, nullptr) != 0;
}

} // namespace quillspring
