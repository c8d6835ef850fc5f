// qs_main_job: a whole session on this machine, as a user would see it. The display driver runner
// and the host (console mode, Wi-Fi on, update check off) run under Wine on 127.0.0.1; a simulated
// device connects to the host's Wi-Fi listener with the key of the pairing address the host
// printed (or, when the host found no LAN address to print, pairs; the job allows it on the host's
// console as the PC's owner would), asks for its display mode, receives the H.264 stream of the
// new virtual monitor, decodes it and saves the last picture. Meanwhile the device's pen draws into
// a drawing window under Wine (pen_canvas, which announces itself as a Wintab application), which
// the host feeds as the mouse. Then everything stops, by process id, and a short summary says what
// happened.
//
//   qs_main_job --wine SCRIPT --windows-bin DIR --out DIR [--seconds N] [--mode WxH@HZ]
//               [--fps N] [--mode-change WxH@HZ[,WxH@HZ...]]
//
// --fps sets how many frames a second the runner's desktop makes (its own default, 30, unless
// told). --mode-change has the device ask for each of the modes in turn while it streams (as a
// phone turned or a window resized does), spread over the streaming time; the host's mode guard
// then changes the runner's monitor through the runner's control port (the runner's monitors stand
// in for the PC's displays, which under Wine are only Wine's one display), and the job says which
// mode the monitor took and when the device's new Hello came.
//
// Exit code 0 when the picture came and shows the runner's test picture, 1 otherwise, 2 for usage.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/stream_messages.h"
#include "tools/device_sim/device_report.h"
#include "tools/device_sim/device_session.h"
#include "tools/main_job/loopback_stage.h"
#include "tools/stream_png/h264_picture.h"

extern "C" {
#include <libavutil/log.h>
}
#include <openssl/rand.h>

namespace quillspring::main_job {
namespace {

using namespace std::chrono_literals;
using device_sim::DeviceOptions;
using device_sim::DeviceSession;
using device_sim::DeviceState;
using device_sim::SessionEnd;

struct CommandLine {
    std::string wine_script;
    std::string windows_bin;
    std::string out;
    unsigned seconds = 5;
    ClientModeRequest mode{1920, 1080, 60};
    unsigned runner_fps = 0; // the runner's own default
    std::vector<ClientModeRequest> mode_changes;
};

bool ParseMode(const std::string& text, ClientModeRequest& mode) {
    char rest = 0;
    return std::sscanf(text.c_str(), "%ux%u@%u%c", &mode.width, &mode.height, &mode.refreshHz,
                       &rest) == 3 &&
           mode.width > 0 && mode.height > 0 && mode.refreshHz > 0 && mode.width <= 16384 &&
           mode.height <= 16384 && mode.refreshHz <= 1000;
}

bool ParseUnsigned(const std::string& text, unsigned& value) {
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || parsed > 100000) return false;
    value = static_cast<unsigned>(parsed);
    return true;
}

bool Parse(int argc, char** argv, CommandLine& cl) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--wine") {
            cl.wine_script = value;
        } else if (arg == "--windows-bin") {
            cl.windows_bin = value;
        } else if (arg == "--out") {
            cl.out = value;
        } else if (arg == "--seconds") {
            if (!ParseUnsigned(value, cl.seconds)) return false;
        } else if (arg == "--fps") {
            if (!ParseUnsigned(value, cl.runner_fps) || cl.runner_fps == 0 || cl.runner_fps > 240)
                return false;
        } else if (arg == "--mode") {
            if (!ParseMode(value, cl.mode)) return false;
        } else if (arg == "--mode-change") {
            for (size_t at = 0; at <= value.size();) {
                const size_t comma = std::min(value.find(',', at), value.size());
                ClientModeRequest mode;
                if (!ParseMode(value.substr(at, comma - at), mode) || cl.mode_changes.size() >= 8)
                    return false;
                cl.mode_changes.push_back(mode);
                at = comma + 1;
            }
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && !cl.wine_script.empty() && !cl.windows_bin.empty() && !cl.out.empty() &&
           cl.seconds > 0;
}

void Say(const std::string& line) {
    std::printf("[run] %s\n", line.c_str());
    std::fflush(stdout);
}

// Each line of the runner and the host into the job's log file.
class Log {
public:
    explicit Log(const std::string& path) : file_(path) {}
    void Write(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        file_ << line << '\n';
        file_.flush();
    }

private:
    std::mutex mutex_;
    std::ofstream file_;
};

device_side::Key32 RandomKey() {
    device_side::Key32 key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
    return key;
}

// The job's tablet. When the host does not know it yet, its pairing asks on the host's console,
// and the job answers as the PC's owner would.
device_side::Key32 TabletIdentity() {
    device_side::Key32 seed;
    seed.fill(0x4A);
    return seed;
}
constexpr char kTabletName[] = "Main-job tablet";

// How the device reaches the host: with the key of the pairing address the host printed, as a
// device that scanned its QR code; else, when the host found no LAN address to print, paired.
DeviceOptions DeviceFor(const LoopbackStage& stage, const CommandLine& cl) {
    DeviceOptions device;
    device.port = stage.WifiPort();
    device.mode = cl.mode;
    device.name = kTabletName;
    device.connect_wait = 20s;
    if (const auto url = stage.PairingUrl()) {
        if (const auto address = device_sim::ParsePairingAddress(*url)) {
            Say("the device takes the key from the pairing address the host printed");
            device.link.security = device_sim::LinkSecurity::PreSharedKey;
            device.link.pre_shared_key = address->pre_shared_key;
            return device;
        }
    }
    Say("the host printed no pairing address (no LAN address found): the device pairs");
    device.link.security = device_sim::LinkSecurity::Pairing;
    device.link.pairing.identity_seed = TabletIdentity();
    device.link.pairing.ephemeral_secret = RandomKey();
    device.link.pairing.label.name = device.name;
    return device;
}

const char* LinkName(const DeviceState& s) {
    if (!s.encrypted) return "clear";
    return s.pairing.code.empty() ? "sealed with the pairing address's key"
                                  : "sealed with the keys of a pairing";
}

// A 24-bit bottom-up BMP, as the canvas saves its screenshot; nothing for anything else.
std::optional<RgbPicture> ReadBmp24(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    auto u32 = [&bytes](size_t at) {
        return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                     static_cast<uint32_t>(bytes[at + 3]) << 24);
    };
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M' || bytes[28] != 24) {
        return std::nullopt;
    }
    const uint32_t offset = u32(10);
    const uint32_t width = u32(18);
    const uint32_t height = u32(22);
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
    if (width == 0 || height == 0 || width > 16384 || height > 16384 ||
        offset + stride * height > bytes.size()) {
        return std::nullopt;
    }
    RgbPicture picture{width, height,
                       std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* in = bytes.data() + offset + stride * (height - 1 - row);
        uint8_t* out = picture.rgb.data() + static_cast<size_t>(row) * width * 3;
        for (uint32_t x = 0; x < width; ++x) {
            out[x * 3] = in[x * 3 + 2];
            out[x * 3 + 1] = in[x * 3 + 1];
            out[x * 3 + 2] = in[x * 3];
        }
    }
    return picture;
}

// The drawing window the pen reaches as the mouse: it ends when the stop file appears.
struct PenCanvas {
    std::unique_ptr<WineProgram> program;
    std::string stop_file;
    std::string bmp;
};

PenCanvas StartPenCanvas(const CommandLine& cl, Log& log) {
    PenCanvas canvas;
    canvas.stop_file = std::filesystem::absolute(cl.out + "/pen-canvas.stop").string();
    canvas.bmp = std::filesystem::absolute(cl.out + "/pen-canvas.bmp").string();
    std::filesystem::remove(canvas.stop_file);
    std::filesystem::remove(canvas.bmp);
    canvas.program = WineProgram::Start(
        cl.wine_script, cl.windows_bin + "/pen_canvas.exe",
        {"--seconds", "600", "--stop-file", "Z:" + canvas.stop_file, "--out", "Z:" + canvas.bmp},
        {}, [&log](const std::string& line) { log.Write(line); });
    if (!canvas.program || !canvas.program->WaitFor("[canvas] ready pid=", 60s)) {
        Say("the pen canvas did not come up; the pen has no window to draw in");
        canvas.program.reset();
    }
    return canvas;
}

// Ends the canvas and says what the pen did, from the host's log and the canvas's own count.
void PenSummary(PenCanvas& canvas, WineProgram* host, const std::string& png_path) {
    std::optional<std::string> canvas_line;
    if (canvas.program) {
        std::ofstream(canvas.stop_file).put('\n');
        if (canvas.program->WaitFor("[canvas] moves=", 30s)) {
            canvas_line = canvas.program->LineWith("[canvas] moves=");
        }
    }
    const auto host_line = [host](const char* text) {
        const auto line = host ? host->LineWith(text) : std::nullopt;
        if (!line) return std::string("(none)");
        const size_t at = line->find("stylus[");
        return at == std::string::npos ? *line : line->substr(at);
    };
    std::printf("  pen      %s\n", host_line("first Input batch").c_str());
    std::printf("  route    %s\n", host_line("pen route ->").c_str());
    std::printf("  canvas   %s\n", canvas_line ? canvas_line->c_str() : "(no report)");
    if (const auto picture = ReadBmp24(canvas.bmp); picture && WritePng(png_path, *picture)) {
        std::printf("  drawing  %s\n", png_path.c_str());
    }
}

// The frames the runner's display has made so far, and the runner's clock then in seconds.
struct FramesMade {
    uint64_t frames = 0;
    double at = 0;
};

std::optional<FramesMade> AskFramesMade(LoopbackStage& stage) {
    static constexpr char kLine[] = "[runner] frames made ";
    WineProgram* runner = stage.Runner();
    if (runner == nullptr) return std::nullopt;
    const size_t before = runner->Count(kLine);
    if (!runner->WriteLine("frames") || !runner->WaitFor(kLine, 10s, before + 1))
        return std::nullopt;
    const std::string output = runner->Output();
    const size_t at = output.rfind(kLine);
    FramesMade made;
    unsigned long long frames = 0;
    if (std::sscanf(output.c_str() + at + sizeof kLine - 1, "%llu at %lf s", &frames, &made.at) !=
        2) {
        return std::nullopt;
    }
    made.frames = frames;
    return made;
}

std::string ModeText(const ClientModeRequest& mode) {
    return std::to_string(mode.width) + "x" + std::to_string(mode.height) + "@" +
           std::to_string(mode.refreshHz);
}

// One mode the device asked for while streaming, and what came of it.
struct ModeChange {
    ClientModeRequest asked;
    double asked_at_s = 0;             // into the streaming
    std::optional<HelloMessage> hello; // the stream announced afterwards
    double hello_after_ms = 0;
    uint64_t frames = 0; // frames of the new stream that arrived before the next change
};

// Streams for the given time, asking for each of the modes in turn at even intervals; after each
// request, waits (within the interval) for the Hello of the stream that follows.
std::vector<ModeChange> StreamChangingMode(DeviceSession& session, const CommandLine& cl) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto total = std::chrono::seconds(cl.seconds);
    const auto slice = total / (cl.mode_changes.size() + 1);
    std::vector<ModeChange> changes;
    session.WaitUntil([](const DeviceState&) { return false; }, slice);
    for (size_t i = 0; i < cl.mode_changes.size(); ++i) {
        ModeChange change;
        change.asked = cl.mode_changes[i];
        const auto asked = Clock::now();
        change.asked_at_s = std::chrono::duration<double>(asked - start).count();
        const size_t hellos_before = session.Snapshot().hellos.size();
        Say("the device asks for " + ModeText(change.asked));
        if (!session.SendClientMode(change.asked)) {
            changes.push_back(change);
            break;
        }
        // A Hello that announces a stream (the host's placeholders carry no size).
        const auto announced = [hellos_before](const DeviceState& s) {
            for (size_t h = hellos_before; h < s.hellos.size(); ++h) {
                if (s.hellos[h].width != 0 && s.hellos[h].height != 0) return true;
            }
            return false;
        };
        const auto next = start + slice * (i + 2);
        const auto until_next = [next] {
            return std::max(
                std::chrono::milliseconds(0),
                std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()));
        };
        uint64_t frames_at_hello = 0;
        if (session.WaitUntil(announced, until_next())) {
            change.hello_after_ms =
                std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
            const DeviceState s = session.Snapshot();
            change.hello = s.hellos.back();
            frames_at_hello = s.frames;
            Say("the runner's monitor now streams at " + std::to_string(change.hello->width) + "x" +
                std::to_string(change.hello->height));
        }
        if (const auto left = until_next(); left.count() > 0) {
            session.WaitUntil([](const DeviceState&) { return false; }, left);
        }
        if (change.hello) change.frames = session.Snapshot().frames - frames_at_hello;
        changes.push_back(change);
    }
    return changes;
}

void ModeChangeSummary(const std::vector<ModeChange>& changes, WineProgram* host) {
    for (const ModeChange& change : changes) {
        if (!change.hello) {
            std::printf("  re-mode  asked for %s at %.1f s: no new stream came\n",
                        ModeText(change.asked).c_str(), change.asked_at_s);
            continue;
        }
        std::printf("  re-mode  asked for %s at %.1f s: the monitor streams %ux%u (Hello after "
                    "%.0f ms), %llu frames of it arrived\n",
                    ModeText(change.asked).c_str(), change.asked_at_s, change.hello->width,
                    change.hello->height, change.hello_after_ms,
                    static_cast<unsigned long long>(change.frames));
    }
    if (!changes.empty() && host != nullptr) {
        // The guard's own account of its commits ("[mode] resolution commit OK ...").
        for (const char* text : {"[mode] resolution commit OK", "refresh-only"}) {
            if (const auto line = host->LineWith(text)) {
                const size_t at = line->find("[mode]");
                std::printf("  guard    %s\n",
                            line->substr(at == std::string::npos ? 0 : at).c_str());
            }
        }
    }
}

int Run(const CommandLine& cl) {
    const std::string log_path = cl.out + "/main-job.log";
    const std::string png_path = cl.out + "/device-picture.png";
    Log log(log_path);
    LoopbackStage stage(
        {cl.wine_script, cl.windows_bin, [&log](const std::string& line) { log.Write(line); }});

    Say("starting the display driver runner (QuillSpringScreen.dll under Wine)");
    std::vector<std::string> runner_args;
    if (cl.runner_fps != 0) runner_args = {"--fps", std::to_string(cl.runner_fps)};
    // The runner's monitors as the host's displays, for the mode guard to change.
    const uint16_t control_port = cl.mode_changes.empty() ? 0 : FreeLoopbackPort();
    std::vector<std::string> host_environment;
    if (control_port != 0) {
        runner_args.insert(runner_args.end(), {"--control-port", std::to_string(control_port)});
        host_environment.push_back("QUILLSPRING_TEST_DISPLAY_PORT=" + std::to_string(control_port));
    }
    if (!stage.StartRunner(runner_args)) {
        Say("the runner did not come up; see " + log_path);
        return 1;
    }
    Say("the driver serves virtual monitors on 127.0.0.1:" + std::to_string(stage.DriverPort()));
    Say("starting the host in console mode, Wi-Fi on, update check off");
    if (!stage.StartHost({}, host_environment)) {
        Say("the host's Wi-Fi listener did not come up; see " + log_path);
        return 1;
    }
    Say("the host listens for devices on port " + std::to_string(stage.WifiPort()) +
        " (the device dials 127.0.0.1)");
    Say("starting a drawing window that reads the pen through Wintab (pen_canvas)");
    PenCanvas canvas = StartPenCanvas(cl, log);

    const DeviceOptions device = DeviceFor(stage, cl);
    DeviceSession session(device);
    std::atomic<bool> start_done{false};
    std::thread owner;
    if (device.link.security == device_sim::LinkSecurity::Pairing) {
        // The owner reads the code on the console and allows the tablet.
        owner = std::thread([&stage, &start_done] {
            while (!start_done.load()) {
                if (stage.AnswerAllowQuestion("y", 1, 500ms)) {
                    Say("the host asked whether to allow the tablet: the job answered yes");
                    return;
                }
            }
        });
    }
    const bool started = session.Start();
    start_done.store(true);
    if (owner.joinable()) owner.join();
    std::optional<FramesMade> made_before;
    std::optional<FramesMade> made_after;
    std::optional<device_sim::StreamSummary> steady;
    std::vector<ModeChange> changes;
    char mode_text[64];
    std::snprintf(mode_text, sizeof mode_text, "%ux%u@%u", cl.mode.width, cl.mode.height,
                  cl.mode.refreshHz);
    if (started) {
        Say(std::string("the device is connected and asks for ") + mode_text);
        session.WaitUntil(
            [](const DeviceState& s) { return s.frames > 0 || device_sim::NoPictureAnnounced(s); },
            60s);
        if (device_sim::NoPictureAnnounced(session.Snapshot())) {
            Say("the driver announced a stream without pictures (no encoder took it)");
        } else if (session.Snapshot().frames > 0) {
            Say("pictures are coming; streaming for " + std::to_string(cl.seconds) + " s");
            made_before = AskFramesMade(stage);
            const uint64_t steady_from = session.NowMicroseconds();
            if (cl.mode_changes.empty()) {
                session.WaitUntil([](const DeviceState&) { return false; },
                                  std::chrono::seconds(cl.seconds));
            } else {
                changes = StreamChangingMode(session, cl);
            }
            made_after = AskFramesMade(stage);
            steady = session.StatsSince(steady_from);
        }
    }
    session.Close();
    const DeviceState s = session.Snapshot();

    const device_sim::PictureReport picture =
        device_sim::SavePicture(session.LastPicture(), png_path, true);

    Say("stopping the host (Ctrl+C) and the runner, by process id");
    if (canvas.program) std::ofstream(canvas.stop_file).put('\n');
    const std::optional<int> host_exit = stage.StopHost();
    const std::optional<int> runner_exit = stage.StopRunner();

    Say("summary");
    std::printf("  mode     the device asked for %s\n", mode_text);
    ModeChangeSummary(changes, stage.Host());
    std::printf("  link     %s\n", LinkName(s));
    for (const std::string& line : device_sim::SummaryLines(s, picture)) {
        std::printf("  %s\n", line.c_str());
    }
    // The steady stretch: the frames that arrived while the job streamed, beside those the
    // runner's display made meanwhile.
    if (steady && steady->frames > 0) {
        std::printf(
            "  steady   %llu frames in %.1f s: %.1f fps; capture to arrival %.1f ms median, "
            "%.1f ms p99\n",
            static_cast<unsigned long long>(steady->frames), steady->seconds,
            steady->frames_per_second, steady->capture_to_arrival_median_ms.value_or(0),
            steady->capture_to_arrival_p99_ms.value_or(0));
    }
    if (made_before && made_after && made_after->at > made_before->at) {
        const uint64_t frames = made_after->frames - made_before->frames;
        const double seconds = made_after->at - made_before->at;
        std::printf("  runner   its display made %llu frames in %.1f s meanwhile: %.1f fps\n",
                    static_cast<unsigned long long>(frames), seconds,
                    static_cast<double>(frames) / seconds);
    }
    PenSummary(canvas, stage.Host(), cl.out + "/pen-canvas.png");
    std::printf("  exits    host %s, runner %s\n",
                host_exit ? std::to_string(*host_exit).c_str() : "killed",
                runner_exit ? std::to_string(*runner_exit).c_str() : "killed");
    std::printf("  log      %s\n", log_path.c_str());
    if (!picture.png_path.empty()) std::printf("  picture  %s\n", picture.png_path.c_str());
    std::fflush(stdout);
    return device_sim::EndedWithoutFault(s.end) && picture.ok ? 0 : 1;
}

} // namespace
} // namespace quillspring::main_job

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_FATAL);
    quillspring::main_job::CommandLine cl;
    if (!quillspring::main_job::Parse(argc, argv, cl)) {
        std::fputs("usage: qs_main_job --wine SCRIPT --windows-bin DIR --out DIR [--seconds N] "
                   "[--mode WxH@HZ] [--fps N] [--mode-change WxH@HZ[,WxH@HZ...]]\n",
                   stderr);
        return 2;
    }
    return quillspring::main_job::Run(cl);
}
