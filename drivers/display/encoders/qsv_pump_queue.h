// The bookkeeping of the hardware encoder's event pump: inputs waiting for the transform, the
// transform's need-input credits, the time stamps of accepted inputs (handed to outputs in order)
// and the statistics. The pump calls every member with its mutex held; Sample owns one input
// (a COM sample in the driver) and releases it when destroyed.
//
// A stopped queue takes no input and feeds nothing: after a teardown or rebuild nothing of the old
// stream reaches the transform, and the pump drops late output (see TakeOutputTimestamp).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "common/hresult.h"

namespace quillspring {

inline constexpr HResult kHrMfNotAccepting = static_cast<HResult>(0xC00D36B5u);

struct QsvPumpStats {
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> needIn{0};
    std::atomic<uint64_t> haveOut{0};
    std::atomic<uint64_t> procIn{0};
    std::atomic<uint64_t> procOutOk{0};
    std::atomic<uint64_t> drop{0};
    std::atomic<uint32_t> inFail{0}; // inputs rejected in a row
    std::atomic<uint32_t> lastHr{0}; // the last rejecting result
};

template <typename Sample> class QsvPumpQueue {
public:
    // At most this many inputs wait after a submit; the oldest gives way.
    static constexpr size_t kMaxPending = 3;

    // What feeding asks of the transform.
    struct Port {
        std::function<void()> forceKeyFrame;
        std::function<HResult(Sample&)> processInput;
    };

    explicit QsvPumpQueue(QsvPumpStats& stats) : stats_(stats) {}

    void Submit(Sample sample, int64_t timestamp, bool forceKeyFrame, const Port& port) {
        if (stopped_) return;
        if (pending_.size() >= kMaxPending) {
            pending_.pop_front();
            stats_.drop.fetch_add(1);
        }
        pending_.push_back({std::move(sample), timestamp, forceKeyFrame});
        Feed(port);
    }

    // The transform asked for one more input.
    void AddCredit(const Port& port) {
        ++credits_;
        stats_.needIn.fetch_add(1);
        Feed(port);
    }

    // The time stamp of the oldest accepted input not yet matched to an output; 0 when none.
    int64_t TakeOutputTimestamp() {
        if (timestamps_.empty()) return 0;
        const int64_t timestamp = timestamps_.front();
        timestamps_.pop_front();
        return timestamp;
    }

    // Releases every waiting input; nothing is fed or accepted afterwards.
    void Stop() {
        stopped_ = true;
        pending_.clear();
    }
    bool Stopped() const { return stopped_; }
    size_t Pending() const { return pending_.size(); }
    uint32_t Credits() const { return credits_; }

private:
    struct Entry {
        Sample sample;
        int64_t timestamp = 0;
        bool forceKeyFrame = false;
    };

    void Feed(const Port& port) {
        while (!stopped_ && credits_ > 0 && !pending_.empty()) {
            Entry entry = std::move(pending_.front());
            pending_.pop_front();
            if (entry.forceKeyFrame && port.forceKeyFrame) port.forceKeyFrame();
            const HResult hr = port.processInput(entry.sample);
            if (hr == kHrMfNotAccepting) {
                pending_.push_front(std::move(entry));
                return;
            }
            --credits_;
            if (hr < 0) {
                stats_.lastHr.store(static_cast<uint32_t>(hr));
                stats_.inFail.fetch_add(1);
            } else {
                stats_.procIn.fetch_add(1);
                timestamps_.push_back(entry.timestamp);
                stats_.inFail.store(0);
            }
        }
    }

    QsvPumpStats& stats_;
    std::deque<Entry> pending_;
    std::deque<int64_t> timestamps_;
    uint32_t credits_ = 0;
    bool stopped_ = false;
};

} // namespace quillspring
