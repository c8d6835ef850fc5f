// The periodic public-network check and the make-private run's decisions, over seams, so that
// every verdict can be tested without Windows' network list or firewall.
//
// PublicNetworkCheck lives on the tray thread: it keeps the list of Public networks that block
// Wi-Fi devices now, the firewall verdict (asked again only when that list changes or every 30 s)
// and the last error texts, so that each distinct failure is logged once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/netcheck/network_rules.h"

namespace quillspring {

struct PublicNetworkSeams {
    std::function<bool()> listener_up;
    // Names of Public networks on gateway adapters; error says why when the query failed.
    std::function<std::vector<std::string>(std::string& error)> public_networks;
    // False with error when a step failed; else blocks holds the verdict.
    std::function<bool(uint16_t port, bool& blocks, std::string& error)> firewall_blocks_port;
    std::function<uint16_t()> wifi_port;
    std::function<uint32_t()> tick; // milliseconds, wraps
};

struct PublicNetworkCheckResult {
    bool list_changed = false;
    bool announce = false; // a new network appeared on a timer check: the warning balloon
};

class PublicNetworkCheck {
public:
    static constexpr uint32_t kFirewallCacheMs = 30000;

    PublicNetworkCheckResult Run(const PublicNetworkSeams& seams, bool from_tick);
    // Sorted, without duplicates; empty at start.
    const std::vector<std::string>& List() const { return list_; }

private:
    std::vector<std::string> list_;
    bool blocks_ = true;
    int logged_verdict_ = -1;
    std::vector<std::string> asked_;
    uint32_t asked_at_ = 0;
    bool asked_ever_ = false;
    std::string last_category_error_;
    std::string last_firewall_error_;
    bool running_ = false; // a COM call may pump messages and re-enter from the timer
};

// --- The elevated make-private run ---

// MakePrivateDone's wParam.
enum class MakePrivateResult : int { Done = 0, Failed = 1, NotLaunched = 2 };

inline constexpr unsigned long kStillActive = 259;
inline constexpr unsigned long kErrorCancelled = 1223;

// What the launch and the wait gave.
struct MakePrivateRun {
    bool launched = false;
    bool has_process = false;
    unsigned long exit_code = 1; // STILL_ACTIVE (259) when the wait timed out
    unsigned long launch_error = 0;
};
struct MakePrivateOutcome {
    MakePrivateResult result = MakePrivateResult::NotLaunched;
    std::string log_line; // empty: nothing to log
    friend bool operator==(const MakePrivateOutcome&, const MakePrivateOutcome&) = default;
};
MakePrivateOutcome DecideMakePrivateOutcome(const MakePrivateRun& run);

// The elevated process's work over seams: walk the connected networks and switch every Public
// one on a gateway adapter to Private. The walk calls the visitor per network with a setter that
// returns the HRESULT of SetCategory(Private); the walk's result is false with error on a failed
// step. Returns the number switched, or -1 (error holds why).
using NetworkVisitor = std::function<bool(const ConnectedNetwork& network,
                                          const std::function<int32_t()>& set_private)>;
struct MakePrivateSeams {
    std::function<std::vector<std::string>()> gateway_adapter_ids;
    std::function<bool(const NetworkVisitor& visit, std::string& error)> walk_networks;
};
int MakeGatewayNetworksPrivate(const MakePrivateSeams& seams, std::string& error);

} // namespace quillspring
