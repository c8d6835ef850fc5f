/*
 * Decides which Public gateway networks keep Wi-Fi devices out, and what the elevated make-private
 * run achieved. PublicNetworkCheck::Run reads Public networks only while the listener is up. It
 * asks the firewall again only when that list changes or the cache time passes, drops the list
 * when the firewall lets the host in, and logs each change of list, verdict or error text once.
 * DecideMakePrivateOutcome turns a launch-and-wait record into a result and a log line.
 * MakeGatewayNetworksPrivate switches each Public gateway network to Private through its seams.
 */
#include "host/netcheck/public_network_check.h"

#include <algorithm>

#include "common/text_kit.h"
#include "host/base/log.h"

namespace quillspring {
namespace {

// before must be sorted for binary_search. list_ always is, since every list stored in it comes
// from SortedUnique or is empty.
bool HasNewName(const std::vector<std::string>& before, const std::vector<std::string>& now) {
    return std::any_of(now.begin(), now.end(), [&](const std::string& name) {
        return !std::binary_search(before.begin(), before.end(), name);
    });
}

} // namespace

PublicNetworkCheckResult PublicNetworkCheck::Run(const PublicNetworkSeams& seams, bool from_tick) {
    PublicNetworkCheckResult result;
    // A nested call returns an empty result and changes nothing.
    if (running_) return result;
    running_ = true;

    std::vector<std::string> names;
    if (seams.listener_up && seams.listener_up()) {
        std::string error;
        names = SortedUnique(seams.public_networks ? seams.public_networks(error)
                                                   : std::vector<std::string>());
        if (error != last_category_error_) {
            if (!error.empty()) {
                HostLog("[network] category query failed: %s\n", LogSafeText(error).c_str());
            }
            last_category_error_ = error;
        }
    }

    if (!names.empty()) {
        const uint32_t now = seams.tick ? seams.tick() : 0;
        // Unsigned subtraction survives the tick wrap. With asked_at_ at 0xFFFFF000 and now at
        // 0x00003000, the difference is 0x4000, or 16384 ms, so the verdict is still cached.
        if (!asked_ever_ || names != asked_ || now - asked_at_ >= kFirewallCacheMs) {
            asked_ever_ = true;
            asked_ = names;
            asked_at_ = now;
            const uint16_t port = seams.wifi_port ? seams.wifi_port() : 0;
            // A failed query leaves blocks_ true, so an unknown firewall state still warns. The
            // success path clears the error text, so a failure that comes back after a success is
            // logged again.
            bool blocks = true;
            std::string error;
            if (seams.firewall_blocks_port && seams.firewall_blocks_port(port, blocks, error)) {
                blocks_ = blocks;
                last_firewall_error_.clear();
            } else {
                blocks_ = true;
                if (error != last_firewall_error_) {
                    HostLog("[network] firewall query failed (%s) - assuming blocked\n",
                            LogSafeText(error).c_str());
                    last_firewall_error_ = error;
                }
            }
            // logged_verdict_ starts at -1, so the first verdict is always recorded; only a change
            // to not blocking is logged.
            if (static_cast<int>(blocks_) != logged_verdict_) {
                if (!blocks_) {
                    HostLog("[network] %s set to Public, but the firewall lets this host in on "
                            "port %u - no warning\n",
                            FormatNameList(names).c_str(), static_cast<unsigned>(port));
                }
                logged_verdict_ = static_cast<int>(blocks_);
            }
        }
        if (!blocks_) names.clear();
    }

    // Computed before list_ is replaced, so it compares against the previous list.
    const bool fresh = HasNewName(list_, names);
    if (names != list_) {
        list_ = std::move(names);
        result.list_changed = true;
        if (list_.empty()) {
            HostLog("[network] no Public LAN network any more -- Wi-Fi devices can reach this "
                    "PC\n");
        } else {
            HostLog("[network] %s set to Public -- Windows Firewall drops Wi-Fi devices here "
                    "(P15)\n",
                    FormatNameList(list_).c_str());
        }
        // Only a name new to the list on a timer run raises the balloon; a shrinking list never
        // does.
        result.announce = fresh && from_tick;
    }
    running_ = false;
    return result;
}

MakePrivateOutcome DecideMakePrivateOutcome(const MakePrivateRun& run) {
    MakePrivateOutcome outcome;
    if (!run.launched) {
        outcome.result = MakePrivateResult::NotLaunched;
        outcome.log_line = std::string("[network] make-private: ") +
                           (run.launch_error == kErrorCancelled ? "UAC prompt declined"
                                                                : "elevated launch failed") +
                           " (" + std::to_string(run.launch_error) + ")\n";
        return outcome;
    }
    if (!run.has_process) return outcome; // launched without a handle: nothing to wait for
    // Any nonzero exit code counts as Failed, including kStillActive after a timed-out wait.
    outcome.result = run.exit_code == 0 ? MakePrivateResult::Done : MakePrivateResult::Failed;
    outcome.log_line =
        "[network] make-private: helper exited " + std::to_string(run.exit_code) + "\n";
    return outcome;
}

int MakeGatewayNetworksPrivate(const MakePrivateSeams& seams, std::string& error) {
    const std::vector<std::string> ids =
        seams.gateway_adapter_ids ? seams.gateway_adapter_ids() : std::vector<std::string>();
    int changed = 0;
    std::string first_failure;
    const NetworkVisitor visit = [&](const ConnectedNetwork& network,
                                     const std::function<int32_t()>& set_private) {
        // The one-network span reuses the periodic check's filter, so both runs pick the same
        // networks. Other networks are passed over and the walk goes on.
        if (FilterPublicGatewayNetworks(std::span(&network, 1), ids).empty()) return true;
        const std::string name = LogSafeText(network.name);
        const int32_t hr = set_private();
        // Any non-negative HRESULT counts as switched, S_FALSE included.
        if (hr >= 0) {
            ++changed;
            HostLog("[network] \"%s\" -> Private\n", name.c_str());
        } else {
            HostLog("[network] \"%s\" -> Private FAILED (0x%08lX)\n", name.c_str(),
                    static_cast<unsigned long>(static_cast<uint32_t>(hr)));
            if (first_failure.empty()) first_failure = FormatComFailure("SetCategory", hr);
        }
        return true;
    };
    std::string walk_error;
    if (!seams.walk_networks || !seams.walk_networks(visit, walk_error)) {
        error = walk_error;
        return -1;
    }
    // One failed switch makes the run -1, although other networks may already be Private. The walk
    // error is checked first and takes precedence.
    if (!first_failure.empty()) {
        error = first_failure;
        return -1;
    }
    error.clear();
    return changed;
}

} // namespace quillspring
