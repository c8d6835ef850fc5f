// qs_device_sim: a device for the host's Wi-Fi listener (or the display driver's port), on
// 127.0.0.1 only. It connects, pairs or takes the pre-shared key from the pairing address the
// host printed, streams for a while, prints what it saw and saves the last picture.
//
// Exit code: 0 when the stream came, broke no rule, and the picture asked for was written (and
// showed the test picture, when asked); 1 otherwise; 2 for usage.
extern "C" {
#include <libavutil/log.h>
}
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <openssl/rand.h>
#include <string>
#include <string_view>
#include <thread>

#include "tools/device_sim/device_report.h"
#include "tools/device_sim/device_session.h"
#include "tools/device_sim/key_combo_option.h"

namespace quillspring::device_sim {
namespace {

using namespace std::chrono_literals;

// Printed to stderr with exit code 2 whenever Parse returns false.
constexpr const char kUsage[] =
    "usage: qs_device_sim [--port N] [how] [what] [how long] [misbehaviour]\n"
    "  how it connects to 127.0.0.1 (the clear when none is given):\n"
    "    --pairing-url URL     the pairing address the host printed: its key seals the\n"
    "                          session, its port is used when --port is not given\n"
    "    --pair                pair as a new device; the host's owner allows it\n"
    "    --decline             pair, but decline the code on the device\n"
    "    --silent              pair as a silent reconnect (the host may raise no prompt)\n"
    "    --direct              the display driver's own port: clear, no host messages\n"
    "  what it asks for:\n"
    "    --mode WxH@HZ         the display mode (1920x1080@60)\n"
    "    --name TEXT           the device's name\n"
    "    --no-chunks           whole frames only (no FrameChunk)\n"
    "    --no-input            no pen strokes\n"
    "    --no-decode           count frames without decoding them\n"
    "    --audio               ask for the PC's sound and report the AAC frames that come\n"
    "    --key-combo M:A:K,..  send a key combination once the session stands (repeatable):\n"
    "                          modifiers (1 Ctrl, 2 Shift, 4 Alt, 8 Win), action (0 press\n"
    "                          and release, 1 press, 2 release), virtual keys; 0x hex allowed\n"
    "  how long, and what it leaves:\n"
    "    --seconds S           stream for S seconds after the first frame (5)\n"
    "    --frames N            or until N frames came\n"
    "    --png PATH            the last decoded picture\n"
    "    --expect-test-picture fail unless that picture shows the driver runner's test picture\n"
    "  misbehaviour, from the first frame on:\n"
    "    --split-writes        every write in pieces cut at odd offsets (from the start)\n"
    "    --stop-reading-after MS\n"
    "    --malformed KIND      input-extra-byte, timesync-9, oversized-header,\n"
    "                          damaged-record or short-clientmode\n"
    "    --disconnect-mid-frame\n"
    "    --stay-open           once the host said Bye or closed, keep the connection open\n"
    "                          and silent until the run ends\n";

struct CommandLine {
    DeviceOptions device;
    // Counted from the first frame, or from a Hello that announces no picture, not from
    // connecting.
    std::chrono::milliseconds stream_for{5000};
    // 0 means no frame limit, and only the time ends the stream.
    uint64_t frames = 0;
    std::string png;
    bool expect_test_picture = false;
    std::vector<KeyCombo> key_combos;
};

// The whole text must be a number of T. Trailing characters such as "60Hz", or a value out of
// range, fail.
template <typename T> bool ParseNumber(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Takes the first 'x' and the first '@'. "1920x1080@60" splits at 4 and 9 into 1920, 1080 and 60.
bool ParseMode(std::string_view text, ClientModeRequest& mode) {
    const size_t x = text.find('x');
    const size_t at = text.find('@');
    return x != std::string_view::npos && at != std::string_view::npos && x < at &&
           ParseNumber(text.substr(0, x), mode.width) &&
           ParseNumber(text.substr(x + 1, at - x - 1), mode.height) &&
           ParseNumber(text.substr(at + 1), mode.refreshHz);
}

Key32 RandomKey() {
    Key32 key{};
    // Keys from a failed random source are never used. The process aborts.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
    return key;
}

// Fresh random identity and ephemeral keys are made on each call, so each run pairs as a new
// identity.
void UsePairing(DeviceOptions& device) {
    device.link.security = LinkSecurity::Pairing;
    device.link.pairing.identity_seed = RandomKey();
    device.link.pairing.ephemeral_secret = RandomKey();
}

bool Parse(int argc, char** argv, CommandLine& cl) {
    DeviceOptions& d = cl.device;
    uint16_t url_port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option that needs a value but comes last falls through to the final else and fails as
        // unknown.
        const bool has_value = i + 1 < argc;
        const std::string_view value = has_value ? argv[i + 1] : "";
        bool ok = true;
        if (arg == "--port" && has_value) {
            ok = ParseNumber(value, d.port) && d.port != 0;
            ++i;
        } else if (arg == "--pairing-url" && has_value) {
            const auto address = ParsePairingAddress(value);
            ok = address.has_value();
            if (ok) {
                // A later --pair or --silent switches security back to pairing; the key is kept
                // but goes unused.
                d.link.security = LinkSecurity::PreSharedKey;
                d.link.pre_shared_key = address->pre_shared_key;
                // Kept apart so that an explicit --port, in any position, wins over the address's
                // port.
                url_port = address->port;
            } else {
                std::fprintf(stderr, "no port and key in the pairing address %s\n", argv[i + 1]);
            }
            ++i;
        } else if (arg == "--pair" || arg == "--decline" || arg == "--silent") {
            UsePairing(d);
            // --decline and --silent imply pairing. Neither one undoes the effect of the other.
            if (arg == "--decline") d.link.pairing.accept_code = false;
            if (arg == "--silent") d.link.pairing.label.silent = true;
        } else if (arg == "--direct") {
            d.expect.host_messages = false;
        } else if (arg == "--mode" && has_value) {
            ok = ParseMode(value, d.mode);
            ++i;
        } else if (arg == "--name" && has_value) {
            d.name = value;
            ++i;
        } else if (arg == "--no-chunks") {
            d.feature_mask &= ~kClientCapsFrameChunk;
        } else if (arg == "--no-input") {
            d.pen_input = false;
        } else if (arg == "--no-decode") {
            d.decode = false;
        } else if (arg == "--seconds" && has_value) {
            unsigned seconds = 0;
            ok = ParseNumber(value, seconds);
            // 0 is accepted and ends the stream as soon as its clock starts.
            cl.stream_for = std::chrono::seconds(seconds);
            ++i;
        } else if (arg == "--frames" && has_value) {
            ok = ParseNumber(value, cl.frames);
            ++i;
        } else if (arg == "--png" && has_value) {
            cl.png = value;
            ++i;
        } else if (arg == "--expect-test-picture") {
            cl.expect_test_picture = true;
        } else if (arg == "--split-writes") {
            d.link.split_writes = true;
        } else if (arg == "--stop-reading-after" && has_value) {
            unsigned ms = 0;
            ok = ParseNumber(value, ms);
            d.stop_reading_after = std::chrono::milliseconds(ms);
            ++i;
        } else if (arg == "--malformed" && has_value) {
            const auto misdeed = ParseMisdeed(value);
            ok = misdeed.has_value();
            if (ok) d.misdeed = *misdeed;
            ++i;
        } else if (arg == "--disconnect-mid-frame") {
            d.disconnect_mid_frame = true;
        } else if (arg == "--stay-open") {
            d.stay_open_after_end = true;
        } else if (arg == "--audio") {
            d.feature_mask |= kClientCapsAudio;
            d.expect.audio = true;
        } else if (arg == "--key-combo" && has_value) {
            const auto combo = ParseKeyComboOption(value);
            ok = combo.has_value();
            if (ok) cl.key_combos.push_back(*combo);
            ++i;
        } else {
            ok = false;
        }
        if (!ok) return false;
    }
    // The port comes from --port, else from the pairing address. With neither, the final check
    // fails and the usage is printed.
    if (d.port == 0) d.port = url_port;
    // A damaged record only makes sense when records are sealed, so this combination is refused
    // before connecting.
    if (d.misdeed == Misdeed::DamagedRecord && d.link.security == LinkSecurity::Clear) {
        std::fprintf(stderr, "damaged-record needs a sealed session\n");
        return false;
    }
    // Filled after the loop so that --name works in any position on the line.
    d.link.pairing.label.name = d.name;
    d.link.pairing.label.kind = 1; // Android
    return d.port != 0;
}

void Say(const std::string& line) {
    std::printf("[device] %s\n", line.c_str());
    std::fflush(stdout);
}

// Prints what is new since the last look.
class Narrator {
public:
    // Each counter remembers how much of the growing state was already printed, so every Hello,
    // driver status and Bye is printed once.
    void Tell(const DeviceState& s) {
        for (; hellos_ < s.hellos.size(); ++hellos_)
            Say("Hello: " + DescribeHello(s.hellos[hellos_]));
        for (; statuses_ < s.driver_statuses.size(); ++statuses_) {
            Say(s.driver_statuses[statuses_] == 0 ? "the display driver is back"
                                                  : "the host says the display driver is down");
        }
        if (!first_frame_ && s.frames > 0) {
            first_frame_ = true;
            Say("first frame");
        }
        for (; byes_ < s.byes; ++byes_) Say("Bye from the host");
    }

private:
    size_t hellos_ = 0;
    size_t statuses_ = 0;
    uint32_t byes_ = 0;
    bool first_frame_ = false;
};

int Run(const CommandLine& cl) {
    DeviceSession session(cl.device);
    Say("connecting to 127.0.0.1:" + std::to_string(cl.device.port));
    const bool started = session.Start();
    const DeviceState opened = session.Snapshot();
    // Printed before the start result is checked, so a declined or refused pairing still shows its
    // code and the host's fingerprint.
    if (!opened.pairing.code.empty()) {
        Say("pairing code " + opened.pairing.code + " (host " + opened.pairing.host_fingerprint +
            ")");
    }
    if (!started) {
        Say(std::string(SessionEndName(opened.end)) + ": " + opened.error);
        return 1;
    }
    Say(opened.encrypted ? "sealed session" : "clear session");
    // Each combination is sent once, right after the session starts and before any frame wait. The
    // line reports whether Send accepted it.
    for (const KeyCombo& combo : cl.key_combos) {
        char line[96];
        std::snprintf(line, sizeof line, "key combination mods=0x%02x action=%u keys=%zu %s",
                      static_cast<unsigned>(combo.modifiers), static_cast<unsigned>(combo.action),
                      combo.keys.size(),
                      session.Send(MakeKeyComboMessage(combo)) ? "sent" : "NOT sent");
        Say(line);
    }
    Narrator narrator;
    // The 60-second limit applies only until the stream's clock has started.
    const auto first_frame_wait = std::chrono::steady_clock::now() + 60s;
    std::optional<std::chrono::steady_clock::time_point> stop_at;
    for (;;) {
        // With a predicate that never holds, only the 100 ms limit ends the wait, which paces the
        // snapshots below.
        session.WaitUntil([](const DeviceState&) { return false; }, 100ms);
        const DeviceState s = session.Snapshot();
        narrator.Tell(s);
        const auto now = std::chrono::steady_clock::now();
        // A session that ended for any reason stops the loop before any timing check.
        if (s.end != SessionEnd::Running) break;
        // The stream's time runs from its first frame, or from a Hello that promises none.
        if (!stop_at && (s.frames > 0 || NoPictureAnnounced(s))) stop_at = now + cl.stream_for;
        // The frame limit applies even before the stream's clock is set.
        if ((stop_at && now >= *stop_at) || (cl.frames != 0 && s.frames >= cl.frames)) break;
        if (!stop_at && now >= first_frame_wait) {
            Say("no frame came in 60 s");
            break;
        }
    }
    // Closed before the final snapshot, so the summary includes how the session ended.
    session.Close();
    const DeviceState s = session.Snapshot();
    const PictureReport picture =
        SavePicture(session.LastPicture(), cl.png, cl.expect_test_picture);
    for (const std::string& line : SummaryLines(s, picture)) Say(line);
    if (cl.device.expect.audio) {
        Say("audio: " + std::to_string(s.audio_frames) + " AAC frames, " +
            std::to_string(s.audio_unit_bytes) + " B, last at " + std::to_string(s.audio_rate) +
            " Hz, " + std::to_string(s.audio_timestamps_out_of_order) + " out of timestamp order");
    }
    // 0 needs a clean end, at least one frame and a good picture report. A run whose Hello
    // announced no picture therefore still exits 1.
    return EndedWithoutFault(s.end) && s.frames > 0 && picture.ok ? 0 : 1;
}

} // namespace
} // namespace quillspring::device_sim

int main(int argc, char** argv) {
    // The device counts what it could not decode itself; libavcodec's own complaints (a stream
    // joined between key frames) would only drown its lines.
    av_log_set_level(AV_LOG_FATAL);
    quillspring::device_sim::CommandLine cl;
    if (!quillspring::device_sim::Parse(argc, argv, cl)) {
        // Any parse failure, including a bad value, prints the full usage and exits 2.
        std::fputs(quillspring::device_sim::kUsage, stderr);
        return 2;
    }
    return quillspring::device_sim::Run(cl);
}
