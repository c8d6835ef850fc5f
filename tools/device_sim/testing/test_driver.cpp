#include "tools/device_sim/testing/test_driver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>

#include "common/container_id_family.h"
#include "drivers/display/stream/client_connection.h"
#include "tools/device_sim/testing/h264_test_encoder.h"

namespace quillspring::device_sim {

struct TestDriver::Monitor {
    std::shared_ptr<ClientConnection> connection;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<ClientModeRequest> new_mode; // guarded by mutex
    bool ended = false;                        // guarded by mutex: disconnected or stopping
    std::atomic<bool> disconnected{false};
    std::thread capture;

    void Wake(const std::function<void()>& change) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            change();
        }
        changed.notify_all();
    }
};

namespace {

using Clock = std::chrono::steady_clock;

void CaptureLoop(TestDriver::Monitor& m, const TestDriver::FrameMakerFactory& factory,
                 uint8_t encoder_kind, uint32_t fps_override) {
    const DriverClock clock = SystemDriverClock();
    TestDriver::FrameMaker maker;
    uint32_t index = 0;
    Clock::duration period{};
    Clock::time_point next{};
    for (;;) {
        std::optional<ClientModeRequest> mode;
        {
            std::unique_lock<std::mutex> lock(m.mutex);
            const auto woken = [&] { return m.ended || m.new_mode.has_value(); };
            if (maker) {
                m.changed.wait_until(lock, next, woken);
            } else {
                m.changed.wait(lock, woken);
            }
            if (m.ended) break;
            mode.swap(m.new_mode);
        }
        if (mode) {
            const uint32_t fps = fps_override != 0 ? fps_override : std::max(1u, mode->refreshHz);
            EncoderParams params;
            params.width = mode->width;
            params.height = mode->height;
            params.fpsNum = fps;
            params.encoderKind = encoder_kind;
            maker = factory(*mode);
            if (m.connection->Bind(params) != kHrOk) break;
            index = 0;
            period = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / fps;
            next = Clock::now();
        }
        if (Clock::now() < next) continue;
        const uint64_t captured = clock.performanceCounter();
        EncodedFrame frame = maker(index++, m.connection->TakeKeyframeRequest());
        frame.timestamp = static_cast<int64_t>(captured);
        m.connection->SubmitFrame(frame);
        next += period;
    }
    // The monitor is unplugged: its device sees the connection close, as with the driver.
    m.connection->Close();
}

} // namespace

TestDriver::TestDriver(Options options) : options_(std::move(options)) {}

TestDriver::~TestDriver() {
    Stop();
}

bool TestDriver::Start() {
    return listener_.Start([this](SocketHandle socket) { Accept(socket); }, 0,
                           kDeviceListenerBacklog) == kHrOk;
}

void TestDriver::Accept(SocketHandle socket) {
    auto monitor = std::make_shared<Monitor>();
    monitor->connection = CreateClientConnection(socket);
    Monitor* m = monitor.get();
    monitor->connection->SetClientModeCallback([this, m](uint32_t w, uint32_t h, uint32_t hz) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            modes_.push_back({w, h, hz});
        }
        m->Wake([&] { m->new_mode = ClientModeRequest{w, h, hz}; });
    });
    monitor->connection->SetDisconnectedCallback([m] {
        m->disconnected = true;
        m->Wake([m] { m->ended = true; });
    });
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return; // the connection closes with the monitor
    monitor->connection->SetDisplayId(
        VirtualContainerIdFamily::Member(static_cast<uint32_t>(monitors_.size() % 8)));
    if (!monitor->connection->Start()) return;
    monitor->capture = std::thread(CaptureLoop, std::ref(*m), std::cref(options_.frames),
                                   options_.encoder_kind, options_.frames_per_second);
    monitors_.push_back(std::move(monitor));
}

void TestDriver::Stop() {
    listener_.Stop();
    std::vector<std::shared_ptr<Monitor>> monitors;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        monitors.swap(monitors_);
    }
    for (auto& m : monitors) {
        m->Wake([&] { m->ended = true; });
        if (m->capture.joinable()) m->capture.join();
        m->connection->Close();
    }
}

uint32_t TestDriver::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<uint32_t>(monitors_.size());
}

std::vector<ClientModeRequest> TestDriver::Modes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return modes_;
}

ConnectionCounters TestDriver::Counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    ConnectionCounters sum;
    for (const auto& m : monitors_) {
        const ConnectionCounters c = m->connection->Counters();
        sum.submitted += c.submitted;
        sum.coalesced += c.coalesced;
        sum.sent += c.sent;
        sum.bytesSent += c.bytesSent;
    }
    return sum;
}

uint32_t TestDriver::Disconnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t n = 0;
    for (const auto& m : monitors_) n += m->disconnected ? 1 : 0;
    return n;
}

TestDriver::FrameMakerFactory BulkFrames(size_t bytes) {
    return [bytes](const ClientModeRequest&) -> TestDriver::FrameMaker {
        return [bytes](uint32_t index, bool keyframe) {
            EncodedFrame frame;
            frame.data.assign(bytes, static_cast<uint8_t>(index));
            frame.keyframe = keyframe || index % 60 == 0;
            return frame;
        };
    };
}

TestDriver::FrameMakerFactory TestPictureFrames() {
    return [](const ClientModeRequest& mode) -> TestDriver::FrameMaker {
        auto encoder = std::make_shared<H264TestEncoder>(mode.width, mode.height,
                                                         std::max(1u, mode.refreshHz));
        return [encoder](uint32_t index, bool keyframe) {
            H264TestEncoder::Unit unit = encoder->Encode(index, keyframe);
            EncodedFrame frame;
            frame.data = std::move(unit.data);
            frame.keyframe = unit.keyframe;
            return frame;
        };
    };
}

} // namespace quillspring::device_sim
