// Bounds on LAN sessions whose device has sent nothing yet. The host lets such a device through
// its first-byte wait on purpose (a device app may wait for the driver's Hello before it speaks),
// so a peer that never speaks would otherwise hold a virtual monitor, and a handful of them every
// display slot. At most kMaxSilentSessions of them hold a driver connection at once, and each for
// at most kSilentSessionLimitMs; the first byte from the device lifts both bounds for good.
//
// The gate is shared by a listener's connection threads; a place in it belongs to one session
// and is given back when its device speaks or the session ends. The channel runs on the session's
// relay reader. Portable: the socket's receive time-out and the reading of its last failure are
// seams.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "host/transport/byte_channel.h"
#include "host/transport/device_waits.h"

namespace quillspring {

inline constexpr int kMaxSilentSessions = 2;
inline constexpr uint32_t kSilentSessionLimitMs = 10000;

class SilentSessionGate {
public:
    explicit SilentSessionGate(int limit = kMaxSilentSessions) : limit_(limit) {}
    SilentSessionGate(const SilentSessionGate&) = delete;
    SilentSessionGate& operator=(const SilentSessionGate&) = delete;

    // One silent session's place; empty when the gate was full. Given back once, when it is
    // released or destroyed.
    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Place& operator=(Place&& other) noexcept;
        ~Place() { Release(); }
        explicit operator bool() const { return gate_ != nullptr; }
        void Release();

    private:
        friend class SilentSessionGate;
        explicit Place(SilentSessionGate* gate) : gate_(gate) {}
        SilentSessionGate* gate_ = nullptr;
    };

    // A place, or an empty one when `limit` silent sessions hold one already; `holders` (when
    // given) gets how many hold one, this one not counted.
    Place TryEnter(int* holders = nullptr);
    int Holders() const;

private:
    void Leave();

    const int limit_;
    mutable std::mutex mutex_;
    int holders_ = 0; // guarded by mutex_
};

// The device channel of a session that holds its display while its device has said nothing: reads
// wait at most until kSilentSessionLimitMs after construction, and one that runs out fails with a
// log line, which ends the session. The first byte gives the place back and lifts the limit. An
// empty place means no limit.
class SilentDeviceChannel final : public IByteChannel {
public:
    SilentDeviceChannel(IByteChannel& device, SilentSessionGate::Place place,
                        const DeviceWaitSeams& seams, const char* log_prefix);
    ~SilentDeviceChannel() override;

    int Read(uint8_t* buffer, size_t capacity) override;
    [[nodiscard]] bool Write(const uint8_t* data, size_t length) override {
        return device_.Write(data, length);
    }
    void Shutdown() override { device_.Shutdown(); }

private:
    IByteChannel& device_;
    SilentSessionGate::Place place_; // empty once the device spoke
    const DeviceWaitSeams& seams_;
    const char* log_prefix_;
    const uint64_t start_ms_;
};

} // namespace quillspring
