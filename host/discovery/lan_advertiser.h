// The DNS-SD service through which device apps on the LAN find the host while its listener runs.
// Registers "<instance>._quillspring._tcp.local", watches the PC's IPv4 addresses and registers
// again, after a settling time, when the list in the "ip4" TXT record would change.
//
// Threads: Start and Stop run on the listener's thread; a watcher thread of its own runs between
// them; the system calls OnUnicastIpAddressChange and the registration completions from threads
// of its own. Stop cancels the address notification, joins the watcher and withdraws the service.
//
// The system's completion of a registration can come after its wait has given up: each pending
// call holds its completion and its record (the system's instance and request) through shared
// pointers, so a late completion only drops the last reference.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/discovery/dns_sd_records.h"

namespace quillspring {

inline constexpr long kDnsRequestPending = 9506; // DNS_REQUEST_PENDING
inline constexpr uint32_t kDnsStatusNotCompleted = 0xFFFFFFFF;

// The status of one pending register or deregister call, shared by its waiter and the system's
// callback.
class DnsSdCompletion {
public:
    void Complete(uint32_t status);
    // The status, or kDnsStatusNotCompleted when the time ran out first.
    uint32_t WaitFor(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool completed_ = false;
    uint32_t status_ = kDnsStatusNotCompleted;
};

// The system's service instance and register request of one registration; destroying it frees
// them.
class DnsSdRecord {
public:
    virtual ~DnsSdRecord() = default;
};

struct DnsSdServiceSpec {
    std::string instance_name; // "<base>._quillspring._tcp.local"
    std::string target_host;   // "<host>.local"
    uint16_t port = 0;
    TxtRecords txt;
};

// The system's DNS-SD calls. An empty record means the system has no DNS-SD API. The register and
// deregister calls answer kDnsRequestPending or a failure; on a pending answer the registrar keeps
// both pointers until it calls Complete, from any thread, at any later time, or never.
struct DnsSdRegistrar {
    std::function<std::shared_ptr<DnsSdRecord>(const DnsSdServiceSpec&)> construct;
    std::function<long(const std::shared_ptr<DnsSdRecord>&, std::shared_ptr<DnsSdCompletion>)>
        register_service;
    std::function<long(const std::shared_ptr<DnsSdRecord>&, std::shared_ptr<DnsSdCompletion>)>
        deregister_service;

    bool available() const { return construct && register_service && deregister_service; }
};

struct LanAdvertiserSystem {
    DnsSdRegistrar registrar;
    std::function<std::vector<std::string>()> list_addresses; // ListGatewayIpv4Addresses
    std::function<std::string()> host_name;                   // empty: the fallback name
    // Asks for IPv4 address-change notifications that call on_change; false when unavailable.
    std::function<bool(std::function<void()> on_change)> watch_addresses;
    std::function<void()> cancel_watch; // called only after a successful watch_addresses
};

struct LanAdvertiserTimings {
    std::chrono::milliseconds register_wait{5000};
    std::chrono::milliseconds deregister_wait{3000};
    std::chrono::milliseconds settle{2000};
};

class LanAdvertiser {
public:
    // log gets each line without its prefix; empty: "[mdns] <line>" on the host log.
    explicit LanAdvertiser(LanAdvertiserSystem system,
                           std::function<void(const std::string&)> log = {},
                           LanAdvertiserTimings timings = {});
    ~LanAdvertiser();
    LanAdvertiser(const LanAdvertiser&) = delete;
    LanAdvertiser& operator=(const LanAdvertiser&) = delete;

    // Restarts when running. True when the service is registered.
    [[nodiscard]] bool Start(uint16_t port, TxtRecords txt, std::string instance_name);
    void Stop();

    // From the system's address-change notification: the watcher checks the list after the
    // settling time.
    void OnUnicastIpAddressChange();

private:
    struct Running;
    [[nodiscard]] bool Register(Running& state);
    void Deregister(Running& state);
    void Watch(Running& state);
    void Log(const std::string& line) const;

    const LanAdvertiserSystem system_;
    const std::function<void(const std::string&)> log_;
    const LanAdvertiserTimings timings_;
    std::mutex state_mutex_; // guards state_ against the address callback
    std::unique_ptr<Running> state_;
};

} // namespace quillspring
