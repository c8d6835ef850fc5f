/*
 * Turns a finished device session into a few readable lines and an optional PNG. SavePicture
 * writes the last decoded picture and may compare it with the test picture; SummaryLines then uses
 * that report, together with the session state, for its line about pictures. Format, Milliseconds
 * and LastStreamHello only serve those two.
 */
#include "tools/device_sim/device_report.h"

#include <cstdio>

#include "tools/stream_png/h264_picture.h"

namespace quillspring::device_sim {
namespace {

// Text longer than 399 characters is cut off by snprintf, which still ends it with a terminator.
template <typename... Args> std::string Format(const char* format, Args... args) {
    char text[400];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

std::string Milliseconds(const std::optional<double>& ms) {
    // A missing measure reads n/a instead of a number.
    return ms ? Format("%.1f ms", *ms) : std::string("n/a");
}

const HelloMessage* LastStreamHello(const DeviceState& state) {
    // Walks from the newest hello back and skips placeholders, so the summary shows the last real
    // stream announced.
    for (auto it = state.hellos.rbegin(); it != state.hellos.rend(); ++it) {
        if ((it->flags & kHelloFlagPlaceholder) == 0) return &*it;
    }
    return nullptr;
}

} // namespace

PictureReport SavePicture(const RgbPicture& picture, const std::string& png_path,
                          bool compare_with_test_picture) {
    PictureReport report;
    report.width = picture.width;
    report.height = picture.height;
    // With no path, ok keeps its default true; a failed write leaves png_path empty, so the
    // summary names no file.
    if (!png_path.empty()) {
        report.ok = WritePng(png_path, picture);
        if (report.ok) report.png_path = png_path;
    }
    if (compare_with_test_picture) {
        report.match = MatchTestPicture(picture, kLossyMeanErrorLimit);
        // ok ends true only when the write, if one was asked for, and the match both hold.
        report.ok = report.ok && report.match->matches;
    }
    return report;
}

std::vector<std::string> SummaryLines(const DeviceState& state, const PictureReport& picture) {
    std::vector<std::string> lines;
    // The error follows after a colon only when there is one.
    lines.push_back(Format("%s%s%s", SessionEndName(state.end), state.error.empty() ? "" : ": ",
                           state.error.c_str()));
    if (const HelloMessage* hello = LastStreamHello(state)) {
        lines.push_back("stream: " + DescribeHello(*hello));
    } else {
        lines.push_back("stream: never announced");
    }
    const StreamSummary& s = state.stats;
    lines.push_back(Format(
        "frames %llu (%llu key frame%s) in %.1f s: %.1f fps, %.2f Mbit/s",
        static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.key_frames),
        s.key_frames == 1 ? "" : "s", s.seconds, s.frames_per_second, s.bits_per_second / 1e6));
    lines.push_back("first frame after " + Milliseconds(s.first_frame_ms) + "; jitter " +
                    Milliseconds(s.jitter_ms) + "; capture to arrival " +
                    Milliseconds(s.capture_to_arrival_median_ms) + " median, " +
                    Milliseconds(s.capture_to_arrival_p99_ms) + " p99");
    std::string pictures =
        Format("pictures decoded %llu", static_cast<unsigned long long>(state.decoded_pictures));
    if (!picture.png_path.empty()) {
        pictures += Format("; the last, %ux%u, is in %s", picture.width, picture.height,
                           picture.png_path.c_str());
    }
    // The match note is left out when nothing was decoded.
    if (picture.match && state.decoded_pictures > 0) {
        pictures +=
            Format(" (test picture frame %u, mean error %.1f: %s)", picture.match->frameIndex,
                   picture.match->meanError, picture.match->matches ? "match" : "NO MATCH");
    }
    lines.push_back(pictures);
    return lines;
}

} // namespace quillspring::device_sim
