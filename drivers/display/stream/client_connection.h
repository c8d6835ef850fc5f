// The driver's end of one device session: one accepted loopback connection, one virtual monitor.
//
// The receive thread (started by Start) reads the device's messages: it answers TimeSync at once,
// resends the stream's announcement on Resync, checks and logs Input, and hands ClientMode to the
// client-mode callback. The transmit thread (started by the first Bind) sends encoded frames from a
// one-frame queue in which a newer frame replaces one not yet sent, cuts long frames into
// FrameChunk pieces for devices that ask for them, and watches for a link that keeps falling
// behind. Every message is built whole and written under the send lock, so messages of different
// threads never interleave.
//
// Threads that call in: the slot logic (callbacks, SetDisplayId, Start, SetAdvisoryInfo,
// SetCommittedSize, Close), the capture thread (Bind, SubmitFrame, the keyframe and viewport
// exchanges, SendViewportAckIfBound), encoder work-queue threads (SubmitFrame) and the pointer
// thread (ClientFeatures, SendCursorShape, SendCursorPosition). SetAdvisoryInfo never writes to the
// socket itself: it is called under the slot lock that every connection shares, so the Advisory
// goes out on this connection's transmit thread, and a device that stops reading stalls only its
// own connection.
//
// Ending: the first of a failed read or write, a protocol error or Close clears connected; when
// it is not Close, the disconnected callback runs once, on the receive or transmit thread, and
// must only queue work. Close (also done by destruction) wakes and joins both threads and then
// closes the socket; it is never called from the connection's own threads or while holding a lock
// that the disconnected callback takes. Callbacks must not own the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/guid.h"
#include "common/hresult.h"
#include "common/stream_messages.h"
#include "common/stream_socket.h"
#include "drivers/display/driver/driver_clock.h"
#include "drivers/display/encoders/encoder_types.h"
#include "drivers/display/stream/degradation_tracker.h"
#include "drivers/display/stream/one_frame_queue.h"

namespace quillspring {

class InputPacketLog;

struct ConnectionCounters {
    uint64_t submitted = 0;
    uint64_t droppedNotBound = 0;
    uint64_t droppedNotConnected = 0;
    uint64_t droppedEmpty = 0;
    uint64_t coalesced = 0; // frames replaced in the queue before they were sent
    uint64_t sent = 0;
    uint64_t bytesSent = 0;
};

// How long one write to a device may wait for it to read; longer and the device is let go.
inline constexpr uint32_t kDeviceSendTimeoutMs = 10000;

class ClientConnection {
public:
    using ClientModeCallback = std::function<void(uint32_t width, uint32_t height, uint32_t hz)>;
    using DisconnectedCallback = std::function<void()>;

    // sendTimeoutMs bounds every write: a peer that keeps its end open but stops reading would
    // otherwise hold the transmit thread, and every thread waiting to write after it, for ever.
    ClientConnection(std::unique_ptr<IStreamSocket> socket, DriverClock clock,
                     uint32_t sendTimeoutMs = kDeviceSendTimeoutMs);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Set before Start.
    void SetClientModeCallback(ClientModeCallback callback);
    void SetDisconnectedCallback(DisconnectedCallback callback);
    void SetDisplayId(const Guid& containerId);
    // Starts the receive thread unless it runs; false when it could not be started (the
    // connection then never reads and its owner should close it).
    [[nodiscard]] bool Start();

    // Announces a stream (Hello, DisplayId, the Advisory when known, the cursor caches) and, the
    // first time, starts the transmit thread. Fails when the Hello cannot be written, which ends
    // the connection.
    [[nodiscard]] HResult Bind(const EncoderParams& params);
    // The encoder sink: queues the frame for the transmit thread.
    void SubmitFrame(const EncodedFrame& frame);
    bool TakeKeyframeRequest();
    bool TakePendingViewport(Viewport& out);
    Viewport CurrentViewport() const;
    uint32_t ClientFeatures() const;
    void SendViewportAckIfBound(const Viewport& viewport);

    void SetAdvisoryInfo(uint8_t activeDisplays, uint8_t threshold, uint8_t poolCeiling);
    // Ignored unless both are non-zero.
    void SetCommittedSize(uint32_t width, uint32_t height);
    // Payloads of CursorShape and CursorPosition: cached for Resync and rebinding, and sent when
    // bound.
    void SendCursorShape(std::vector<uint8_t> payload);
    void SendCursorPosition(std::vector<uint8_t> payload);

    void Close();

    bool IsConnected() const { return connected_; }
    bool IsBound() const { return bound_; }
    ConnectionCounters Counters() const;

private:
    using CachedMessage = std::shared_ptr<const std::vector<uint8_t>>;
    enum class Wake { Work, Stop, Timeout };

    void ReceiveLoop();
    bool ReadExactly(std::span<uint8_t> buffer);
    bool HandleMessage(uint8_t type, std::span<const uint8_t> payload, InputPacketLog& inputLog);
    bool HandleResync();

    void TransmitLoop();
    Wake WaitForWork();
    void RunDiagnosticSecond(DegradationTracker& tracker);
    bool SendFrameMessage(std::span<const uint8_t> message, uint32_t frameSeq);

    bool WriteMessage(std::span<const uint8_t> message);
    bool SendHello();
    bool SendDisplayId();
    bool SendAdvisory();
    void ResendCursorCaches();
    void SendCursorMessage(StreamMessageType type, std::vector<uint8_t> payload,
                           CachedMessage& cache);

    void SignalWork();
    // The end step of the threads and of a failed Bind: the first path to end the connection
    // clears connected and calls the disconnected callback.
    void EndConnection();

    const DriverClock clock_;
    std::unique_ptr<IStreamSocket> socket_;
    ClientModeCallback onClientMode_;
    DisconnectedCallback onDisconnected_;

    mutable std::mutex streamMutex_; // guards params_ and the display id
    EncoderParams params_;
    Guid displayId_;
    bool displayIdValid_ = false;
    std::atomic<uint32_t> committedWidth_{0};
    std::atomic<uint32_t> committedHeight_{0};

    std::atomic<bool> connected_{true};
    std::atomic<bool> bound_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> keyframeRequest_{false};
    std::atomic<uint64_t> viewport_{PackViewport(kFullViewport)};
    std::atomic<bool> viewportPending_{false};
    std::atomic<uint32_t> featureMask_{0};

    // The Advisory's three values and whether they are known, in one word, so that a reader never
    // pairs a new active count with an old ceiling: 0 while unknown, else kAdvisoryKnownBit |
    // active | threshold << 8 | poolCeiling << 16.
    static constexpr uint32_t kAdvisoryKnownBit = 1u << 24;
    std::atomic<uint32_t> advisory_{0};
    std::atomic<bool> advisoryDue_{false}; // a new Advisory for the transmit thread to send
    std::atomic<bool> degraded_{false};

    std::mutex cursorMutex_;
    CachedMessage cachedShape_;
    CachedMessage cachedPosition_;

    OneFrameQueue queue_;
    std::atomic<uint64_t> submitted_{0};
    std::atomic<uint64_t> droppedNotBound_{0};
    std::atomic<uint64_t> droppedNotConnected_{0};
    std::atomic<uint64_t> droppedEmpty_{0};
    std::atomic<uint64_t> coalesced_{0};
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> bytesSent_{0};

    std::mutex sendMutex_; // held around every whole message written
    const uint32_t sendTimeoutMs_;
    std::atomic<bool> sendTimeoutLogged_{false};

    std::mutex signalMutex_; // the transmit thread's work and stop signals
    std::condition_variable signalCv_;
    bool workSignalled_ = false;
    bool stopSignalled_ = false;

    std::mutex lifecycleMutex_; // threads are started and taken for joining under it
    bool closing_ = false;
    std::thread receiveThread_;
    std::thread transmitThread_;
};

// A connection over an accepted socket with the system's clocks.
std::shared_ptr<ClientConnection>
CreateClientConnection(SocketHandle accepted, uint32_t sendTimeoutMs = kDeviceSendTimeoutMs);

} // namespace quillspring
