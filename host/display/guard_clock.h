// The time a mode guard's worker waits by. Every wait is a wait on the guard's condition variable,
// so a stop request ends it at once; tests hand in a virtual clock (testing/virtual_clock.h) that
// lets hours of holds and retries pass in microseconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quillspring {

class GuardClock {
public:
    virtual ~GuardClock() = default;

    virtual uint64_t Now() = 0; // milliseconds
    // Waits up to ms on cv (lock held on entry and on return) until ready() holds; returns
    // ready()'s last answer.
    virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         uint32_t ms, const std::function<bool()>& ready) = 0;
};

// The steady clock; one for the process.
GuardClock& SteadyGuardClock();

} // namespace quillspring
