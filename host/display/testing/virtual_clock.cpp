/*
 * Runs the virtual clock for mode-guard tests. The worker's WaitFor moves virtual time toward its
 * deadline and runs due events with the guard's lock released. When its next stop lies past the
 * horizon the test thread set, it parks there. RunUntil moves the horizon, opens a new generation
 * and waits for the worker to park in that generation at the horizon. SteppedTime is the
 * single-threaded form: Wait runs due events in time order, then jumps to the end. The clock's own
 * mutex guards now_, the horizon, the generations and the event map, and it is not held while an
 * event runs.
 */
#include "host/display/testing/virtual_clock.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace quillspring::testing {

uint64_t VirtualClock::Now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void VirtualClock::At(uint64_t ms, std::function<void()> event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace(ms, std::move(event));
}

// Example: now_ 0, ms 3000, an event at 1000 and horizon 5000. The event runs at 1000, time goes
// to 3000, and ready()'s last answer is returned. With horizon 2000 the worker runs the event,
// then parks at 2000 until RunUntil raises the horizon.
bool VirtualClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           uint32_t ms, const std::function<bool()>& ready) {
    const uint64_t deadline = Now() + ms;
    for (;;) {
        // A park counts for RunUntil only when it follows a look at ready() made after RunUntil
        // began: a request made just before it is never missed.
        uint64_t generation;
        {
            std::lock_guard<std::mutex> clock(mutex_);
            generation = generation_;
        }
        if (ready()) return true;
        std::vector<std::function<void()>> due;
        bool park = false;
        {
            std::lock_guard<std::mutex> clock(mutex_);
            if (now_ >= deadline) return ready();
            uint64_t next = deadline;
            if (!events_.empty() && events_.begin()->first < next) next = events_.begin()->first;
            if (next <= horizon_) {
                // std::max keeps time from going back when an event was scheduled for a moment
                // already passed.
                now_ = std::max(now_, next);
                // Every event at or before now_ is taken, so several events at one time run
                // together in the order they were added.
                while (!events_.empty() && events_.begin()->first <= now_) {
                    due.push_back(std::move(events_.begin()->second));
                    events_.erase(events_.begin());
                }
            } else {
                now_ = std::max(now_, horizon_);
                park = true;
                // The worker notifies only on its first park in a generation; RunUntil also needs
                // now_ to have reached the horizon.
                if (parkedGeneration_ != generation) {
                    parkedGeneration_ = generation;
                    parkedChanged_.notify_all();
                }
            }
        }
        if (!due.empty()) {
            // Events may take the guard's mutex, so it is released while they run. It is taken
            // again before ready() is checked.
            lock.unlock();
            for (auto& event : due) event();
            lock.lock();
        } else if (park) {
            // Real time only to let the test thread move the horizon or wake the worker.
            cv.wait_for(lock, std::chrono::milliseconds(1));
        }
    }
}

bool VirtualClock::RunUntil(uint64_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    horizon_ = ms;
    // A fresh generation makes a park from before this call not count.
    const uint64_t generation = ++generation_;
    return parkedChanged_.wait_for(lock, std::chrono::seconds(10), [&] {
        return parkedGeneration_ == generation && now_ >= horizon_;
    });
}

// Example: now 0, Wait(100) with an event at 50: the event runs at 50, then now becomes 100.
// Events that fall due inside the window, even ones added by an event, also run.
bool SteppedTime::Wait(uint32_t ms) {
    const uint64_t until = now + ms;
    while (!events.empty() && events.begin()->first <= until) {
        now = std::max(now, events.begin()->first);
        auto event = std::move(events.begin()->second);
        events.erase(events.begin());
        event();
    }
    now = until;
    return true;
}

} // namespace quillspring::testing
