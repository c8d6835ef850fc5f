/*
 * Runs one device session over a stream socket. A receive thread reads framed messages and acts on
 * each one, while a transmit thread drains a one-frame queue that SubmitFrame fills and sends each
 * frame whole or in chunk pieces. Every write, from any thread, goes through WriteMessage under
 * the send lock, and a write that fails or stops part-way ends the connection. Callers and the two
 * threads share state mostly through atomics, with small mutexes for the encoder parameters and
 * display id, the cursor caches, the transmit signals and the thread handles. Start begins
 * reading, the first successful Bind starts transmitting, and Close stops, aborts and joins both
 * threads before it closes the socket.
 */
#include "drivers/display/stream/client_connection.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <system_error>

#include "common/input_messages.h"
#include "drivers/display/driver/driver_log.h"
#include "drivers/display/stream/input_packet_log.h"

namespace quillspring {
namespace {

// The longest the transmit thread sleeps without a signal, and also the spacing of the diagnostic
// seconds, so a timed-out wait arrives about when the next diagnostic is due.
constexpr uint64_t kDiagnosticPeriodMs = 1000;
// Each Send call is given at most this many bytes; a larger message goes out in several calls of
// the same loop in WriteMessage.
constexpr size_t kMaxSendCall = 0x40000000;

} // namespace

ClientConnection::ClientConnection(std::unique_ptr<IStreamSocket> socket, DriverClock clock,
                                   uint32_t sendTimeoutMs)
    : clock_(std::move(clock)), socket_(std::move(socket)), sendTimeoutMs_(sendTimeoutMs) {
    // The time-out is set once on the socket; sendTimeoutMs_ is kept only so the time-out log line
    // can print it.
    socket_->SetSendTimeout(sendTimeoutMs);
}

ClientConnection::~ClientConnection() {
    // Destruction closes, so neither thread outlives the object that its lambda captures as this.
    Close();
}

void ClientConnection::SetClientModeCallback(ClientModeCallback callback) {
    onClientMode_ = std::move(callback);
}

void ClientConnection::SetDisconnectedCallback(DisconnectedCallback callback) {
    onDisconnected_ = std::move(callback);
}

void ClientConnection::SetDisplayId(const Guid& containerId) {
    // Locked because SendDisplayId, on Bind's thread, reads the id and its valid flag together
    // under the same mutex.
    std::lock_guard<std::mutex> lock(streamMutex_);
    displayId_ = containerId;
    displayIdValid_ = true;
}

bool ClientConnection::Start() {
    // Under lifecycleMutex_, a Start that races Close either sees closing_ and refuses, or creates
    // a thread that Close then takes for joining.
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    if (closing_) return false;
    // A second Start while the thread exists succeeds without starting another.
    if (receiveThread_.joinable()) return true;
    try {
        receiveThread_ = std::thread([this] { ReceiveLoop(); });
    } catch (const std::system_error& e) {
        // On failure to create the thread, the connection has no reader, and the caller learns
        // this from the false return.
        DriverLog("[quillspring] ClientConnection: receive thread not started err=%d\n",
                  e.code().value());
        return false;
    }
    return true;
}

// ---- Receiving

bool ClientConnection::ReadExactly(std::span<uint8_t> buffer) {
    // Loops because Receive may return fewer bytes than asked. Zero (peer closed) or a negative
    // value (error or abort) fails the whole read, and the bytes already read are dropped.
    while (!buffer.empty()) {
        const long n = socket_->Receive(buffer);
        if (n <= 0) return false;
        buffer = buffer.subspan(static_cast<size_t>(n));
    }
    return true;
}

// Each frame is a fixed-size header followed by exactly frame.length payload bytes, and the
// payload buffer is reused from frame to frame. A failed read, a length over the limit or a
// message that HandleMessage rejects leaves the loop, and the connection ends.
void ClientConnection::ReceiveLoop() {
    std::vector<uint8_t> payload;
    InputPacketLog inputLog;
    for (;;) {
        std::array<uint8_t, kFrameHeaderSize> header{};
        if (!ReadExactly(header)) break;
        const FrameHeader frame = DecodeFrameHeader(header);
        // Checked before the resize, so a declared length over the limit is never allocated or
        // read; only the header has been taken from the stream.
        if (frame.length > kDriverMaxPayload) break;
        payload.resize(frame.length);
        if (!ReadExactly(payload)) break;
        if (!HandleMessage(frame.type, payload, inputLog)) break;
    }
    EndConnection();
}

bool ClientConnection::HandleMessage(uint8_t type, std::span<const uint8_t> payload,
                                     InputPacketLog& inputLog) {
    // A false return ends the connection, and only a malformed TimeSync or Input, or a failed
    // reply write, returns false. Other types with payloads that do not parse are ignored. Unknown
    // types fall to default, and their payload has already been read in full, so the stream stays
    // aligned.
    switch (static_cast<StreamMessageType>(type)) {
    case StreamMessageType::KeyframeRequest:
        keyframeRequest_ = true;
        return true;
    case StreamMessageType::TimeSync: {
        const auto deviceTime = ParseTimeSyncRequest(payload);
        if (!deviceTime) return false;
        // The counter is read right before the reply is built, and the reply carries it together
        // with the device's own time.
        const uint64_t counter = clock_.performanceCounter();
        return WriteMessage(BuildTimeSyncReplyMessage(*deviceTime, counter));
    }
    case StreamMessageType::Resync:
        return HandleResync();
    case StreamMessageType::Input: {
        InputBatch batch;
        // Unlike the other types, a malformed Input ends the connection.
        if (!DecodeInputBatch(payload, batch)) {
            DriverLog("[quillspring] input: malformed Input packet -> drop\n");
            return false;
        }
        inputLog.OnBatch(batch, clock_.tickMs());
        return true;
    }
    case StreamMessageType::InputCaps: {
        InputCaps caps;
        if (DecodeInputCaps(payload, caps)) {
            DriverLog("[quillspring] InputCaps axisMask=0x%02x pressureMax=%u maxContacts=%u\n",
                      caps.axisMask, caps.pressureMax, caps.maxContacts);
        }
        return true;
    }
    case StreamMessageType::ClientMode:
        // A ClientMode that does not parse is dropped without ending the connection.
        if (const auto mode = ParseClientMode(payload)) {
            if (onClientMode_) {
                onClientMode_(mode->width, mode->height, mode->refreshHz);
            } else {
                DriverLog("[quillspring] ClientMode %ux%u @%uHz\n", mode->width, mode->height,
                          mode->refreshHz);
            }
        }
        return true;
    case StreamMessageType::ClientCaps:
        if (const auto mask = ParseClientCaps(payload)) {
            // Each ClientCaps replaces the whole mask. SendFrameMessage reads the mask for every
            // frame, so a later mask of 0 turns chunking off from the next frame on.
            featureMask_ = *mask;
            DriverLog("[quillspring] ClientCaps featureMask=0x%08x (frameChunk=%d hevc=%d)\n",
                      *mask, (*mask & kClientCapsFrameChunk) ? 1 : 0,
                      (*mask & kClientCapsHevc) ? 1 : 0);
        }
        return true;
    case StreamMessageType::Viewport:
        if (const auto viewport = ParseViewport(payload)) {
            // The viewport is packed into one 64-bit atomic, so a reader never sees part of an old
            // viewport with part of a new one. The pending flag is set after the store.
            viewport_ = PackViewport(*viewport);
            viewportPending_ = true;
        }
        return true;
    default:
        return true;
    }
}

// Repeats Bind's announcement without the DisplayId, then resets the viewport to full and raises a
// keyframe request. Only the Hello's result decides whether reading goes on; the results of the
// Advisory and cursor writes are not checked.
bool ClientConnection::HandleResync() {
    if (!SendHello()) return false;
    if (advisory_ & kAdvisoryKnownBit) (void)SendAdvisory();
    ResendCursorCaches();
    viewport_ = PackViewport(kFullViewport);
    viewportPending_ = true;
    keyframeRequest_ = true;
    return true;
}

// ---- Writing

bool ClientConnection::WriteMessage(std::span<const uint8_t> message) {
    {
        // The lock is held for the whole message, so the bytes of two threads' messages never
        // interleave in the stream.
        std::lock_guard<std::mutex> lock(sendMutex_);
        while (!message.empty()) {
            const long n = socket_->Send(message.first(std::min(message.size(), kMaxSendCall)));
            // A return of zero or less is a failure; LastSocketFailure tells the time-out case
            // apart for the log line.
            if (n <= 0) {
                // Said once: a write queued behind the one that waited out its time may wait
                // out its own before the connection is down.
                if (LastSocketFailure() == SocketFailure::TimedOut &&
                    !sendTimeoutLogged_.exchange(true)) {
                    DriverLog("[quillspring] ClientConnection: the device read nothing for %u ms "
                              "(send time-out) -> closing the connection\n",
                              sendTimeoutMs_);
                }
                break;
            }
            message = message.subspan(static_cast<size_t>(n));
        }
    }
    // EndConnection is called after the send lock is released, so the disconnected callback never
    // runs while sendMutex_ is held.
    if (message.empty()) return true;
    // Part of a message may have gone: the stream can no longer be read, whichever thread wrote.
    EndConnection();
    return false;
}

bool ClientConnection::SendHello() {
    EncoderParams params;
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        // The parameters are copied under the lock and used afterwards, so no lock is held during
        // the write.
        params = params_;
    }
    HelloMessage hello;
    hello.isHevc = params.codec == kCodecHevc;
    hello.encoderKind = params.encoderKind;
    // A zero size in params (nothing bound yet) falls back to the committed size. For example,
    // width 0 with a committed width of 886 gives a Hello width of 886.
    hello.width = params.width != 0 ? params.width : committedWidth_.load();
    hello.height = params.height != 0 ? params.height : committedHeight_.load();
    hello.fpsNum = params.fpsNum;
    hello.fpsDen = params.fpsDen;
    hello.bitrateBps = params.bitrateBps;
    hello.qpcFrequency = clock_.performanceFrequency();
    return WriteMessage(BuildHelloMessage(hello));
}

bool ClientConnection::SendDisplayId() {
    Guid id;
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        // With no id set, nothing is sent and the call still counts as a success.
        if (!displayIdValid_) return true;
        id = displayId_;
    }
    return WriteMessage(BuildDisplayIdMessage(id));
}

bool ClientConnection::SendAdvisory() {
    // One load gives all three values from the same SetAdvisoryInfo call. Nothing is sent while
    // disconnected or before any values are known.
    const uint32_t packed = advisory_;
    if (!connected_ || (packed & kAdvisoryKnownBit) == 0) return false;
    AdvisoryMessage advisory;
    // The low byte is the active count, bits 8–15 the threshold and bits 16–23 the ceiling. For
    // example, (1, 3, 8) is stored as 0x01080301 and unpacks back to 1, 3 and 8.
    advisory.activeDisplays = static_cast<uint8_t>(packed);
    advisory.threshold = static_cast<uint8_t>(packed >> 8);
    advisory.poolCeiling = static_cast<uint8_t>(packed >> 16);
    advisory.flags = AdvisoryFlags(advisory.activeDisplays, advisory.threshold, degraded_);
    return WriteMessage(BuildAdvisoryMessage(advisory));
}

void ClientConnection::ResendCursorCaches() {
    // The shared pointers are copied under cursorMutex_ and written outside it, so updating a
    // cache never waits behind a socket write.
    CachedMessage shape, position;
    {
        std::lock_guard<std::mutex> lock(cursorMutex_);
        shape = cachedShape_;
        position = cachedPosition_;
    }
    // The shape goes before the position. connected_ is checked for each message, so a failed
    // first write skips the second.
    for (const CachedMessage& message : {shape, position}) {
        if (message && connected_) (void)WriteMessage(*message);
    }
}

void ClientConnection::SendCursorMessage(StreamMessageType type, std::vector<uint8_t> payload,
                                         CachedMessage& cache) {
    // The frame is built once: the cache keeps the same bytes for Resync and rebinding that this
    // call writes.
    auto message = std::make_shared<const std::vector<uint8_t>>(MakeFrame(type, payload));
    {
        std::lock_guard<std::mutex> lock(cursorMutex_);
        // The cache is updated even when not bound or connected, so a later Bind or Resync sends
        // the latest shape and position.
        cache = message;
    }
    if (bound_ && connected_) (void)WriteMessage(*message);
}

void ClientConnection::SendCursorShape(std::vector<uint8_t> payload) {
    SendCursorMessage(StreamMessageType::CursorShape, std::move(payload), cachedShape_);
}

void ClientConnection::SendCursorPosition(std::vector<uint8_t> payload) {
    SendCursorMessage(StreamMessageType::CursorPosition, std::move(payload), cachedPosition_);
}

void ClientConnection::SendViewportAckIfBound(const Viewport& viewport) {
    if (bound_ && connected_) (void)WriteMessage(BuildViewportAckMessage(viewport));
}

// ---- The stream

HResult ClientConnection::Bind(const EncoderParams& params) {
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        params_ = params;
    }
    // Raised before anything is written; the capture thread's next TakeKeyframeRequest returns
    // true.
    keyframeRequest_ = true;
    if (!SendHello()) {
        DriverLog("[quillspring] ClientConnection: Hello send failed; client gone\n");
        // WriteMessage has already ended the connection on this failure, so closed_ makes this
        // call return at once and the callback has run only once.
        EndConnection();
        return kHrFail;
    }
    (void)SendDisplayId();
    // bound_ is set only after the Hello went out, so frames submitted before that are counted as
    // not bound. The exchange tells a first Bind from a rebind for the log line.
    const bool wasBound = bound_.exchange(true);
    DriverLog("[quillspring] Bind %ux%u @%u/%u (%s)\n", params.width, params.height, params.fpsNum,
              params.fpsDen, wasBound ? "RE-BIND" : "first");
    if (advisory_ & kAdvisoryKnownBit) (void)SendAdvisory();
    ResendCursorCaches();

    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    // Rebinds, and any Bind once Close has begun, start no thread; the announcement above has
    // still been attempted.
    if (closing_ || transmitThread_.joinable()) return kHrOk;
    try {
        transmitThread_ = std::thread([this] { TransmitLoop(); });
    } catch (const std::system_error& e) {
        // The system error code becomes the HResult, and the connection stays bound with no
        // transmit thread.
        return HResultFromErrorCode(static_cast<uint32_t>(e.code().value()));
    }
    return kHrOk;
}

void ClientConnection::SubmitFrame(const EncodedFrame& frame) {
    // Every call is counted, and each early return also counts its reason, so submitted equals the
    // three drop counters plus the frames put in the queue.
    ++submitted_;
    if (!bound_) {
        ++droppedNotBound_;
        return;
    }
    if (!connected_) {
        ++droppedNotConnected_;
        return;
    }
    if (frame.data.empty()) {
        ++droppedEmpty_;
        return;
    }
    // A key frame replaced before it is sent is lost; the device asks for another.
    if (queue_.Put(static_cast<uint64_t>(frame.timestamp), frame.keyframe, frame.data)) {
        ++coalesced_;
    }
    SignalWork();
}

bool ClientConnection::TakeKeyframeRequest() {
    // The exchange clears the flag as it reads it, so several requests raised before one take are
    // handed out once.
    return keyframeRequest_.exchange(false);
}

bool ClientConnection::TakePendingViewport(Viewport& out) {
    // The flag is taken first. A viewport stored after this exchange sets the flag again for the
    // next call.
    if (!viewportPending_.exchange(false)) return false;
    out = UnpackViewport(viewport_);
    return true;
}

Viewport ClientConnection::CurrentViewport() const {
    return UnpackViewport(viewport_);
}

uint32_t ClientConnection::ClientFeatures() const {
    return featureMask_;
}

void ClientConnection::SetAdvisoryInfo(uint8_t activeDisplays, uint8_t threshold,
                                       uint8_t poolCeiling) {
    advisory_ = kAdvisoryKnownBit | activeDisplays | static_cast<uint32_t>(threshold) << 8 |
                static_cast<uint32_t>(poolCeiling) << 16;
    // When not bound, nothing is queued, because Bind sends the stored values itself. When bound,
    // only the transmit thread writes the Advisory.
    if (bound_) {
        advisoryDue_ = true;
        SignalWork();
    }
}

void ClientConnection::SetCommittedSize(uint32_t width, uint32_t height) {
    // A zero in either dimension leaves both stored values as they were.
    if (width == 0 || height == 0) return;
    committedWidth_ = width;
    committedHeight_ = height;
}

ConnectionCounters ClientConnection::Counters() const {
    // Each counter is loaded separately, so a snapshot taken during a submit can mix values from
    // just before and just after it.
    return ConnectionCounters{submitted_,    droppedNotBound_, droppedNotConnected_,
                              droppedEmpty_, coalesced_,       sent_,
                              bytesSent_};
}

// ---- Transmitting

void ClientConnection::SignalWork() {
    {
        std::lock_guard<std::mutex> lock(signalMutex_);
        // Set under signalMutex_ so the waiter cannot test the predicate, miss the flag, and then
        // sleep through this notify.
        workSignalled_ = true;
    }
    signalCv_.notify_all();
}

ClientConnection::Wake ClientConnection::WaitForWork() {
    std::unique_lock<std::mutex> lock(signalMutex_);
    // Stop wins over work, and only a Work wake clears the flag, so any number of SignalWork calls
    // before one wake produce a single Work.
    signalCv_.wait_for(lock, std::chrono::milliseconds(kDiagnosticPeriodMs),
                       [this] { return stopSignalled_ || workSignalled_; });
    if (stopSignalled_) return Wake::Stop;
    if (!workSignalled_) return Wake::Timeout;
    workSignalled_ = false;
    return Wake::Work;
}

void ClientConnection::TransmitLoop() {
    // Starts at the current tick, so the first diagnostic runs one full period after the thread
    // begins.
    uint64_t lastDiagnosticTick = clock_.tickMs();
    DegradationTracker tracker(coalesced_);
    uint32_t frameSeq = 0;
    std::vector<uint8_t> message;
    for (;;) {
        const Wake wake = WaitForWork();
        if (wake == Wake::Stop) break;
        const uint64_t now = clock_.tickMs();
        // Checked on every wake, not only on time-outs, so diagnostics still run while frames keep
        // arriving. For example, a last tick of 100000 and now 101000 runs one.
        if (now - lastDiagnosticTick >= kDiagnosticPeriodMs) {
            lastDiagnosticTick = now;
            RunDiagnosticSecond(tracker);
        }
        if (wake != Wake::Work) continue;
        // EndConnection signals work, so a thread woken that way leaves here instead of sending.
        if (!connected_) break;
        // A due Advisory goes out before the next frame, and only on this thread.
        if (advisoryDue_.exchange(false)) (void)SendAdvisory();
        if (queue_.Take(message)) {
            // frameSeq advances for every frame taken, whole or chunked, so a whole frame still
            // uses up a number.
            if (!SendFrameMessage(message, frameSeq++)) break;
            ++sent_;
            bytesSent_ += message.size();
        }
    }
    EndConnection();
}

void ClientConnection::RunDiagnosticSecond(DegradationTracker& tracker) {
    const ConnectionCounters c = Counters();
    DriverLog("[quillspring][diag] tx: submit=%llu sent=%llu/%lluKB | drop noBind=%llu "
              "noConn=%llu empty=%llu coalesced=%llu\n",
              static_cast<unsigned long long>(c.submitted), static_cast<unsigned long long>(c.sent),
              static_cast<unsigned long long>(c.bytesSent / 1024),
              static_cast<unsigned long long>(c.droppedNotBound),
              static_cast<unsigned long long>(c.droppedNotConnected),
              static_cast<unsigned long long>(c.droppedEmpty),
              static_cast<unsigned long long>(c.coalesced));
    // Only a change of state logs and sends; None returns without an Advisory.
    switch (tracker.OnSecond(c.coalesced)) {
    case DegradationTracker::Change::Degraded:
        degraded_ = true;
        DriverLog("[quillspring] ADVISORY: encode/latency degradation detected (drop-old "
                  "coalescing); flags bit1 set\n");
        break;
    case DegradationTracker::Change::Recovered:
        degraded_ = false;
        DriverLog("[quillspring] ADVISORY: encode/latency recovered; flags bit1 cleared\n");
        break;
    case DegradationTracker::Change::None:
        return;
    }
    // Sends the new degraded_ in the flags; SendAdvisory itself skips this while no values are
    // known.
    if (bound_) (void)SendAdvisory();
}

bool ClientConnection::SendFrameMessage(std::span<const uint8_t> message, uint32_t frameSeq) {
    // The payload is the message after its frame header; a message no longer than the header has
    // an empty payload.
    const auto payload = message.size() > kFrameHeaderSize ? message.subspan(kFrameHeaderSize)
                                                           : std::span<const uint8_t>{};
    // Chunking depends on the device's current mask and the payload size. Per the tests, a payload
    // of exactly one piece goes whole and one byte more goes in two pieces.
    if (!SendsAsFrameChunks(featureMask_, payload.size())) return WriteMessage(message);
    // Each piece is written by itself, so other messages can go out between the pieces.
    for (size_t offset = 0; offset < payload.size(); offset += kFrameChunkPieceSize) {
        const auto piece = BuildFrameChunkMessage(payload, frameSeq, static_cast<uint32_t>(offset));
        if (!WriteMessage(piece)) return false;
    }
    return true;
}

// ---- Ending

void ClientConnection::EndConnection() {
    // Only the first caller gets past the exchange. Later calls from the other thread, from
    // WriteMessage or after Close set the flag return here, so the callback runs at most once.
    if (closed_.exchange(true)) return;
    connected_ = false;
    // Wakes the transmit thread so it finds connected_ false and leaves its loop.
    SignalWork();
    if (onDisconnected_) onDisconnected_();
}

void ClientConnection::Close() {
    std::thread transmit, receive;
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        // closing_ stops Start and Bind from creating threads from now on. The handles are moved
        // out so they are joined outside the lock.
        closing_ = true;
        transmit = std::move(transmitThread_);
        receive = std::move(receiveThread_);
    }
    // The asserts catch a Close from either of the connection's own threads, which could not join
    // itself.
    assert(transmit.get_id() != std::this_thread::get_id());
    assert(receive.get_id() != std::this_thread::get_id());
    {
        std::lock_guard<std::mutex> lock(signalMutex_);
        stopSignalled_ = true;
    }
    signalCv_.notify_all();
    // Ended by its owner: the threads that the abort makes fail find the connection ended already
    // and do not call the disconnected callback.
    closed_ = true;
    connected_ = false;
    // Abort makes a blocked Receive or Send fail so both threads finish. The socket is closed only
    // after both are joined, so neither thread touches a closed handle.
    socket_->Abort();
    if (transmit.joinable()) transmit.join();
    if (receive.joinable()) receive.join();
    socket_->Close();
}

std::shared_ptr<ClientConnection> CreateClientConnection(SocketHandle accepted,
                                                         uint32_t sendTimeoutMs) {
    // Wraps the accepted handle in a socket and pairs it with the system clock; the caller still
    // has to call Start.
    return std::make_shared<ClientConnection>(AdoptConnectedSocket(accepted), SystemDriverClock(),
                                              sendTimeoutMs);
}

} // namespace quillspring
