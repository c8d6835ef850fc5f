/*
 * Runs the update check loop through injected hooks. It waits the initial delay, then fetches the
 * manifest. From each fetched body it stores the handshake verdict and, when the platform entry is
 * newer than the running version, stores that entry and calls the post hook. A failed fetch is
 * logged and retried after the check period. The configuration comes from an environment lookup
 * hook, with built-in defaults.
 */
#include "host/update/update_checker.h"

#include "common/text_kit.h"
#include "host/base/log.h"

namespace quillspring {

void ApplyManifest(std::string_view manifest, const UpdateCheckerConfig& config,
                   const UpdateCheckerHooks& hooks, UpdateState& state) {
    const HandshakeVerdict verdict =
        BuildHandshakeVerdict(manifest, kUpdatePlatformKey, config.running_version);
    // StoreVerdict's result gates this log line, so a verdict equal to the stored one (the same
    // manifest fetched twice) logs nothing.
    if (state.StoreVerdict(verdict)) {
        HostLog("[update] handshake verdict: host update %u%s%s, min_client %u\n",
                static_cast<unsigned>(verdict.hostUpdate), verdict.latestVersion.empty() ? "" : " ",
                verdict.latestVersion.c_str(), static_cast<unsigned>(verdict.minClient));
    }
    // The verdict is stored before the entry is read, so a manifest whose platform entry is
    // unusable still delivers its min_client floor.
    const auto entry = ReadPlatformManifestEntry(manifest, kUpdatePlatformKey);
    if (!entry) {
        HostLog("[update] manifest unreadable or has no usable windows entry\n");
        return;
    }
    // The entry's version is dotted and its URL printable ASCII, so both are safe in a log line.
    if (IsNewerVersion(entry->version, config.running_version)) {
        HostLog("[update] %s available (running %s): %s\n", entry->version.c_str(),
                config.running_version.c_str(), entry->url.c_str());
        state.SetAvailableUpdate(*entry);
        // Called on every check that finds a newer version, not only the first, so each repeated
        // check posts again.
        if (hooks.post_update_available) hooks.post_update_available();
    } else {
        HostLog("[update] up to date (running %s, latest %s)\n", config.running_version.c_str(),
                entry->version.c_str());
    }
}

void RunUpdateChecks(const UpdateCheckerConfig& config, const UpdateCheckerHooks& hooks,
                     UpdateState& state) {
    // A false wait means quit; returning here makes no request at all.
    if (!hooks.wait_seconds(config.initial_delay_seconds)) return;
    for (;;) {
        std::string body;
        std::string error;
        if (hooks.http_get(config.manifest_url, body, error)) {
            ApplyManifest(body, config, hooks, state);
        } else {
            // LogSafeText turns a newline in the error into '?', so a forged error text cannot
            // start a log line of its own.
            HostLog("[update] check failed (%s) - will retry tomorrow\n",
                    LogSafeText(error).c_str());
        }
        if (!hooks.wait_seconds(kUpdateCheckPeriodSeconds)) return;
    }
}

namespace {

constexpr size_t kMaxEnvValueBytes = 1024;

std::optional<std::string>
EnvText(const std::function<bool(const char* name, std::string& value)>& env, const char* name) {
    std::string value;
    // A missing hook, an unset variable, or a value of kMaxEnvValueBytes or more all give nullopt,
    // so 1023 bytes is the longest value taken.
    if (!env || !env(name, value) || value.size() >= kMaxEnvValueBytes) return std::nullopt;
    return value;
}

} // namespace

UpdateCheckerConfig
ResolveUpdateCheckerConfig(const std::function<bool(const char* name, std::string& value)>& env,
                           std::string_view running_version) {
    UpdateCheckerConfig config;
    const auto url = EnvText(env, "QUILLSPRING_UPDATE_URL");
    // An empty URL counts as unset and falls back to the built-in address.
    config.manifest_url = url && !url->empty() ? *url : std::string(kUpdateManifestUrl);
    // The optional is passed on as is; per the tests, nullopt gives 60 and "1" followed by 1022
    // spaces gives 1.
    config.initial_delay_seconds = ParseUpdateDelay(EnvText(env, "QUILLSPRING_UPDATE_DELAY_SEC"));
    config.running_version = running_version;
    return config;
}

} // namespace quillspring
