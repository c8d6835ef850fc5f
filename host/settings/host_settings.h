// The host's configuration: the 24-key HostSettings record and how it is resolved from four
// layers in a fixed order: compiled-in defaults, settings.json in the host's data folder,
// QUILLSPRING_* environment variables, then command-line switches.
//
// The key tables below are the single source of the keys: every layer, the file writer, the
// --print-settings report and the consistency test walk them, so a new switch is one new row.
// Nothing here keeps state; the process-wide live copy is LiveSettings (live_settings.h). All
// texts are UTF-8 byte strings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_kit.h" // JsonEscape

namespace quillspring {

struct HostSettings {
    // The 20 switches, in the order of the key table, the file and the report.
    bool tray = false;
    bool wifi = true;
    bool wifiOnly = false;
    bool usbmux = false;
    bool pairing = false;
    bool pairRequired = false;
    bool stylus = true;
    bool penHid = true;
    bool wintab = true;
    bool wintabMode = false;
    bool wintabAuto = true;
    bool penGeom = true;
    bool injectTarget = true;
    bool macro = true;
    bool commitRes = true;
    bool reposition = true;
    bool keepAwake = true;
    bool keepDisplayAwake = false;
    bool audio = false;
    bool updateCheck = true;

    uint16_t wifiPort = 27185;
    std::string injectDisplay;          // empty: the session's own display
    std::string language;               // empty: follow Windows
    std::string connectNotice = "wifi"; // "wifi", "always" or "off"
};

// One switch: its JSON key, its environment variable (nullptr: none), its command-line name
// (used as "--name" and "--no-name") and its field.
struct SettingKeyRow {
    const char* key;
    const char* env;
    const char* switch_name;
    bool HostSettings::*field;
};

struct PortKeyRow {
    const char* key;
    const char* env;
    const char* switch_name; // takes its value in the next argument
    uint16_t HostSettings::*field;
};

// A text key. A file value applies only when it was quoted; valid (when set) filters every layer.
struct TextKeyRow {
    const char* key;
    const char* env;
    const char* switch_name; // takes its value in the next argument
    std::string HostSettings::*field;
    bool (*valid)(std::string_view);
};

std::span<const SettingKeyRow> SwitchKeyRows(); // 20 rows
const PortKeyRow& WifiPortKeyRow();
std::span<const TextKeyRow> TextKeyRows(); // injectDisplay, language, connectNotice
inline constexpr size_t kSettingKeyCount = 24;

enum class SettingOrigin {
    Default = 0,
    SettingsFile = 1,
    Environment = 2,
    CommandLine = 3,
    Implied = 4
};

struct SettingOriginRow {
    const char* key;
    std::string value; // as the report shows it
    SettingOrigin origin = SettingOrigin::Default;
    std::string detail; // variable name, command-line token or implying key
};

struct ResolvedHostSettings {
    HostSettings settings;
    std::vector<SettingOriginRow> rows; // kSettingKeyCount rows in report order
    std::filesystem::path path;
    bool file_opened = false;
    std::string file_error; // empty when the file was absent or parsed cleanly
};

// Reads one environment variable; false when it is unset or empty.
using EnvReader = std::function<bool(const char* name, std::string& value)>;

// --- Values ---
bool IsValidConnectNotice(std::string_view text);
// False when the text is empty or begins with '0'; true otherwise ("false" and "no" too).
bool ParseBoolText(std::string_view text);
// A base-10 number in the manner of strtol (leading white space and a sign allowed), digits and
// nothing after them, from 1 to 65535.
[[nodiscard]] bool ParsePortText(std::string_view text, uint16_t& port);
bool SettingsEqual(const HostSettings& a, const HostSettings& b);

// --- settings.json ---
// All or nothing: the base with the file's keys applied, or exactly the base with error set. Text
// that is not well-formed UTF-8 in a key or a value is malformed. When the file is used, ignored
// gets a line for each value that was dropped and ought to be told (an invalid connectNotice).
HostSettings ParseSettingsJson(std::string_view text, const HostSettings& base, std::string& error,
                               std::vector<std::string>* ignored = nullptr);
std::string SerializeSettingsJson(const HostSettings& settings);
enum class SettingsFileRead { Read, Absent, Unreadable };
// The file's bytes as text. Only a missing file (or folder) is Absent; one that exists but cannot
// be read is Unreadable, with an error text.
SettingsFileRead ReadSettingsFileText(const std::filesystem::path& path, std::string& text,
                                      std::string& error);
// False without an error text when the file does not exist. A file that exists but cannot be read
// is an error like a malformed one, so that nobody mistakes it for absent and saves over it.
[[nodiscard]] bool LoadSettingsFile(const std::filesystem::path& path, HostSettings& settings,
                                    std::string& error,
                                    std::vector<std::string>* ignored = nullptr);
// Creates the folder, writes path.tmp, flushes it and moves it over the file; on any failure the
// old file stays and the .tmp is gone.
[[nodiscard]] bool SaveSettingsFile(const std::filesystem::path& path,
                                    const HostSettings& settings);

// --- Layers ---
HostSettings ApplySettingsEnvironment(HostSettings settings, const EnvReader& env);
HostSettings ApplySettingsArgv(HostSettings settings, std::span<const std::string> args);
HostSettings ApplySettingsImplications(HostSettings settings);
HostSettings LoadHostSettings(const std::filesystem::path& path, std::span<const std::string> args,
                              const EnvReader& env, std::string& error,
                              std::vector<std::string>* ignored = nullptr);
ResolvedHostSettings ResolveHostSettings(const std::filesystem::path& path,
                                         std::span<const std::string> args, const EnvReader& env);
std::string FormatSettingsReport(const ResolvedHostSettings& resolved);

// --- The process's own environment and data folder ---
// Reads the variable through the wide API, converted to UTF-8.
[[nodiscard]] bool GetEnvValue(const char* name, std::string& value);
EnvReader ProcessEnvReader();
// %LOCALAPPDATA%\QuillSpringHost; without LOCALAPPDATA the shell's local application-data folder;
// empty when neither is known (the host then runs without a data folder). Never a drive root.
std::filesystem::path HostDataDirectory();
// The pure rule behind it, for any source of the two folders.
std::filesystem::path ChooseHostDataDirectory(const std::filesystem::path& local_app_data_env,
                                              const std::function<std::filesystem::path()>& shell);
std::filesystem::path SettingsPathInFolder(const std::filesystem::path& folder);
// Empty when the host has no data folder.
std::filesystem::path SettingsFilePath();

// main's entry: the layers over the process's environment and its settings file.
HostSettings LoadSettings(std::span<const std::string> args, std::string& error,
                          std::vector<std::string>* ignored = nullptr);
// --print-settings: the same layers with the origin of every key.
ResolvedHostSettings ResolveSettings(std::span<const std::string> args);

// UTF-8 text of a path, for logs and reports.
std::string PathToUtf8(const std::filesystem::path& path);

} // namespace quillspring
