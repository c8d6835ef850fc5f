// Decodes what a device received from the display driver (a recording of the raw stream), writes
// the last picture as a PNG and, when asked, checks that it shows the runner's test picture.
//
//   qs_stream_png RECORDING OUTPUT.png [--expect-test-picture]
//
// Exit code 0 when a picture was decoded (and matched, when asked), 1 otherwise, 2 for usage.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/stream_png/h264_picture.h"
#include "tools/stream_png/recorded_stream.h"
#include "tools/test_picture/test_picture.h"

namespace quillspring {
namespace {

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
    for (const auto& unit : AccessUnitsOf(bytes)) (void)decoder.Feed(unit);
    (void)decoder.Feed({});
    if (decoder.Pictures() == 0) {
        std::fprintf(stderr, "no picture decoded\n");
        return 1;
    }
    const RgbPicture last = decoder.LastPicture();
    std::printf("decoded %u pictures, last %ux%u\n", decoder.Pictures(), last.width, last.height);
    if (!WritePng(paths[1], last)) {
        std::fprintf(stderr, "cannot write %s\n", paths[1].c_str());
        return 1;
    }
    if (!expectTestPicture) return 0;
    const TestPictureMatch match = MatchTestPicture(last, kLossyMeanErrorLimit);
    std::printf("test picture frame %u, mean error %.2f: %s\n", match.frameIndex, match.meanError,
                match.matches ? "match" : "NO MATCH");
    return match.matches ? 0 : 1;
}

} // namespace
} // namespace quillspring

int main(int argc, char** argv) {
    return quillspring::Run(argc, argv);
}
