/*
 * Turns the settings page's messages into hook calls and builds the JSON the host sends back.
 * DispatchPageMessageTo reads the first byte as a tag and the rest as an argument, calls the
 * matching hook if one is set, and reports whether to push a fresh snapshot or post a copy
 * acknowledgement. The caller's PageErrorBudget is the only state carried from one message to the
 * next. BuildSettingsSnapshotJson writes settings, devices, about data, network and encoder state
 * into one object. ApplySettingsDocumentTo, ResetDefaultsOf and PollWintabSlot work out a hook's
 * result from plain inputs, and the caller applies it.
 */
#include "host/settings_window/settings_bridge.h"

#include "common/text_kit.h"
#include "host/base/log.h"
#include "host/pairing/pairing_label.h"

namespace quillspring {
namespace {

void Call(const std::function<void()>& hook) {
    if (hook) hook();
}

void LogPageError(std::string_view text, PageErrorBudget& errors) {
    // With a limit of 50, the calls that find logged at 0 through 49 log their text. The next call
    // logs the notice and moves logged to 51, and every later call returns here, so there are at
    // most 51 lines.
    if (errors.logged > kMaxLoggedPageErrors) return;
    if (errors.logged++ == kMaxLoggedPageErrors) {
        HostLog("[settings] further page errors not logged\n");
        return;
    }
    HostLog("[settings] page error: %s\n", PageLogText(text).c_str());
}

// Bytes of the UTF-8 sequence a lead byte starts; 1 for a byte that starts none.
size_t SequenceLength(uint8_t lead) {
    // ASCII, continuation bytes 80..BF, C0, C1 and F5..FF all count as 1, so a bad byte is stepped
    // over alone.
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    return 1;
}

void AppendBool(std::string& out, bool value) {
    out += value ? "true" : "false";
}

void AppendMember(std::string& out, const char* name, std::string_view text) {
    out += JsonQuote(name);
    out += ':';
    out += JsonQuote(text);
}

void AppendDevice(std::string& out, const PairedDevice& device) {
    // The name shown is the alias, else the label, else the fingerprint. For example, an empty
    // alias and label "Pad" give name "Pad".
    const std::string& name = !device.alias.empty()   ? device.alias
                              : !device.label.empty() ? device.label
                                                      : device.fp;
    out += '{';
    AppendMember(out, "fingerprint", device.fp);
    out += ',';
    AppendMember(out, "label", device.label);
    out += ',';
    AppendMember(out, "alias", device.alias);
    out += ',';
    AppendMember(out, "name", name);
    out += ',';
    // The raw kind string is parsed and then mapped to a display name for "os".
    AppendMember(out, "os", PairingDeviceKindDisplayName(ParsePairingDeviceKind(device.kind)));
    // last_seen is written as a bare JSON number.
    out += ",\"lastSeen\":" + std::to_string(device.last_seen) + '}';
}

void AppendAbout(std::string& out, const SnapshotAbout& about) {
    out += "{";
    AppendMember(out, "product", about.product);
    out += ',';
    AppendMember(out, "version", about.version);
    out += ',';
    AppendMember(out, "company", about.company);
    out += ',';
    AppendMember(out, "copyright", about.copyright);
    out += ',';
    AppendMember(out, "support", about.support);
    out += ",\"links\":[";
    // Links keep their order, as an array of objects with commas only between them.
    for (size_t i = 0; i < about.links.size(); ++i) {
        if (i) out += ',';
        out += '{';
        AppendMember(out, "key", about.links[i].key);
        out += ',';
        AppendMember(out, "label", about.links[i].label);
        out += ',';
        AppendMember(out, "url", about.links[i].url);
        out += '}';
    }
    out += "]}";
}

} // namespace

// The argument is everything after the tag byte and may be empty. Tags A, F, R, W and Z set
// push_snapshot even when the hook is missing or the argument is malformed.
PageMessageOutcome DispatchPageMessageTo(const SettingsWindowHooks& hooks, std::string_view message,
                                         PageErrorBudget& errors) {
    PageMessageOutcome outcome;
    if (message.empty()) return outcome;
    const std::string argument(message.substr(1));
    switch (message[0]) {
    case 'A':
        // Only "1" means on; any other argument, including an empty one, means off.
        if (hooks.setAutostart) hooks.setAutostart(argument == "1");
        outcome.push_snapshot = true;
        break;
    case 'C':
        // A C message always sets copy_ack, to false when there is no hook.
        outcome.copy_ack = hooks.copySupport ? hooks.copySupport() : false;
        break;
    case 'D':
        Call(hooks.openDisplays);
        break;
    case 'E':
        LogPageError(argument, errors);
        break;
    case 'F':
        if (hooks.forgetDevice) hooks.forgetDevice(argument);
        outcome.push_snapshot = true;
        break;
    case 'L':
        Call(hooks.openLog);
        break;
    case 'N':
        Call(hooks.makePrivate);
        break;
    case 'O':
        Call(hooks.openSettingsFile);
        break;
    case 'R': {
        // The argument is a fingerprint, a tab, then the name. Splitting at the first tab lets the
        // name itself hold tabs. Without a tab no call is made, and the name is not capped here.
        const size_t tab = argument.find('\t');
        if (tab != std::string::npos && hooks.setDeviceAlias) {
            hooks.setDeviceAlias(argument.substr(0, tab), argument.substr(tab + 1));
        }
        outcome.push_snapshot = true;
        break;
    }
    case 'S':
        if (hooks.applyDocument) hooks.applyDocument(argument);
        break;
    case 'U':
        if (hooks.openLink) hooks.openLink(argument);
        break;
    case 'W':
        if (hooks.setWintabSlot) hooks.setWintabSlot(argument == "1");
        outcome.push_snapshot = true;
        break;
    case 'X':
        Call(hooks.restart);
        break;
    case 'Z':
        Call(hooks.resetDefaults);
        outcome.push_snapshot = true;
        break;
    // Unknown tags are ignored without a log line.
    default:
        break;
    }
    return outcome;
}

std::string PageLogText(std::string_view text) {
    // The text is made log-safe first and cut second, so the byte limit applies to the text that
    // is actually logged.
    std::string safe = LogSafeText(text);
    CutAtUtf8Boundary(safe, kPageLogTextBytes);
    return safe;
}

// Stops at 64 characters, at the end of the text, or before a sequence that would pass 256 bytes
// or run past the end. For example, 70 "é" (2 bytes each) give 64 characters in 128 bytes, and
// "ab" followed by E2 80 gives "ab".
std::string CapDeviceAlias(std::string_view name) {
    size_t end = 0;
    size_t characters = 0;
    while (end < name.size() && characters < kMaxAliasCharacters) {
        const size_t length = SequenceLength(static_cast<uint8_t>(name[end]));
        if (end + length > name.size() || end + length > kMaxAliasBytes) break;
        end += length;
        ++characters;
    }
    return std::string(name.substr(0, end));
}

std::string JsonQuote(std::string_view text) {
    return '"' + JsonEscape(text) + '"';
}

// Keys always come in this fixed order. Strings go through JsonQuote and both settings records
// through SerializeSettingsJson.
std::string BuildSettingsSnapshotJson(const SettingsSnapshotInput& input) {
    std::string out = "{\"settings\":" + SerializeSettingsJson(input.settings);
    out += ",\"startup\":" + SerializeSettingsJson(input.startup);
    out += ",\"languages\":[";
    for (size_t i = 0; i < input.languages.size(); ++i) {
        if (i) out += ',';
        out += '{';
        AppendMember(out, "tag", input.languages[i].tag);
        out += ',';
        AppendMember(out, "name", input.languages[i].name);
        out += '}';
    }
    out += "],\"paired\":[";
    for (size_t i = 0; i < input.paired.size(); ++i) {
        if (i) out += ',';
        AppendDevice(out, input.paired[i]);
    }
    out += "],\"serving\":";
    AppendBool(out, input.serving);
    out += ",\"autostart\":";
    AppendBool(out, input.autostart);
    out += ",\"wintabSlot\":";
    if (input.wintab_slot) {
        AppendBool(out, *input.wintab_slot);
    } else {
        // null rather than false, so the page can tell a slot with no written status from one that
        // is off.
        out += "null";
    }
    out += ",\"about\":";
    AppendAbout(out, input.about);
    out += ",\"network\":{\"publicNetworks\":[";
    for (size_t i = 0; i < input.public_networks.size(); ++i) {
        if (i) out += ',';
        out += JsonQuote(input.public_networks[i]);
    }
    out += "]},\"encoder\":{";
    AppendMember(out, "cpuCause", input.cpu_cause);
    out += "}}";
    return out;
}

std::optional<HostSettings> ApplySettingsDocumentTo(const HostSettings& live,
                                                    std::string_view document) {
    std::string error;
    HostSettings result = ParseSettingsJson(document, live, error);
    // Any parse error refuses the whole document, and the error text is logged through
    // PageLogText.
    if (!error.empty()) {
        HostLog("[bridge] settings window: ignored a bad document (%s)\n",
                PageLogText(error).c_str());
        return std::nullopt;
    }
    // A document that parses to the live record returns nothing, as a refusal does, but without a
    // log line.
    if (SettingsEqual(result, live)) return std::nullopt;
    return result;
}

std::optional<HostSettings> ResetDefaultsOf(const HostSettings& live) {
    // A default record with the live tray value carried over. If live already differs from the
    // defaults only in tray, the result is nothing.
    HostSettings defaults;
    defaults.tray = live.tray;
    if (SettingsEqual(defaults, live)) return std::nullopt;
    return defaults;
}

int PollWintabSlot(bool on, const std::function<bool(bool)>& request,
                   const std::function<std::optional<std::string>()>& read_status,
                   const std::function<void(int ms)>& sleep) {
    constexpr int kReads = 20;
    constexpr int kStepMs = 100;
    // Returns 0 without sleeping when there is no request hook or the request fails.
    if (!request || !request(on)) return 0;
    // Each read comes after a 100 ms sleep, so the wait lasts about 2 s at most. 20 is returned
    // both for a match on the last read and for no match at all.
    for (int read = 1; read <= kReads; ++read) {
        sleep(kStepMs);
        const std::optional<std::string> status = read_status();
        // An absent or empty status means keep waiting. Any non-empty status other than "on"
        // counts as off, so a request with on false matches "off".
        if (status && !status->empty() && (*status == "on") == on) return read;
    }
    return kReads;
}

} // namespace quillspring
