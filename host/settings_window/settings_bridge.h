// The settings page's protocol: the fourteen hooks the page's messages reach, the decision each
// message takes, the JSON snapshot the host answers with, and the rules behind the hooks that are
// more than one call (a settings document, reset to defaults, the Wintab slot's wait, a device's
// new name). Pure functions over plain records: the Windows side gathers the records and makes
// the calls (settings_bridge_win.cpp).
//
// Everything runs on the tray thread; nothing here keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/pairing/paired_devices_json.h"
#include "host/settings/host_settings.h"

namespace quillspring {

// What the page can ask of the host. Any member may be empty: an empty hook is skipped.
struct SettingsWindowHooks {
    std::function<std::string()> snapshot;
    std::function<void(const std::string& document)> applyDocument;
    std::function<void(bool on)> setAutostart;
    std::function<void(bool on)> setWintabSlot;
    std::function<void(const std::string& key)> openLink;
    std::function<void()> makePrivate;
    std::function<void(const std::string& fingerprint)> forgetDevice;
    std::function<void(const std::string& fingerprint, const std::string& name)> setDeviceAlias;
    std::function<void()> openSettingsFile;
    std::function<void()> openLog;
    std::function<bool()> copySupport;
    std::function<void()> openDisplays;
    std::function<void()> restart;
    std::function<void()> resetDefaults;
};

// "E" lines are logged at most this often per window life, then once that the rest are not.
inline constexpr int kMaxLoggedPageErrors = 50;
// Page text in a log line: control bytes read '?', cut to this many bytes.
inline constexpr size_t kPageLogTextBytes = 200;
// The page lets a device name have 64 characters; the host keeps to that (and 256 bytes).
inline constexpr size_t kMaxAliasCharacters = 64;
inline constexpr size_t kMaxAliasBytes = 256;

struct PageErrorBudget {
    int logged = 0;
};

// What the window does after a message: push a snapshot, post the copy acknowledgement.
struct PageMessageOutcome {
    bool push_snapshot = false;
    std::optional<bool> copy_ack;
};

// Runs the message's hook. Empty messages, tags outside "A".."Z" and unknown tags do nothing and
// log nothing.
PageMessageOutcome DispatchPageMessageTo(const SettingsWindowHooks& hooks, std::string_view message,
                                         PageErrorBudget& errors);

inline constexpr char kCopyAckOk[] = "{\"ack\":\"copy\",\"ok\":true}";
inline constexpr char kCopyAckFailed[] = "{\"ack\":\"copy\",\"ok\":false}";

// Text that came from the page, as it may stand in a log line.
std::string PageLogText(std::string_view text);
// A device name cut to what the page allows, at a character boundary.
std::string CapDeviceAlias(std::string_view name);

// --- The snapshot ---

struct SnapshotLanguage {
    std::string tag;
    std::string name;
};
struct SnapshotLink {
    std::string key;
    std::string label;
    std::string url;
};
struct SnapshotAbout {
    std::string product;
    std::string version;
    std::string company;
    std::string copyright;
    std::string support;
    std::vector<SnapshotLink> links;
};

struct SettingsSnapshotInput {
    HostSettings settings;
    HostSettings startup;
    std::vector<SnapshotLanguage> languages;
    std::vector<PairedDevice> paired; // empty without a host identity
    bool serving = false;
    bool autostart = false;
    std::optional<bool> wintab_slot; // nothing: the service wrote no status
    SnapshotAbout about;
    std::vector<std::string> public_networks;
    std::string cpu_cause; // "portable", "nodriver", "other" or ""
};

// A JSON string literal of the bytes: the landed escape, in double quotes.
std::string JsonQuote(std::string_view text);
std::string BuildSettingsSnapshotJson(const SettingsSnapshotInput& input);

// --- The hooks' rules ---

// The live record after a page's settings document, or nothing when the document is refused (its
// error logged) or changes nothing.
std::optional<HostSettings> ApplySettingsDocumentTo(const HostSettings& live,
                                                    std::string_view document);
// The defaults with the live tray value; nothing when the live record already is that.
std::optional<HostSettings> ResetDefaultsOf(const HostSettings& live);

// Asks for the Wintab slot and waits (up to 20 reads, a sleep before each) until the status says
// it followed. Returns how many times it read.
int PollWintabSlot(bool on, const std::function<bool(bool)>& request,
                   const std::function<std::optional<std::string>()>& read_status,
                   const std::function<void(int ms)>& sleep);

} // namespace quillspring
