/*
 * Runs tasks on one worker thread in due-time order, with ties broken by posting order, scanning a
 * plain vector each time. The mutex guards tasks, running_ and stopping_; changed_ wakes the
 * worker on posts and on destruction, and wakes WaitIdle callers after each task.
 */
#include "platform/iddcx/sim_work_queue.h"

#include <algorithm>

namespace quillspring::iddsim {

SimWorkQueue::SimWorkQueue() : thread_([this] { Run(); }) {}

SimWorkQueue::~SimWorkQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        tasks_.clear();
    }
    changed_.notify_all();
    thread_.join();
}

void SimWorkQueue::Post(std::function<void()> task) {
    PostAfter(std::chrono::milliseconds(0), std::move(task));
}

void SimWorkQueue::PostAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        tasks_.push_back({Clock::now() + delay, nextOrder_++, std::move(task)});
    }
    changed_.notify_all();
}

bool SimWorkQueue::HasDueTask(Clock::time_point now) const {
    return std::any_of(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.due <= now; });
}

void SimWorkQueue::WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Delayed tasks not yet due do not count, so this can return before they run.
    changed_.wait(lock, [&] { return stopping_ || (!running_ && !HasDueTask(Clock::now())); });
}

void SimWorkQueue::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (tasks_.empty()) {
            changed_.wait(lock);
            continue;
        }
        // The earliest due task; posting order breaks ties.
        auto next =
            std::min_element(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
        if (next->due > Clock::now()) {
            // Wakes at the due time, or earlier on any post, then rescans, since a newly posted
            // task may now come first.
            changed_.wait_until(lock, next->due);
            continue;
        }
        std::function<void()> run = std::move(next->run);
        tasks_.erase(next);
        running_ = true;
        // The task runs unlocked so it may post more work; running_ keeps WaitIdle from returning
        // meanwhile.
        lock.unlock();
        run();
        lock.lock();
        running_ = false;
        changed_.notify_all();
    }
}

} // namespace quillspring::iddsim
