/*
 * Publishes one DNS-SD service through the injected system calls and keeps its ip4 TXT record in
 * step with the PC's addresses. Start registers synchronously, starts a watcher thread, publishes
 * the Running state in state_ and only then asks for address-change notifications. A notification
 * marks that state dirty. The watcher waits out the settling time, reads the addresses again and
 * deregisters and registers only when the list differs. Stop cancels the notification, takes the
 * state out of state_, wakes and joins the watcher and then withdraws the service.
 */
#include "host/discovery/lan_advertiser.h"

#include <cstdio>

#include "common/text_kit.h"
#include "host/base/log.h"

namespace quillspring {

// Both fields are set under the mutex before notifying, so a waiter's predicate sees them even
// when Complete runs before the wait starts.
void DnsSdCompletion::Complete(uint32_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    completed_ = true;
    status_ = status;
    done_.notify_all();
}

uint32_t DnsSdCompletion::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wakeups and a Complete that came earlier. On timeout the
    // result is kDnsStatusNotCompleted (0xFFFFFFFF), which Register logs as 4294967295.
    done_.wait_for(lock, timeout, [this] { return completed_; });
    return completed_ ? status_ : kDnsStatusNotCompleted;
}

// Everything one Start creates. It lives on the heap, so the reference the watcher holds stays
// valid after the unique_ptr moves into state_.
struct LanAdvertiser::Running {
    uint16_t port = 0;
    TxtRecords txt;
    std::string instance_name;

    std::mutex registration_mutex;
    std::shared_ptr<DnsSdRecord> registration; // guarded by registration_mutex
    std::vector<std::string> addresses;        // guarded by registration_mutex
    // Set only after the watcher runs and the state is published. Stop calls cancel_watch only
    // when this is true.
    bool watching = false;

    std::mutex watch_mutex;
    std::condition_variable wake;
    // OnUnicastIpAddressChange sets it and the watcher clears it. Several notifications before a
    // pass collapse into one.
    bool dirty = false; // guarded by watch_mutex
    bool stop = false;  // guarded by watch_mutex
    std::thread watcher;
};

namespace {

std::string JoinAddresses(const std::vector<std::string>& addresses) {
    if (addresses.empty()) return "(none)";
    std::string joined;
    for (const std::string& address : addresses) {
        if (!joined.empty()) joined += ',';
        joined += address;
    }
    return joined;
}

// At most max_bytes, never ending inside a UTF-8 sequence.
std::string CutUtf8(std::string text, size_t max_bytes) {
    CutAtUtf8Boundary(text, max_bytes);
    return text;
}

} // namespace

LanAdvertiser::LanAdvertiser(LanAdvertiserSystem system,
                             std::function<void(const std::string&)> log,
                             LanAdvertiserTimings timings)
    : system_(std::move(system)), log_(std::move(log)), timings_(timings) {}

LanAdvertiser::~LanAdvertiser() {
    Stop();
}

void LanAdvertiser::Log(const std::string& line) const {
    if (log_) {
        log_(line);
    } else {
        HostLog("[mdns] %s\n", line.c_str());
    }
}

bool LanAdvertiser::Start(uint16_t port, TxtRecords txt, std::string instance_name) {
    // A restart first withdraws the old registration and joins the old watcher, so two
    // registrations never coexist.
    Stop();
    // All three registrar functions must be present. Otherwise Start returns before any thread,
    // watch or system call.
    if (!system_.registrar.available()) {
        Log("DnsServiceRegister unavailable \xE2\x80\x94 running without discovery");
        return false;
    }
    auto state = std::make_unique<Running>();
    state->port = port;
    state->txt = std::move(txt);
    state->instance_name = std::move(instance_name);
    {
        std::lock_guard<std::mutex> lock(state->registration_mutex);
        if (system_.list_addresses) state->addresses = system_.list_addresses();
        // On failure the fresh state is destroyed here with no watcher or watch, so a failed Start
        // leaves nothing to stop.
        if (!Register(*state)) return false;
    }
    // The reference is taken before the unique_ptr moves. The Running object itself never moves.
    Running& running = *state;
    running.watcher = std::thread([this, &running] { Watch(running); });
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        state_ = std::move(state);
    }
    // The watch is requested after state_ is set, so the first notification already finds the
    // state.
    running.watching =
        system_.watch_addresses && system_.watch_addresses([this] { OnUnicastIpAddressChange(); });
    if (!running.watching) {
        Log("address-change watch unavailable \xE2\x80\x94 ip4 is fixed at start");
    }
    return true;
}

void LanAdvertiser::Stop() {
    std::unique_ptr<Running> state;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // Returns when nothing runs. This makes a second Stop, and the destructor after a failed
        // Start, do nothing.
        if (!state_) return;
    }
    // No notification may reach the state once it is gone: cancel first (the system waits for a
    // callback in progress), then take the state out of the callback's reach.
    if (state_->watching && system_.cancel_watch) system_.cancel_watch();
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        state = std::move(state_);
    }
    {
        std::lock_guard<std::mutex> lock(state->watch_mutex);
        // Stop is set under watch_mutex, so the watcher cannot check its predicate and then miss
        // the wakeup.
        state->stop = true;
    }
    state->wake.notify_all();
    // Joining first means no re-registration pass can still be running, or can start, once the
    // service is withdrawn.
    state->watcher.join();
    std::lock_guard<std::mutex> lock(state->registration_mutex);
    Deregister(*state);
}

void LanAdvertiser::OnUnicastIpAddressChange() {
    // state_mutex_ is held throughout, so Stop cannot free the state while this call touches it.
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!state_) return;
    {
        std::lock_guard<std::mutex> watch_lock(state_->watch_mutex);
        state_->dirty = true;
    }
    state_->wake.notify_all();
}

bool LanAdvertiser::Register(Running& state) {
    // With host "PC-7" and fp "Qp4tWm2XzLa" the base is "PC-7 (d9a3)". A non-empty caller name
    // replaces it.
    const std::string fingerprint = FindTxtValue(state.txt, "fp");
    std::string host = system_.host_name ? system_.host_name() : std::string();
    // Used when host_name is absent or returns an empty string.
    if (host.empty()) host = kFallbackHostName;
    const std::string base =
        state.instance_name.empty() ? MakeInstanceName(host, fingerprint) : state.instance_name;

    DnsSdServiceSpec spec;
    spec.instance_name = base + std::string(kDnsSdServiceSuffix);
    spec.target_host = host + ".local";
    spec.port = state.port;
    // Built from the addresses current at this call. An empty list adds no ip4 record.
    spec.txt = AppendIp4TxtRecord(state.txt, state.addresses);

    std::shared_ptr<DnsSdRecord> record = system_.registrar.construct(spec);
    if (!record) {
        Log("DnsServiceConstructInstance failed \xE2\x80\x94 running without discovery");
        return false;
    }
    auto completion = std::make_shared<DnsSdCompletion>();
    const long answer = system_.registrar.register_service(record, completion);
    // A non-pending answer means no callback will come. The registration stays unset, so nothing
    // is deregistered.
    if (answer != kDnsRequestPending) {
        char line[96];
        std::snprintf(line, sizeof line,
                      "DnsServiceRegister returned %ld \xE2\x80\x94 no discovery", answer);
        Log(line);
        return false;
    }
    const uint32_t status = completion->WaitFor(timings_.register_wait);
    if (status != 0) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "publish FAILED status=%lu (is the Windows DNS-SD/mDNS responder available?)",
                      static_cast<unsigned long>(status));
        Log(line);
        // Kept so Deregister withdraws a registration that the system may still complete late.
        state.registration = std::move(record);
        Deregister(state);
        return false;
    }
    state.registration = std::move(record);
    char tail[32];
    std::snprintf(tail, sizeof tail, "\" on :%u ip4=", static_cast<unsigned>(state.port));
    Log("advertising \"" + CutUtf8(spec.instance_name, 255) + tail +
        JoinAddresses(state.addresses));
    return true;
}

// Does nothing without a registration. It waits only on a pending answer, at most deregister_wait,
// and drops the record whatever the status.
void LanAdvertiser::Deregister(Running& state) {
    if (!state.registration) return;
    auto completion = std::make_shared<DnsSdCompletion>();
    if (system_.registrar.deregister_service(state.registration, completion) ==
        kDnsRequestPending) {
        (void)completion->WaitFor(timings_.deregister_wait);
    }
    state.registration.reset();
}

void LanAdvertiser::Watch(Running& state) {
    std::unique_lock<std::mutex> lock(state.watch_mutex);
    for (;;) {
        // Sleeps until a notification or Stop. Stop is checked after dirty, so it wins when both
        // are set.
        state.wake.wait(lock, [&] { return state.dirty || state.stop; });
        if (state.stop) return;
        state.dirty = false;
        // The predicate looks only at stop. Notifications during the settling time do not end it
        // early, and Stop ends it at once.
        if (state.wake.wait_for(lock, timings_.settle, [&] { return state.stop; })) return;
        state.dirty = false; // changes while settling are part of this pass
        // Unlocked during the slow registration so notifications can still set dirty. They cause
        // one more pass afterwards.
        lock.unlock();
        {
            std::lock_guard<std::mutex> registration_lock(state.registration_mutex);
            std::vector<std::string> fresh;
            if (system_.list_addresses) fresh = system_.list_addresses();
            // The comparison is order-sensitive. An unchanged list makes no system calls at all.
            if (fresh != state.addresses) {
                Deregister(state);
                state.addresses = std::move(fresh);
                (void)Register(state); // a failure waits for the next change
            }
        }
        lock.lock();
    }
}

} // namespace quillspring
