// --print-settings: which layer gave each key its value.
//
// Each layer is applied alone to two probe records that differ in every key; a key on which the
// two results agree was set by that layer. This finds a layer's effect without a second parser.
#include <algorithm>

#include "host/settings/host_settings.h"

namespace quillspring {
namespace {

// The two probes differ in every key: switches false against true, ports 1 against 2, the free
// texts \x01 against \x02, and connectNotice off against always, both of which pass
// IsValidConnectNotice. A layer that writes a key writes the same value into both probes, while a
// key it leaves alone keeps two different values.
HostSettings Probe(bool high) {
    HostSettings p;
    for (const SettingKeyRow& row : SwitchKeyRows()) p.*row.field = high;
    p.*WifiPortKeyRow().field = high ? 2 : 1;
    p.injectDisplay = high ? "\x02" : "\x01";
    p.language = high ? "\x02" : "\x01";
    p.connectNotice = high ? "always" : "off";
    return p;
}

// One flag per key, in report order: did applying the layer to both probes make them agree?
using KeyFlags = std::vector<bool>;

// Flags are pushed switches first, then the port, then the texts, the order ResolveHostSettings
// follows with its shared index. With argv "--tray", tray becomes true in both probes and its flag
// is true; wifi stays false in one and true in the other, so its flag is false.
KeyFlags SetByLayer(const std::function<HostSettings(const HostSettings&)>& layer) {
    const HostSettings low = layer(Probe(false));
    const HostSettings high = layer(Probe(true));
    KeyFlags flags;
    for (const SettingKeyRow& row : SwitchKeyRows())
        flags.push_back(low.*row.field == high.*row.field);
    flags.push_back(low.*WifiPortKeyRow().field == high.*WifiPortKeyRow().field);
    for (const TextKeyRow& row : TextKeyRows()) flags.push_back(low.*row.field == high.*row.field);
    return flags;
}

// The last argument that names the switch, or "--name" when none does.
std::string LastSwitchToken(std::span<const std::string> args, const char* name, bool has_no) {
    // has_no is false for the port, whose switch has no "no-" form. The last matching argument
    // wins, as it does in ApplySettingsArgv.
    const std::string on = std::string("--") + name;
    const std::string off = std::string("--no-") + name;
    std::string found = on;
    for (const std::string& arg : args) {
        if (arg == on || (has_no && arg == off)) found = arg;
    }
    return found;
}

// The origin words end with a space where a detail follows, so "env " and QUILLSPRING_AUDIO print
// as env QUILLSPRING_AUDIO.
const char* OriginText(SettingOrigin origin) {
    switch (origin) {
    case SettingOrigin::Default:
        return "default";
    case SettingOrigin::SettingsFile:
        return "settings.json";
    case SettingOrigin::Environment:
        return "env ";
    case SettingOrigin::CommandLine:
        return "argv ";
    case SettingOrigin::Implied:
        return "implied by ";
    }
    return "";
}

// Only pads; a longer text is kept whole.
std::string Padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

} // namespace

// Reads the file once and parses it against defaults only to learn whether it is usable; a failed
// parse clears the text, so every later step treats the file as absent. file_error holds either
// the read message or the parse message. file_opened is set whenever bytes were read, even if they
// are then ignored.
ResolvedHostSettings ResolveHostSettings(const std::filesystem::path& path,
                                         std::span<const std::string> args, const EnvReader& env) {
    ResolvedHostSettings r;
    r.path = path;
    std::string file_text;
    switch (ReadSettingsFileText(path, file_text, r.file_error)) {
    case SettingsFileRead::Absent:
        break;
    case SettingsFileRead::Unreadable:
        break;
    case SettingsFileRead::Read:
        r.file_opened = true;
        (void)ParseSettingsJson(file_text, HostSettings{}, r.file_error);
        if (!r.file_error.empty()) file_text.clear();
        break;
    }
    // Resolved as LoadHostSettings does, from the one text read above.
    std::string ignored;
    // These are the settings before implications, kept so mark_implied can see what the
    // implications changed.
    HostSettings unimplied =
        file_text.empty() ? HostSettings{} : ParseSettingsJson(file_text, HostSettings{}, ignored);
    unimplied = ApplySettingsArgv(ApplySettingsEnvironment(unimplied, env), args);
    r.settings = ApplySettingsImplications(unimplied);

    // Parsing with a probe as base marks every key the file set to an accepted value. A refused
    // value, such as a connectNotice outside the three words, leaves the probes apart and is not
    // credited to the file.
    const KeyFlags by_file = file_text.empty()
                                 ? KeyFlags(kSettingKeyCount, false)
                                 : SetByLayer([&](const HostSettings& p) {
                                       return ParseSettingsJson(file_text, p, ignored);
                                   });
    const KeyFlags by_env =
        SetByLayer([&](const HostSettings& p) { return ApplySettingsEnvironment(p, env); });
    const KeyFlags by_argv =
        SetByLayer([&](const HostSettings& p) { return ApplySettingsArgv(p, args); });

    // Checks argv, then the environment, then the file, the reverse of the order they apply, so
    // the row names the last layer that set the key. A key no layer set keeps the default origin,
    // and the file origin gets no detail.
    auto origin_of = [&](size_t index, const char* env_name, std::string argv_token) {
        SettingOriginRow row;
        if (by_argv[index]) {
            row.origin = SettingOrigin::CommandLine;
            row.detail = std::move(argv_token);
        } else if (by_env[index]) {
            row.origin = SettingOrigin::Environment;
            row.detail = env_name ? env_name : "";
        } else if (by_file[index]) {
            row.origin = SettingOrigin::SettingsFile;
        }
        return row;
    };

    // One index runs through all three loops, so each row reads the flag SetByLayer pushed for it.
    size_t index = 0;
    for (const SettingKeyRow& key : SwitchKeyRows()) {
        SettingOriginRow row =
            origin_of(index++, key.env, LastSwitchToken(args, key.switch_name, true));
        row.key = key.key;
        row.value = r.settings.*key.field ? "true" : "false";
        r.rows.push_back(std::move(row));
    }
    const PortKeyRow& port_key = WifiPortKeyRow();
    SettingOriginRow port_row =
        origin_of(index++, port_key.env, LastSwitchToken(args, port_key.switch_name, false));
    port_row.key = port_key.key;
    port_row.value = std::to_string(r.settings.*port_key.field);
    r.rows.push_back(std::move(port_row));
    for (const TextKeyRow& key : TextKeyRows()) {
        // Text switches have no "no-" form, so their detail is the switch itself, however many
        // times it appears.
        SettingOriginRow row = origin_of(index++, key.env, std::string("--") + key.switch_name);
        row.key = key.key;
        // Values are shown JSON-escaped inside quotes, so a"b appears as "a\"b".
        row.value = "\"" + JsonEscape(r.settings.*key.field) + "\"";
        r.rows.push_back(std::move(row));
    }

    // Relabels a row only when the implication itself turned the key on: false before the
    // implications, true after. A key already true from a layer keeps its own origin, while one
    // set false by argv, as with "--wifi-only --no-wifi", becomes implied.
    auto mark_implied = [&](bool HostSettings::*field, const char* key, const char* by) {
        if (unimplied.*field || !(r.settings.*field)) return;
        for (SettingOriginRow& row : r.rows) {
            if (std::string_view(row.key) != key) continue;
            row.origin = SettingOrigin::Implied;
            row.detail = by;
        }
    };
    mark_implied(&HostSettings::wifi, "wifi", "wifiOnly");
    mark_implied(&HostSettings::pairing, "pairing", "pairRequired");
    return r;
}

// Column widths come from the longest key and the longest value, and are at least the widths of
// the headers key and value. The origin column has a fixed rule of 24 dashes. With
// keepDisplayAwake (16 bytes) and "de-DE" in quotes (7 bytes), the columns are 16 and 7 wide.
std::string FormatSettingsReport(const ResolvedHostSettings& r) {
    std::string out = "[bridge] settings: resolved configuration\n";
    out += "  file: " + PathToUtf8(r.path) + " (";
    // An error, whether from an unreadable or a malformed file, is shown in place of loaded.
    if (!r.file_error.empty()) {
        out += "IGNORED: " + r.file_error;
    } else {
        out += r.file_opened ? "loaded" : "not present";
    }
    out += ")\n";
    out += "  precedence: defaults -> settings.json -> QUILLSPRING_* -> argv\n\n";

    size_t key_width = 3;
    size_t value_width = 5;
    for (const SettingOriginRow& row : r.rows) {
        key_width = std::max(key_width, std::string_view(row.key).size());
        value_width = std::max(value_width, row.value.size());
    }
    out += "  " + Padded("key", key_width) + "  " + Padded("value", value_width) + "  from\n";
    out += "  " + std::string(key_width, '-') + "  " + std::string(value_width, '-') + "  " +
           std::string(24, '-') + "\n";
    size_t defaults = 0;
    for (const SettingOriginRow& row : r.rows) {
        if (row.origin == SettingOrigin::Default) ++defaults;
        out += "  " + Padded(row.key, key_width) + "  " + Padded(row.value, value_width) + "  " +
               OriginText(row.origin) + row.detail + "\n";
    }
    out += "\n";
    // Rows are counted by origin, so a key that a layer set to its default value still counts as
    // set.
    if (defaults == r.rows.size()) {
        out +=
            "  all " + std::to_string(r.rows.size()) + " keys are at their compiled-in defaults\n";
    } else {
        out += "  " + std::to_string(defaults) + " of " + std::to_string(r.rows.size()) +
               " keys are at their compiled-in defaults; the rest are listed above\n";
    }
    return out;
}

} // namespace quillspring
