// A phone on the cable, for tests, behind the same seam as WinUSB. Before the accessory switch it
// shows the handshake interface that the service gives a claimed phone and answers the accessory
// requests; after START it comes back (re-enumerates) as an accessory with a bulk pipe pair. The
// test plays the companion app: it scripts what the app sends on the IN pipe and reads what the
// host wrote to the OUT pipe.
//
// It reproduces what WinUSB does to the host: a timed read with nothing to deliver fails with
// ERROR_SEM_TIMEOUT after the pipe's time-out; a read takes at most what its buffer holds and
// leaves the rest for the next one; AbortPipe ends a read blocked in another thread with
// ERROR_OPERATION_ABORTED; a pipe can die mid-stream; unplugging ends every transfer, a blocked
// read included.
//
// With a ManualClock attached, time is virtual: a timed read with nothing due moves the clock by
// its time-out instead of waiting, and scripted bytes can be due at a later time. Without one,
// timed reads wait in real time. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/usb/usb_device.h"

namespace quillspring::testing {

// A millisecond clock that only the test (and the fake phone) move.
class ManualClock {
public:
    explicit ManualClock(uint64_t start = 1'000'000) : now_(start) {}
    uint64_t Now() const { return now_.load(); }
    void Advance(uint64_t milliseconds) { now_ += milliseconds; }
    void AdvanceTo(uint64_t when);
    std::function<uint64_t()> Function() {
        return [this] { return Now(); };
    }

private:
    std::atomic<uint64_t> now_;
};

// Bulk IN 0x81 and bulk OUT 0x01.
std::vector<UsbPipeInfo> DefaultAccessoryPipes();

struct FakePhoneConfig {
    bool claimed = true;    // the service has bound it: the handshake interface is there
    bool accessory = false; // already in accessory mode
    // GET_PROTOCOL's answer (0: a phone without the accessory protocol) and how many of its two
    // bytes the phone returns.
    uint16_t protocol = 2;
    uint32_t protocol_answer_bytes = 2;
    // The control transfer (0 GET_PROTOCOL, 1-6 the strings, 7 START) that the phone stalls.
    std::optional<size_t> stalled_request;
    // How many looks for the accessory interface after START still find nothing.
    int lookups_before_accessory = 0;
    std::vector<UsbPipeInfo> accessory_pipes = DefaultAccessoryPipes();
};

struct ControlRecord {
    UsbSetupPacket setup;
    std::vector<uint8_t> data; // what the host sent (host-to-device requests)
};

class FakePhone final : public IUsbDeviceAccess {
public:
    explicit FakePhone(FakePhoneConfig config = {});
    ~FakePhone() override;

    std::string FindInterfacePath(const Guid& interface_class) override;
    std::unique_ptr<IUsbInterface> Open(const std::string& path) override;

    // --- The app's side ---
    // Bytes the app sends on the IN pipe; one host read takes at most one send. With a clock
    // attached, they are due at `due` (0: at once).
    void Send(std::vector<uint8_t> bytes, uint64_t due = 0);
    // After everything sent so far, the IN pipe fails with this error from then on.
    void KillInPipe(uint32_t error = kUsbErrorGenFailure);
    // Every write to the OUT pipe fails with this error from now on (kUsbErrorTimeout: the app
    // stopped reading).
    void FailOut(uint32_t error);
    // The phone leaves the bus: both interfaces disappear and every transfer fails with
    // ERROR_BAD_COMMAND, a blocked read included. PlugIn brings it back as a claimed phone.
    void Unplug();
    void PlugIn();
    void AttachClock(ManualClock* clock);
    // Runs after each OUT write was taken, without the phone's lock: it may send, fail or unplug.
    void OnWrite(std::function<void(const std::vector<uint8_t>& bytes)> hook);

    // --- What the host did ---
    std::vector<ControlRecord> ControlTransfers() const;
    std::vector<uint8_t> Received() const; // every byte written to the OUT pipe, in order
    std::vector<uint8_t> TakeReceived();
    // Waits up to `limit` of real time until at least `count` bytes were written.
    bool WaitForReceived(size_t count, std::chrono::milliseconds limit) const;
    // Waits up to `limit` until a read is blocked with nothing to deliver.
    bool WaitForBlockedRead(std::chrono::milliseconds limit) const;
    int OpenInterfaces() const; // not yet released
    int Opens() const;
    std::optional<uint32_t> Policy(uint8_t pipe, UsbPipePolicy policy) const;
    // Every change of the IN pipe's time-out, in order.
    std::vector<uint32_t> InTimeoutHistory() const;
    int Resets(uint8_t pipe) const;
    int Aborts(uint8_t pipe) const;
    int Reads() const;
    bool InAccessoryMode() const;

    struct Interface;

private:
    struct InItem {
        std::vector<uint8_t> bytes;
        uint64_t due = 0;
        uint32_t error = 0; // the pipe dies here
    };
    bool Alive(const Interface& usb) const; // with the lock held
    uint32_t Control(const Interface& usb, const UsbSetupPacket& setup, std::span<uint8_t> data,
                     uint32_t& transferred);
    uint32_t QueryPipes(const Interface& usb, std::vector<UsbPipeInfo>& pipes);
    uint32_t SetPolicy(const Interface& usb, uint8_t pipe, UsbPipePolicy policy, uint32_t value);
    uint32_t Read(const Interface& usb, uint8_t pipe, std::span<uint8_t> buffer, uint32_t& got);
    uint32_t Write(const Interface& usb, uint8_t pipe, std::span<const uint8_t> bytes,
                   uint32_t& written);
    uint32_t Reset(const Interface& usb, uint8_t pipe);
    uint32_t Abort(const Interface& usb, uint8_t pipe);
    void Released();
    bool IsPipe(uint8_t pipe, bool in) const;
    uint32_t TakeHead(std::span<uint8_t> buffer, uint32_t& got);

    const FakePhoneConfig config_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool present_ = true;
    bool accessory_ = false;
    int lookups_left_ = 0;
    bool switching_ = false;  // START accepted, not yet back as an accessory
    uint64_t generation_ = 0; // which plug-in an open interface belongs to
    size_t controls_this_open_ = 0;
    ManualClock* clock_ = nullptr;
    std::deque<InItem> in_;
    uint32_t out_error_ = 0;
    std::function<void(const std::vector<uint8_t>&)> on_write_;
    std::vector<ControlRecord> controls_;
    std::vector<uint8_t> received_;
    std::map<std::pair<uint8_t, UsbPipePolicy>, uint32_t> policies_;
    std::vector<uint32_t> in_timeouts_;
    std::map<uint8_t, int> resets_;
    std::map<uint8_t, int> aborts_;
    int blocked_reads_ = 0;
    int reads_ = 0;
    int open_ = 0;
    int opens_ = 0;
};

} // namespace quillspring::testing
