// One thread of the simulated operating system: runs posted tasks in order, and delayed tasks
// once their time has come. The framework calls drivers back from these threads only, never from
// inside a call the driver is making.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillspring::iddsim {

class SimWorkQueue {
public:
    SimWorkQueue();
    // Drops tasks not yet due, lets the running one finish and joins the thread.
    ~SimWorkQueue();
    SimWorkQueue(const SimWorkQueue&) = delete;
    SimWorkQueue& operator=(const SimWorkQueue&) = delete;

    void Post(std::function<void()> task);
    void PostAfter(std::chrono::milliseconds delay, std::function<void()> task);
    // Returns once no task is running or due. Not from the queue's own thread.
    void WaitIdle();
    bool OnQueueThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Task {
        Clock::time_point due;
        uint64_t order;
        std::function<void()> run;
    };

    void Run();
    bool HasDueTask(Clock::time_point now) const;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Task> tasks_;
    uint64_t nextOrder_ = 0;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_; // last: started once the rest is ready
};

} // namespace quillspring::iddsim
