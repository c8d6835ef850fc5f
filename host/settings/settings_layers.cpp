// The environment and command-line layers, the implications, and the settings file on disk.
#include "host/base/atomic_file.h"
#include "host/settings/host_settings.h"

namespace quillspring {
namespace {

// settings.json is a few hundred bytes; anything near this size is not ours.
constexpr size_t kMaxSettingsFileBytes = 1u << 20;

} // namespace

// A null reader leaves s as it is. Switches without a variable name are skipped, while the port
// and text rows are always asked. A refused port or text value keeps what s had, and a switch
// value goes through ParseBoolText.
HostSettings ApplySettingsEnvironment(HostSettings s, const EnvReader& env) {
    if (!env) return s;
    std::string value;
    for (const SettingKeyRow& row : SwitchKeyRows()) {
        if (row.env && env(row.env, value)) s.*row.field = ParseBoolText(value);
    }
    const PortKeyRow& port_row = WifiPortKeyRow();
    uint16_t port = 0;
    if (env(port_row.env, value) && ParsePortText(value, port)) s.*port_row.field = port;
    for (const TextKeyRow& row : TextKeyRows()) {
        if (env(row.env, value) && row.valid(value)) s.*row.field = value;
    }
    return s;
}

// Looks only at arguments starting with "--"; other arguments and unknown names are skipped.
// Arguments apply left to right, so "--tray --no-tray" leaves tray false. The "no-" form exists
// only for switches: "--no-wifi-port" and "--no-language" match nothing.
HostSettings ApplySettingsArgv(HostSettings s, std::span<const std::string> args) {
    const PortKeyRow& port_row = WifiPortKeyRow();
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // rfind at position 0 is a prefix test.
        if (arg.rfind("--", 0) != 0) continue;
        const std::string_view name = std::string_view(arg).substr(2);
        bool matched = false;
        for (const SettingKeyRow& row : SwitchKeyRows()) {
            if (name == row.switch_name) {
                s.*row.field = true;
            } else if (name.rfind("no-", 0) == 0 && name.substr(3) == row.switch_name) {
                s.*row.field = false;
            } else {
                continue;
            }
            matched = true;
            break;
        }
        if (matched) continue;
        // The valued switches consume the next argument whether or not its value is accepted;
        // at the end of the list they are ignored.
        if (name == port_row.switch_name) {
            if (i + 1 >= args.size()) continue;
            uint16_t port = 0;
            // The pre-increment consumes the value even when it is refused. In "--wifi-port bad
            // --macro" the word bad is skipped, and --macro still applies.
            if (ParsePortText(args[++i], port)) s.*port_row.field = port;
            continue;
        }
        for (const TextKeyRow& row : TextKeyRows()) {
            if (name != row.switch_name) continue;
            if (i + 1 < args.size()) {
                // The next argument is taken as the value even when it starts with "--":
                // "--language --tray" sets language to --tray and leaves tray alone.
                const std::string& value = args[++i];
                if (row.valid(value)) s.*row.field = value;
            }
            break;
        }
    }
    return s;
}

// Runs after every layer and can only turn keys on, so "--wifi-only --no-wifi" still ends with
// wifi true.
HostSettings ApplySettingsImplications(HostSettings s) {
    if (s.wifiOnly) s.wifi = true;
    if (s.pairRequired) s.pairing = true;
    return s;
}

// Clears both outputs first, so an absent or unreadable file leaves text empty. A missing file is
// Absent with no error. Any other read failure is Unreadable, with the error code in the message.
// The bytes are kept as they are; the parser checks UTF-8 later.
SettingsFileRead ReadSettingsFileText(const std::filesystem::path& path, std::string& text,
                                      std::string& error) {
    text.clear();
    error.clear();
    if (path.empty()) return SettingsFileRead::Absent; // no data folder: nothing to load
    std::vector<uint8_t> bytes;
    unsigned long code = 0;
    switch (ReadWholeFile(path, bytes, kMaxSettingsFileBytes, &code)) {
    case FileReadResult::NotFound:
        return SettingsFileRead::Absent;
    case FileReadResult::Failed:
        error = "the file could not be read (err=" + std::to_string(code) + ")";
        return SettingsFileRead::Unreadable;
    case FileReadResult::Ok:
        break;
    }
    text.assign(bytes.begin(), bytes.end());
    return SettingsFileRead::Read;
}

// settings changes only when the file was read and parsed. An absent file returns false with an
// empty error; an unreadable or malformed file returns false with the error set.
bool LoadSettingsFile(const std::filesystem::path& path, HostSettings& settings, std::string& error,
                      std::vector<std::string>* ignored) {
    std::string text;
    if (ReadSettingsFileText(path, text, error) != SettingsFileRead::Read) return false;
    // The incoming settings are the base, so keys the file leaves out keep their values.
    HostSettings parsed = ParseSettingsJson(text, settings, error, ignored);
    if (!error.empty()) return false;
    settings = parsed;
    return true;
}

// Creates any missing parent folders, then replaces the whole file with the SerializeSettingsJson
// output. An empty path or a failed folder creation returns false without writing.
bool SaveSettingsFile(const std::filesystem::path& path, const HostSettings& settings) {
    if (path.empty()) return false;
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return false;
    }
    const std::string text = SerializeSettingsJson(settings);
    return ReplaceFileAtomically(
        path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Layers apply in this order: compiled-in defaults, the file, the environment, argv, then the
// implications. A malformed or unreadable file is skipped whole and its message is left in error,
// while the environment and argv still apply.
HostSettings LoadHostSettings(const std::filesystem::path& path, std::span<const std::string> args,
                              const EnvReader& env, std::string& error,
                              std::vector<std::string>* ignored) {
    HostSettings s;
    HostSettings from_file = s;
    if (LoadSettingsFile(path, from_file, error, ignored)) s = from_file;
    s = ApplySettingsEnvironment(s, env);
    s = ApplySettingsArgv(s, args);
    return ApplySettingsImplications(s);
}

// An empty folder gives a bare relative name, resolved against the current directory.
std::filesystem::path SettingsPathInFolder(const std::filesystem::path& folder) {
    if (folder.empty()) return "settings.json";
    return folder / "settings.json";
}

std::filesystem::path ChooseHostDataDirectory(const std::filesystem::path& local_app_data_env,
                                              const std::function<std::filesystem::path()>& shell) {
    std::filesystem::path base = local_app_data_env;
    // Without the variable the data folder must still be inside the user's own profile: a
    // folder at the drive root could be created first, and read, by any other local user.
    if (base.empty() && shell) base = shell();
    // An empty result means there is no data folder. SettingsFilePath then gives an empty path,
    // which loads as absent and cannot be saved.
    if (base.empty()) return {};
    return base / "QuillSpringHost";
}

std::filesystem::path SettingsFilePath() {
    const std::filesystem::path folder = HostDataDirectory();
    if (folder.empty()) return {};
    return SettingsPathInFolder(folder);
}

EnvReader ProcessEnvReader() {
    return [](const char* name, std::string& value) { return GetEnvValue(name, value); };
}

// Uses the same path and process environment as ResolveSettings, so the report describes the
// settings this load returns.
HostSettings LoadSettings(std::span<const std::string> args, std::string& error,
                          std::vector<std::string>* ignored) {
    return LoadHostSettings(SettingsFilePath(), args, ProcessEnvReader(), error, ignored);
}

ResolvedHostSettings ResolveSettings(std::span<const std::string> args) {
    return ResolveHostSettings(SettingsFilePath(), args, ProcessEnvReader());
}

// Copies the UTF-8 bytes of the path into a plain std::string for log and report text.
std::string PathToUtf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace quillspring
