// A virtual clock for mode-guard tests. Time moves only while the worker waits, and only as far
// as the test lets it (RunUntil); events scheduled with At run on the worker, with the guard's
// mutex released, when the clock passes their time. So a 3000 ms hold takes no real time and the
// test sees the worker parked at a known moment.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "host/display/guard_clock.h"

namespace quillspring::testing {

class VirtualClock final : public GuardClock {
public:
    uint64_t Now() override;
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint32_t ms,
                 const std::function<bool()>& ready) override;

    void At(uint64_t ms, std::function<void()> event);
    // Lets time run to ms, then returns once the worker waits at that time (false after 10 s
    // of real time, when the worker never got there).
    [[nodiscard]] bool RunUntil(uint64_t ms);

private:
    std::mutex mutex_;
    std::condition_variable parkedChanged_;
    uint64_t now_ = 0;
    uint64_t horizon_ = 0;
    uint64_t generation_ = 0;       // one per RunUntil
    uint64_t parkedGeneration_ = 0; // the generation the worker last parked in
    std::multimap<uint64_t, std::function<void()>> events_;
};

// Time for display calls made on the test's own thread, without a guard: each wait moves it on
// and runs the events that fall due.
class SteppedTime {
public:
    uint64_t now = 0;
    std::multimap<uint64_t, std::function<void()>> events;

    bool Wait(uint32_t ms);
};

} // namespace quillspring::testing
