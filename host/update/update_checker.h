// The daily update check, apart from the network and the clock: wait, fetch the manifest, keep the
// verdict and the available update, tell the tray, log each check with "[update] ".
//
// Runs on the checker thread until a wait reports quit. The hooks are called on that thread.
// Stopping: the quit signal ends every wait at once; a request in progress ends within its
// time-outs, and the thread then sees quit at its next wait.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/update/update_state.h"

namespace quillspring {

struct UpdateCheckerConfig {
    uint32_t initial_delay_seconds = kDefaultUpdateDelaySeconds;
    std::string manifest_url;
    std::string running_version;
};

struct UpdateCheckerHooks {
    // The manifest body, or false with a short error text.
    std::function<bool(const std::string& url, std::string& body, std::string& error)> http_get;
    // Waits that many seconds; false when quit was asked for meanwhile (or already).
    std::function<bool(uint32_t seconds)> wait_seconds;
    // A newer version was stored as the available update.
    std::function<void()> post_update_available;
};

void RunUpdateChecks(const UpdateCheckerConfig& config, const UpdateCheckerHooks& hooks,
                     UpdateState& state);

// One check's work on a fetched manifest: the verdict, then the available update.
void ApplyManifest(std::string_view manifest, const UpdateCheckerConfig& config,
                   const UpdateCheckerHooks& hooks, UpdateState& state);

// QUILLSPRING_UPDATE_URL and QUILLSPRING_UPDATE_DELAY_SEC over the built-in address and delay; a
// value of 1024 bytes or more counts as not set.
UpdateCheckerConfig
ResolveUpdateCheckerConfig(const std::function<bool(const char* name, std::string& value)>& env,
                           std::string_view running_version);

// Starts RunUpdateChecks on a system thread that is left to end on its own: Wine cannot cancel a
// blocked WinHTTP call, so Quit must not wait for it. The thread owns the config and hooks; the
// state and whatever the hooks touch must live until the process ends. Windows only.
bool StartUpdateCheckerThread(UpdateCheckerConfig config, UpdateCheckerHooks hooks,
                              UpdateState& state);

} // namespace quillspring
