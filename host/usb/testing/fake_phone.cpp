/*
 * Simulates a phone behind the USB device-access seam for tests. FindInterfacePath and Open hand
 * out Interface objects that forward every call back to the phone along with themselves, so each
 * call is judged against the phone's current state. One mutex guards all state, and one condition
 * variable wakes blocked reads and the test's waits whenever bytes, aborts, unplugs or writes
 * change it. A handshake interface answers accessory control requests until START; later lookups
 * then reveal the accessory interface with its bulk pipes. Each interface remembers the plug-in
 * generation and mode it was opened in, and fails every call with kUsbErrorBadCommand once either
 * no longer matches.
 */
#include "host/usb/testing/fake_phone.h"

#include <algorithm>
#include <cassert>
#include <thread>

#include "common/usb_accessory_ids.h"
#include "host/usb/accessory_transport.h"

namespace quillspring::testing {

namespace {

constexpr uint32_t kErrorInvalidParameter = 87;
const std::string kHandshakePath =
    "\\\\?\\usb#vid_18d1&pid_4ee2#fake0001#{c2d4e5f6-1a2b-3c4d-5e6f-7a8b9c0d1e2f}";
const std::string kAccessoryPath =
    "\\\\?\\usb#vid_18d1&pid_2d01#fake0001#{7e1f9a20-3c4d-4b5e-8f6a-9d0e1b2c3d4e}";

} // namespace

// 0x81 has bit 7 set, so IsPipe treats it as the IN pipe; 0x01 is the OUT pipe.
std::vector<UsbPipeInfo> DefaultAccessoryPipes() {
    std::vector<UsbPipeInfo> pipes(2);
    pipes[0] = {UsbPipeType::Bulk, 0x81};
    pipes[1] = {UsbPipeType::Bulk, 0x01};
    return pipes;
}

// Only moves the clock forward: a target at or before the current time leaves it unchanged.
void ManualClock::AdvanceTo(uint64_t when) {
    uint64_t now = now_.load();
    // On failure, compare_exchange_weak reloads `now`, so the loop stops once another thread has
    // already moved the clock to `when` or beyond.
    while (now < when && !now_.compare_exchange_weak(now, when)) {
    }
}

// Holds no state of its own beyond its mode and generation; every transfer goes to the phone,
// which checks them with Alive.
struct FakePhone::Interface final : IUsbInterface {
    Interface(FakePhone& phone, bool accessory, uint64_t generation)
        : phone(phone), accessory(accessory), generation(generation) {}
    // Keeps the phone's open count in step, which the phone's destructor asserts is zero, so every
    // interface must be destroyed before its phone.
    ~Interface() override { phone.Released(); }

    uint32_t ControlTransfer(const UsbSetupPacket& setup, std::span<uint8_t> data,
                             uint32_t& transferred) override {
        return phone.Control(*this, setup, data, transferred);
    }
    uint32_t QueryPipes(std::vector<UsbPipeInfo>& pipes) override {
        return phone.QueryPipes(*this, pipes);
    }
    uint32_t SetPipePolicy(uint8_t pipe, UsbPipePolicy policy, uint32_t value) override {
        return phone.SetPolicy(*this, pipe, policy, value);
    }
    uint32_t ReadPipe(uint8_t pipe, std::span<uint8_t> buffer, uint32_t& got) override {
        return phone.Read(*this, pipe, buffer, got);
    }
    uint32_t WritePipe(uint8_t pipe, std::span<const uint8_t> bytes, uint32_t& written) override {
        return phone.Write(*this, pipe, bytes, written);
    }
    uint32_t ResetPipe(uint8_t pipe) override { return phone.Reset(*this, pipe); }
    uint32_t AbortPipe(uint8_t pipe) override { return phone.Abort(*this, pipe); }

    FakePhone& phone;
    const bool accessory;
    const uint64_t generation;
};

FakePhone::FakePhone(FakePhoneConfig config)
    : config_(std::move(config)), accessory_(config_.accessory) {}

FakePhone::~FakePhone() {
    // An interface left open would call into a destroyed phone.
    assert(open_ == 0);
}

std::string FakePhone::FindInterfacePath(const Guid& interface_class) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!present_) return {};
    if (interface_class == kAoaHandshakeInterfaceGuid) {
        // The handshake interface shows only on a claimed phone that is neither in accessory mode
        // nor in the middle of a START switch.
        return config_.claimed && !accessory_ && !switching_ ? kHandshakePath : std::string();
    }
    if (interface_class == kAoaAccessoryInterfaceGuid) {
        // The post-decrement compares the old count: with lookups_before_accessory 2, the first
        // two lookups after START find nothing (2→1, 1→0), and the third completes the switch.
        if (switching_ && lookups_left_-- <= 0) {
            switching_ = false;
            accessory_ = true;
        }
        return accessory_ ? kAccessoryPath : std::string();
    }
    return {};
}

std::unique_ptr<IUsbInterface> FakePhone::Open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!present_) return nullptr;
    bool accessory = false;
    if (path == kHandshakePath && config_.claimed && !accessory_ && !switching_) {
        // Restarts the per-open control index, so config_.stalled_request counts from 0
        // (GET_PROTOCOL) again on each handshake open.
        controls_this_open_ = 0;
    } else if (path == kAccessoryPath && accessory_) {
        accessory = true;
    } else {
        return nullptr;
    }
    ++open_;
    ++opens_;
    // The interface captures the current generation, so a later PlugIn makes it dead even if the
    // phone is present again.
    return std::make_unique<Interface>(*this, accessory, generation_);
}

void FakePhone::Send(std::vector<uint8_t> bytes, uint64_t due) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Bytes sent while unplugged are dropped, not queued for the next plug-in.
    if (!present_) return;
    in_.push_back({std::move(bytes), due, 0});
    changed_.notify_all();
}

void FakePhone::KillInPipe(uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An item carrying an error is never popped by TakeHead, so every later read returns that
    // error.
    in_.push_back({{}, 0, error});
    changed_.notify_all();
}

void FakePhone::FailOut(uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_error_ = error;
}

void FakePhone::Unplug() {
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = false;
    // Notifying wakes any blocked read, which then finds Alive false and returns
    // kUsbErrorBadCommand.
    in_.clear();
    changed_.notify_all();
}

void FakePhone::PlugIn() {
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = true;
    accessory_ = false;
    switching_ = false;
    // Bumping the generation kills interfaces opened before the unplug, even though the phone is
    // present again.
    ++generation_;
    in_.clear();
    out_error_ = 0;
}

void FakePhone::AttachClock(ManualClock* clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = clock;
}

void FakePhone::OnWrite(std::function<void(const std::vector<uint8_t>&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_write_ = std::move(hook);
}

std::vector<ControlRecord> FakePhone::ControlTransfers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return controls_;
}

std::vector<uint8_t> FakePhone::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<uint8_t> FakePhone::TakeReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Leaves received_ empty, so later calls to Received or WaitForReceived count only bytes
    // written after this.
    return std::exchange(received_, {});
}

bool FakePhone::WaitForReceived(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Write notifies changed_, and the predicate guards against spurious wake-ups; false means the
    // limit passed first.
    return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

bool FakePhone::WaitForBlockedRead(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Read raises blocked_reads_ and notifies just before it waits, so this returns once a reader
    // is parked on the condition variable.
    return changed_.wait_for(lock, limit, [&] { return blocked_reads_ > 0; });
}

int FakePhone::OpenInterfaces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

int FakePhone::Opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

std::optional<uint32_t> FakePhone::Policy(uint8_t pipe, UsbPipePolicy policy) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = policies_.find({pipe, policy});
    if (found == policies_.end()) return std::nullopt;
    return found->second;
}

std::vector<uint32_t> FakePhone::InTimeoutHistory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_timeouts_;
}

int FakePhone::Resets(uint8_t pipe) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = resets_.find(pipe);
    return found == resets_.end() ? 0 : found->second;
}

int FakePhone::Aborts(uint8_t pipe) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = aborts_.find(pipe);
    return found == aborts_.end() ? 0 : found->second;
}

int FakePhone::Reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

bool FakePhone::InAccessoryMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accessory_;
}

// Must run with mutex_ held. A handshake interface dies once the phone is in accessory mode, and
// an accessory interface dies once the phone leaves it.
bool FakePhone::Alive(const Interface& usb) const {
    if (!present_ || usb.generation != generation_) return false;
    return usb.accessory ? accessory_ : !accessory_;
}

bool FakePhone::IsPipe(uint8_t pipe, bool in) const {
    // The pipe must be listed in the config and its direction bit must match: with the default
    // pipes, IsPipe(0x81, true) and IsPipe(0x01, false) hold, and IsPipe(0x81, false) does not.
    return std::any_of(
        config_.accessory_pipes.begin(), config_.accessory_pipes.end(),
        [&](const UsbPipeInfo& info) { return info.id == pipe && ((info.id & 0x80) != 0) == in; });
}

uint32_t FakePhone::Control(const Interface& usb, const UsbSetupPacket& setup,
                            std::span<uint8_t> data, uint32_t& transferred) {
    transferred = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Alive(usb)) return kUsbErrorBadCommand;
    // Every transfer is recorded, including the one that stalls, so tests can see how far the
    // handshake got.
    const size_t index = controls_this_open_++;
    ControlRecord record{setup, {}};
    // Bit 7 of request_type set means device-to-host, whose buffer holds nothing from the host
    // yet.
    if (!(setup.request_type & 0x80)) record.data.assign(data.begin(), data.end());
    controls_.push_back(std::move(record));
    if (config_.stalled_request == index) return kUsbErrorGenFailure;

    if (setup.request_type == kAoaRequestTypeIn && setup.request == kAoaGetProtocol) {
        // Little-endian: protocol 2 gives {0x02, 0x00}.
        const uint8_t answer[2] = {static_cast<uint8_t>(config_.protocol),
                                   static_cast<uint8_t>(config_.protocol >> 8)};
        // The reply is cut to the smallest of the buffer, two bytes and protocol_answer_bytes;
        // with protocol_answer_bytes 1 the host gets one byte and transferred is 1.
        const size_t n =
            std::min({data.size(), size_t{2}, static_cast<size_t>(config_.protocol_answer_bytes)});
        std::copy_n(answer, n, data.begin());
        transferred = static_cast<uint32_t>(n);
        return 0;
    }
    if (setup.request_type == kAoaRequestTypeOut && setup.request == kAoaSendString) {
        transferred = static_cast<uint32_t>(data.size());
        return 0;
    }
    if (setup.request_type == kAoaRequestTypeOut && setup.request == kAoaStart) {
        // The handshake interface stays usable until a lookup flips accessory_, but it no longer
        // shows in FindInterfacePath or opens.
        switching_ = true;
        lookups_left_ = config_.lookups_before_accessory;
        return 0;
    }
    return kUsbErrorGenFailure;
}

uint32_t FakePhone::QueryPipes(const Interface& usb, std::vector<UsbPipeInfo>& pipes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Alive(usb)) return kUsbErrorBadCommand;
    // A handshake interface reports no pipes.
    pipes = usb.accessory ? config_.accessory_pipes : std::vector<UsbPipeInfo>{};
    return 0;
}

uint32_t FakePhone::SetPolicy(const Interface& usb, uint8_t pipe, UsbPipePolicy policy,
                              uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Alive(usb)) return kUsbErrorBadCommand;
    if (!usb.accessory || !(IsPipe(pipe, true) || IsPipe(pipe, false))) {
        return kErrorInvalidParameter;
    }
    policies_[{pipe, policy}] = value;
    if (policy == UsbPipePolicy::TransferTimeoutMs && IsPipe(pipe, true)) {
        // Each IN time-out setting is appended, even when it repeats the previous value.
        in_timeouts_.push_back(value);
    }
    return 0;
}

// Requires in_ non-empty and mutex_ held. A read never joins two sends: a 4-byte buffer on a
// 10-byte head takes 4 and leaves 6 at the front for the next read.
uint32_t FakePhone::TakeHead(std::span<uint8_t> buffer, uint32_t& got) {
    InItem& head = in_.front();
    if (head.error != 0) return head.error; // a dead pipe stays dead
    const size_t n = std::min(buffer.size(), head.bytes.size());
    std::copy_n(head.bytes.begin(), n, buffer.begin());
    head.bytes.erase(head.bytes.begin(), head.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (head.bytes.empty()) in_.pop_front();
    got = static_cast<uint32_t>(n);
    return 0;
}

uint32_t FakePhone::Read(const Interface& usb, uint8_t pipe, std::span<uint8_t> buffer,
                         uint32_t& got) {
    got = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts every call, including ones that fail at once.
    ++reads_;
    if (!Alive(usb)) return kUsbErrorBadCommand;
    if (!usb.accessory || !IsPipe(pipe, true)) return kErrorInvalidParameter;
    // A snapshot, so only an abort issued while this read runs ends it; operator[] creates a zero
    // entry for a pipe never aborted.
    const int aborts_at_start = aborts_[pipe];
    const auto timeout_entry = policies_.find({pipe, UsbPipePolicy::TransferTimeoutMs});
    // No time-out policy set means 0, which blocks until bytes, an abort or an unplug.
    const uint32_t timeout = timeout_entry == policies_.end() ? 0 : timeout_entry->second;
    const uint64_t virtual_deadline = clock_ ? clock_->Now() + timeout : 0;
    const auto real_deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);

    for (;;) {
        // Rechecked on each pass because Unplug, PlugIn or a mode switch may have happened while
        // this thread waited.
        if (!Alive(usb)) return kUsbErrorBadCommand;
        if (aborts_[pipe] != aborts_at_start) return kUsbErrorAborted;
        if (!in_.empty()) {
            const uint64_t due = in_.front().due;
            // Without a clock, `due` is ignored and the head is delivered at once.
            if (!clock_ || due <= clock_->Now()) return TakeHead(buffer, got);
            // Bytes due within the time-out are reached by jumping the clock to them: at 10000
            // with time-out 500, a head due at 10300 moves the clock to 10300 and is delivered on
            // the next pass.
            if (timeout == 0 || due <= virtual_deadline) {
                clock_->AdvanceTo(due);
                continue;
            }
        }
        if (timeout != 0) {
            if (clock_) {
                // Bytes due past the deadline cause a time-out at the deadline: a head due at
                // 10800 moves the clock to 10500 and returns kUsbErrorTimeout, and the next read's
                // deadline of 11000 reaches it.
                clock_->AdvanceTo(virtual_deadline);
                // Lets a test thread in between virtual time-outs of a reader that loops on them.
                lock.unlock();
                std::this_thread::yield();
                return kUsbErrorTimeout;
            }
            if (std::chrono::steady_clock::now() >= real_deadline) return kUsbErrorTimeout;
        }
        // Published before waiting so WaitForBlockedRead can tell a reader is parked; Send, Abort
        // and Unplug notify changed_ to wake it.
        ++blocked_reads_;
        changed_.notify_all();
        if (timeout == 0) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, real_deadline);
        }
        --blocked_reads_;
    }
}

uint32_t FakePhone::Write(const Interface& usb, uint8_t pipe, std::span<const uint8_t> bytes,
                          uint32_t& written) {
    written = 0;
    // The hook is copied under the lock and run after releasing it, since a hook that calls Send,
    // FailOut or Unplug locks mutex_ again.
    std::function<void(const std::vector<uint8_t>&)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Alive(usb)) return kUsbErrorBadCommand;
        if (!usb.accessory || !IsPipe(pipe, false)) return kErrorInvalidParameter;
        // A failing write appends nothing to received_ and leaves written at 0.
        if (out_error_ != 0) return out_error_;
        received_.insert(received_.end(), bytes.begin(), bytes.end());
        written = static_cast<uint32_t>(bytes.size());
        hook = on_write_;
        changed_.notify_all();
    }
    // The hook gets its own copy of the bytes, not a view of the caller's buffer.
    if (hook) hook(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return 0;
}

uint32_t FakePhone::Reset(const Interface& usb, uint8_t pipe) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Alive(usb)) return kUsbErrorBadCommand;
    // Only counted: a reset neither clears queued bytes nor ends a blocked read.
    ++resets_[pipe];
    return 0;
}

uint32_t FakePhone::Abort(const Interface& usb, uint8_t pipe) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Alive(usb)) return kUsbErrorBadCommand;
    // The pipe is not checked against the config. A blocked Read sees this count differ from its
    // snapshot and returns kUsbErrorAborted.
    ++aborts_[pipe];
    changed_.notify_all();
    return 0;
}

void FakePhone::Released() {
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
}

} // namespace quillspring::testing
