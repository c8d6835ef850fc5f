// A DNS-SD registrar for tests: records what is registered and withdrawn, and completes each call
// on a thread of its own after a chosen delay, with a chosen status, or never.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/discovery/lan_advertiser.h"

namespace quillspring::testing {

class FakeDnsSd {
public:
    struct Behaviour {
        bool construct_fails = false;
        long register_answer = kDnsRequestPending;
        uint32_t register_status = 0;
        std::chrono::milliseconds register_delay{0};
        bool register_never_completes = false;
        long deregister_answer = kDnsRequestPending;
        std::chrono::milliseconds deregister_delay{0};
    };
    enum class Call { Register, Deregister };
    struct Event {
        Call call;
        DnsSdServiceSpec spec;
        std::chrono::steady_clock::time_point at;
    };

    FakeDnsSd() = default;
    ~FakeDnsSd(); // completes nothing more; joins its threads

    void Set(const Behaviour& behaviour);
    DnsSdRegistrar Registrar();

    std::vector<Event> events() const;
    size_t registrations() const; // register calls
    size_t live_records() const;  // records not yet freed
    // Waits until there were this many calls in all, or the time ran out.
    bool WaitForEvents(size_t count, std::chrono::milliseconds timeout) const;

private:
    struct Record;
    long Call(enum Call call, const std::shared_ptr<DnsSdRecord>& record,
              std::shared_ptr<DnsSdCompletion> completion);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Behaviour behaviour_;
    std::vector<Event> events_;
    std::vector<std::weak_ptr<DnsSdRecord>> records_;
    std::vector<std::shared_ptr<void>> never_completed_; // held as the system would
    std::vector<std::thread> completers_;
    bool closing_ = false;
};

} // namespace quillspring::testing
