// Decodes what a device received from the display driver (a recording of the raw stream), writes
// the last picture as a PNG and, when asked, checks that it shows the runner's test picture.
//
//   qs_stream_png RECORDING OUTPUT.png [--expect-test-picture]
//
// Exit code 0 when a picture was decoded (and matched, when asked), 1 otherwise, 2 for usage.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "tools/stream_png/recorded_stream.h"
#include "tools/test_picture/test_picture.h"

namespace quillspring {
namespace {

constexpr double kMaxMeanError = 12.0; // per channel, after lossy coding

uint8_t Clamp(int value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// BT.601 limited range, as the stand-in encoder converted it.
RgbPicture ToRgb(const AVFrame& frame) {
    RgbPicture picture{static_cast<uint32_t>(frame.width), static_cast<uint32_t>(frame.height), {}};
    picture.rgb.resize(size_t{picture.width} * picture.height * 3);
    for (uint32_t y = 0; y < picture.height; ++y) {
        for (uint32_t x = 0; x < picture.width; ++x) {
            const int c = frame.data[0][y * frame.linesize[0] + x] - 16;
            const int d = frame.data[1][(y / 2) * frame.linesize[1] + x / 2] - 128;
            const int e = frame.data[2][(y / 2) * frame.linesize[2] + x / 2] - 128;
            uint8_t* out = &picture.rgb[(size_t{y} * picture.width + x) * 3];
            out[0] = Clamp((298 * c + 409 * e + 128) >> 8);
            out[1] = Clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
            out[2] = Clamp((298 * c + 516 * d + 128) >> 8);
        }
    }
    return picture;
}

class H264Decoder {
public:
    H264Decoder() {
        if (const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264)) {
            context_ = avcodec_alloc_context3(codec);
            if (context_ != nullptr && avcodec_open2(context_, codec, nullptr) < 0) {
                avcodec_free_context(&context_);
            }
        }
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~H264Decoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }
    bool Ready() const { return context_ != nullptr && frame_ != nullptr && packet_ != nullptr; }

    // Feeds one access unit (empty: the end of the stream) and keeps the newest picture.
    void Feed(const std::vector<uint8_t>& unit) {
        if (unit.empty()) {
            avcodec_send_packet(context_, nullptr);
        } else {
            // The decoder may read past the end: copy into a padded buffer.
            av_new_packet(packet_, static_cast<int>(unit.size()));
            std::memcpy(packet_->data, unit.data(), unit.size());
            avcodec_send_packet(context_, packet_);
            av_packet_unref(packet_);
        }
        while (avcodec_receive_frame(context_, frame_) == 0) {
            if (frame_->format == AV_PIX_FMT_YUV420P || frame_->format == AV_PIX_FMT_YUVJ420P) {
                last_ = ToRgb(*frame_);
                ++pictures_;
            }
            av_frame_unref(frame_);
        }
    }
    const RgbPicture& Last() const { return last_; }
    uint32_t Pictures() const { return pictures_; }

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    RgbPicture last_;
    uint32_t pictures_ = 0;
};

bool WritePng(const std::string& path, const RgbPicture& picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.width;
    image.height = picture.height;
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path.c_str(), 0, picture.rgb.data(), 0, nullptr) != 0;
}

std::vector<std::vector<uint8_t>> AccessUnitsOf(const std::vector<uint8_t>& bytes) {
    RecordedStream stream = ReadRecordedStream(bytes);
    for (const HelloMessage& hello : stream.hellos) {
        std::printf("Hello %ux%u @ %u/%u encoderKind=%u hevc=%d\n", hello.width, hello.height,
                    hello.fpsNum, hello.fpsDen, hello.encoderKind, hello.isHevc ? 1 : 0);
    }
    std::printf("access units %zu, cursor shapes %u, cursor positions %u\n",
                stream.accessUnits.size(), stream.cursorShapes, stream.cursorPositions);
    if (!stream.error.empty()) std::printf("note: %s\n", stream.error.c_str());
    return std::move(stream.accessUnits);
}

int Run(int argc, char** argv) {
    bool expectTestPicture = false;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--expect-test-picture")
            expectTestPicture = true;
        else
            paths.push_back(arg);
    }
    if (paths.size() != 2) {
        std::fprintf(stderr, "usage: qs_stream_png RECORDING OUTPUT.png [--expect-test-picture]\n");
        return 2;
    }
    std::ifstream in(paths[0], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", paths[0].c_str());
        return 1;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};

    H264Decoder decoder;
    if (!decoder.Ready()) {
        std::fprintf(stderr, "no H.264 decoder\n");
        return 1;
    }
    for (const auto& unit : AccessUnitsOf(bytes)) decoder.Feed(unit);
    decoder.Feed({});
    if (decoder.Pictures() == 0) {
        std::fprintf(stderr, "no picture decoded\n");
        return 1;
    }
    const RgbPicture& last = decoder.Last();
    std::printf("decoded %u pictures, last %ux%u\n", decoder.Pictures(), last.width, last.height);
    if (!WritePng(paths[1], last)) {
        std::fprintf(stderr, "cannot write %s\n", paths[1].c_str());
        return 1;
    }
    if (!expectTestPicture) return 0;
    const TestPictureMatch match = MatchTestPicture(last, kMaxMeanError);
    std::printf("test picture frame %u, mean error %.2f: %s\n", match.frameIndex, match.meanError,
                match.matches ? "match" : "NO MATCH");
    return match.matches ? 0 : 1;
}

} // namespace
} // namespace quillspring

int main(int argc, char** argv) {
    return quillspring::Run(argc, argv);
}
