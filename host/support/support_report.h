// The support report: a plain-text description of the PC, the host's configuration and state, and
// the tails of the host's and the service's logs, for pasting into a support mail. English, never
// localised; UTF-8 with line feeds only.
//
// This half is portable: it turns plain records of values into the report's text (format 1), and
// holds the rules behind the values (the Windows version text, the device filter, the service
// state, the log selection). The Windows half (support_report_win.h) reads the system and the
// host's state into these records. Nothing here keeps state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/version.h"

namespace quillspring {

inline constexpr unsigned kSupportReportFormat = 1;
inline constexpr const char* kSupportProductName = "QuillSpring";

struct SupportSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> pairs;

    void Add(std::string key, std::string value) {
        pairs.emplace_back(std::move(key), std::move(value));
    }
};

struct SupportLogEntry {
    std::string name;
    std::string text; // the selected lines, each ending in a line feed; empty: the note is shown
    uint64_t line_limit = 0;
    std::string note; // why the text is empty; "" reads "empty"
};

// --- Format 1 ---

// The em dash line, "App: <product> <version> (build <n>)", then the Windows and the adapter
// lines when not empty; every line ends in a line feed. Shared with the feedback mail.
std::string FormatAppBlock(std::string_view product, std::string_view version,
                           unsigned build_number, std::string_view windows_text,
                           std::string_view adapter_text);
std::string FormatSupportReport(std::string_view product, std::string_view app_block,
                                std::span<const SupportSection> sections,
                                std::span<const SupportLogEntry> logs);

// Line breaks become blanks, trailing blanks go, and an empty result reads "(none)".
std::string SanitizeReportValue(std::string_view text);
// A FILETIME (100 ns ticks since 1601-01-01 UTC) as "YYYY-MM-DDThh:mm:ssZ".
std::string FormatIsoUtc(uint64_t file_time);
// The USB bridge state's words; "unknown" for a value the state never takes.
const char* HostStateName(int usb_bridge_state);

// --- Log selection ---

// The last n lines of a log read from `started_mid_file` onwards: the window's first, partial
// line is dropped, carriage returns are removed and the result ends with one line feed.
std::string LastLines(std::string_view text, size_t n, bool started_mid_file);
// The last n notable lines; a notable line equal to the last kept one (whatever lies between
// them) counts up as "  (xN)" instead of repeating.
std::string FilterNotableLines(std::string_view text, size_t n, bool started_mid_file);
bool IsNotableLine(std::string_view line);
// Log lines may carry the pairing address, whose "#k=" part is the run's pre-shared key: the
// report shows "#k=(hidden)" in its place.
std::string HideLogSecrets(std::string_view text);

// What ReadLogTail gives: the bytes from `started_mid_file` on, or a note on why there are none.
struct LogTail {
    std::string text;
    bool started_mid_file = false;
    std::string note; // "no log file", "not found", "could not be opened (error N)"
};

enum class LogSelection { LastLines, NotableLines };
// One log block: a note from reading wins over the note for an empty selection.
SupportLogEntry MakeLogEntry(std::string name, const LogTail& tail, LogSelection selection,
                             uint64_t line_limit, std::string_view empty_note);

// The report's three log blocks, with their line limits and read windows.
inline constexpr uint64_t kNotableLineLimit = 200;
inline constexpr uint64_t kNotableReadBytes = 2097152;
inline constexpr uint64_t kHostLineLimit = 400;
inline constexpr uint64_t kHostReadBytes = 262144;
inline constexpr uint64_t kServiceLineLimit = 150;
inline constexpr uint64_t kServiceReadBytes = 131072;

// --- The Windows version ---

struct WindowsVersionValues {
    uint32_t major = 0, minor = 0, build = 0, revision = 0;
    std::string display_version; // DisplayVersion
    std::string release_id;      // ReleaseId, used when DisplayVersion is empty
    std::string product;         // ProductName
    std::string architecture;    // from ArchitectureName
};
// "Windows 10.0.22631.2861 (23H2, Windows 11 Pro, x64)"; from build 22000 on, a product named
// "Windows 10..." is shown as "Windows 11...".
std::string ComposeWindowsVersion(const WindowsVersionValues& values);
// The native machine of IsWow64Process2 when it answered, else the processor architecture of
// GetNativeSystemInfo.
std::string ArchitectureName(std::optional<uint16_t> native_machine,
                             uint16_t processor_architecture);

// --- Devices and the service ---

struct DeviceValues {
    std::string name; // FriendlyName, else DeviceDesc
    std::string hardware_id;
    std::string provider;
    std::string driver_version;
    std::string status; // DevNodeStatusText
};
std::string DevNodeStatusText(bool found, uint32_t status, uint32_t problem);
// The product's own devices: "quillspring" in the name or hardware id, or the maker as the
// driver's provider.
bool IsProductDevice(const DeviceValues& device);
// "device 1".. for the kept devices, or the one "devices" pair when none was kept.
void AddDevicePairs(SupportSection& section, std::span<const DeviceValues> devices, bool filter);

struct ServiceStateValues {
    bool manager_opened = false;
    bool service_opened = false;
    uint32_t open_error = 0; // when the service did not open
    std::optional<uint32_t> current_state;
    uint32_t exit_code = 0;
    std::optional<uint32_t> start_type;
};
std::string ServiceStateText(const ServiceStateValues& values);

// --- App facts ---

// The candidate that is newer: B only when A's last write is older than B's.
bool PreferSecondLog(uint64_t first_write_time, uint64_t second_write_time);

// --- The whole report from plain values ---

struct SupportSessionValues {
    std::string name;
    std::string peer_version;
};

struct SupportReportInput {
    // App block and "app".
    std::string version = QS_VERSION_TEXT;
    std::string file_version = QS_FILE_VERSION_TEXT;
    unsigned build_number = 0;
    std::string windows_text;
    std::string adapter_text;
    std::string executable;
    bool installed_copy = false;
    bool tray_mode = false;
    std::string ui_language_tag;
    std::string language_setting;
    bool start_at_sign_in = false;
    std::string log_file;
    uint64_t now = 0;                                         // FILETIME
    std::optional<std::pair<uint64_t, uint64_t>> log_written; // last write (FILETIME), bytes
    uint64_t process_uptime_min = 0;

    // "os", "gpu", "quillspring devices", "monitors", "service".
    std::vector<SupportSection> system_sections;

    // "host state".
    int usb_bridge_state = 0;
    std::string usb_device;
    bool usb_session_open = false;
    std::string usb_version;
    uint64_t bytes_sent = 0;
    std::string last_stream_encoder; // empty: no stream since start
    std::string cpu_encoder_cause;   // empty: n/a
    bool wifi_enabled = false;
    uint16_t wifi_listening_port = 0; // 0: not listening
    int wifi_sessions = 0;
    int held_sessions = 0;
    std::vector<SupportSessionValues> sessions;
    bool usbmux_on = false;
    bool usbmux_unreachable = false;
    bool identity_loaded = false;
    bool encryption_required = false;
    size_t paired_devices = 0;
    std::optional<size_t> public_networks; // nullopt: not known to this build
    unsigned advisory_flags = 0;
    std::optional<std::pair<std::string, std::string>> wintab_slot; // status, vendor

    // "settings".
    std::string settings_file;
    bool settings_unreadable = false;
    bool restart_pending = false;
    std::string settings_json;

    std::vector<SupportLogEntry> logs;
};

std::string ComposeSupportReport(const SupportReportInput& input);

} // namespace quillspring
