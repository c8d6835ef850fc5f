/*
 * Stands in for the system's DNS-SD API in tests. It records every register and deregister call
 * with its spec and time, and answers as the current Behaviour says. Each pending answer starts a
 * completer thread that holds the record and completion, waits the configured delay and then
 * completes. The destructor wakes and joins those threads. Weak pointers to constructed records
 * let tests count how many are still held.
 */
#include "host/discovery/testing/fake_dns_sd.h"

namespace quillspring::testing {

struct FakeDnsSd::Record final : DnsSdRecord {
    DnsSdServiceSpec spec;
};

FakeDnsSd::~FakeDnsSd() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // closing_ cuts every completer's delay short, so joining does not wait out long delays.
        closing_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : completers_) t.join();
}

void FakeDnsSd::Set(const Behaviour& behaviour) {
    std::lock_guard<std::mutex> lock(mutex_);
    behaviour_ = behaviour;
}

DnsSdRegistrar FakeDnsSd::Registrar() {
    DnsSdRegistrar registrar;
    registrar.construct = [this](const DnsSdServiceSpec& spec) -> std::shared_ptr<DnsSdRecord> {
        std::lock_guard<std::mutex> lock(mutex_);
        if (behaviour_.construct_fails) return nullptr;
        auto record = std::make_shared<Record>();
        record->spec = spec;
        // Only a weak reference is kept, so live_records counts records that the advertiser or a
        // completer still holds.
        records_.push_back(record);
        return record;
    };
    registrar.register_service = [this](const std::shared_ptr<DnsSdRecord>& record,
                                        std::shared_ptr<DnsSdCompletion> completion) {
        return Call(Call::Register, record, std::move(completion));
    };
    registrar.deregister_service = [this](const std::shared_ptr<DnsSdRecord>& record,
                                          std::shared_ptr<DnsSdCompletion> completion) {
        return Call(Call::Deregister, record, std::move(completion));
    };
    return registrar;
}

long FakeDnsSd::Call(enum Call call, const std::shared_ptr<DnsSdRecord>& record,
                     std::shared_ptr<DnsSdCompletion> completion) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the answer is chosen, so refused calls and never-completing calls are
    // counted too.
    events_.push_back({call, static_cast<Record&>(*record).spec, std::chrono::steady_clock::now()});
    changed_.notify_all();
    const bool registering = call == Call::Register;
    const long answer = registering ? behaviour_.register_answer : behaviour_.deregister_answer;
    if (answer != kDnsRequestPending) return answer;
    if (registering && behaviour_.register_never_completes) {
        // Both are held until the fake is destroyed, like a system that never calls back.
        never_completed_.push_back(completion);
        never_completed_.push_back(record);
        return answer;
    }
    const auto delay = registering ? behaviour_.register_delay : behaviour_.deregister_delay;
    // Deregister always completes with status 0, while register uses the configured status.
    const uint32_t status = registering ? behaviour_.register_status : 0;
    // Like the system, the completer holds the record and the completion until it has called.
    completers_.emplace_back([this, delay, status, held = record, completion]() mutable {
        {
            std::unique_lock<std::mutex> wait_lock(mutex_);
            changed_.wait_for(wait_lock, delay, [this] { return closing_; });
        }
        // The record is released before Complete, so a waiter that returns in time sees the fake
        // no longer holding it.
        held.reset();
        completion->Complete(status);
    });
    return answer;
}

std::vector<FakeDnsSd::Event> FakeDnsSd::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

size_t FakeDnsSd::registrations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Event& e : events_) n += e.call == Call::Register;
    return n;
}

size_t FakeDnsSd::live_records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& r : records_) n += !r.expired();
    return n;
}

bool FakeDnsSd::WaitForEvents(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Call notifies changed_, so this returns as soon as the count is reached. It returns false
    // only on timeout.
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

} // namespace quillspring::testing
