#include "tools/device_sim/testing/h264_test_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "tools/test_picture/test_picture.h"

namespace quillspring::device_sim {
namespace {

uint8_t Luma(int r, int g, int b) {
    return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// BT.601 limited range, as the driver's encoders convert: chroma from each 2 x 2 block's first
// pixel.
void ToYuv420(const std::vector<uint8_t>& bgra, uint32_t width, uint32_t height, AVFrame& frame) {
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = &bgra[size_t{y} * width * 4];
        uint8_t* luma = frame.data[0] + size_t{y} * frame.linesize[0];
        for (uint32_t x = 0; x < width; ++x)
            luma[x] = Luma(row[4 * x + 2], row[4 * x + 1], row[4 * x]);
        if (y % 2 != 0) continue;
        uint8_t* cb = frame.data[1] + size_t{y / 2} * frame.linesize[1];
        uint8_t* cr = frame.data[2] + size_t{y / 2} * frame.linesize[2];
        for (uint32_t x = 0; x < width; x += 2) {
            const int b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2];
            cb[x / 2] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
            cr[x / 2] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
        }
    }
}

} // namespace

H264TestEncoder::H264TestEncoder(uint32_t width, uint32_t height, uint32_t fps)
    : width_(width), height_(height) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return;
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr) return;
    context_->width = static_cast<int>(width);
    context_->height = static_cast<int>(height);
    context_->time_base = AVRational{1, static_cast<int>(fps)};
    context_->framerate = AVRational{static_cast<int>(fps), 1};
    context_->pix_fmt = AV_PIX_FMT_YUV420P;
    context_->gop_size = static_cast<int>(fps) * 2;
    context_->max_b_frames = 0;
    av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = context_->width;
    frame_->height = context_->height;
    if (avcodec_open2(context_, codec, nullptr) < 0 || av_frame_get_buffer(frame_, 0) < 0) {
        avcodec_free_context(&context_);
    }
    bgra_.resize(size_t{width} * height * 4);
}

H264TestEncoder::~H264TestEncoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

H264TestEncoder::Unit H264TestEncoder::Encode(uint32_t index, bool force_keyframe) {
    Unit unit;
    if (!Ready() || av_frame_make_writable(frame_) < 0) return unit;
    DrawTestPicture(index, width_, height_, width_ * 4, bgra_);
    ToYuv420(bgra_, width_, height_, *frame_);
    frame_->pts = index;
    frame_->pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(context_, frame_) < 0) return unit;
    while (avcodec_receive_packet(context_, packet_) == 0) {
        unit.data.insert(unit.data.end(), packet_->data, packet_->data + packet_->size);
        unit.keyframe = unit.keyframe || (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(packet_);
    }
    return unit;
}

} // namespace quillspring::device_sim
