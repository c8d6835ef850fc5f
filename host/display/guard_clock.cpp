/*
 * Backs GuardClock with std::chrono::steady_clock: Now returns milliseconds since the steady
 * epoch. WaitFor is the predicate form of wait_for, so a notify that makes ready() true ends it
 * early.
 */
#include "host/display/guard_clock.h"

#include <chrono>

namespace quillspring {
namespace {

class SteadyClock final : public GuardClock {
public:
    uint64_t Now() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint32_t ms,
                 const std::function<bool()>& ready) override {
        return cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
    }
};

} // namespace

// A function-local static, so it is built on the first call and then shared.
GuardClock& SteadyGuardClock() {
    static SteadyClock clock;
    return clock;
}

} // namespace quillspring
