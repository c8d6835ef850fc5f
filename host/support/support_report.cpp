/*
 * Turns collected host values into the plain-text support report: a header, an app block,
 * key/value sections and log excerpts. ComposeSupportReport builds the app, host-state and
 * settings sections from a SupportReportInput, places the caller's system sections between them
 * and hands everything to FormatSupportReport. MakeLogEntry prepares the log excerpts separately:
 * it picks either the last lines or only notable lines from a LogTail and masks "#k=" values. The
 * remaining helpers turn raw values (file times, Windows version parts, device node status,
 * service state) into the readable texts the sections hold.
 */
#include "host/support/support_report.h"

#include <array>
#include <cinttypes>
#include <cstdio>

namespace quillspring {
namespace {

// Matched as lower-case substrings anywhere in a line, so "connected" also matches "disconnected",
// and "mode " needs its trailing space to match.
constexpr std::array<std::string_view, 36> kNotableKeywords = {
    "error",     "fail",      "warn",     "refus",      "denied",    "declin",
    "timeout",   "timed out", "abort",    "disconnect", "connected", "connecting",
    "lost",      "stall",     "wedge",    "crash",      "exception", "expired",
    "codec",     "mode ",     "rotation", "bye",        "unplug",    "replug",
    "reconnect", "starting",  "stopped",  "exit",       "pair",      "driver",
    "accessory", "public",    "firewall", "permission", "tcc",       "update"};

// Lowers only ASCII A to Z; every other byte, including UTF-8 sequences, passes unchanged.
std::string Lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string Number(uint64_t value) {
    return std::to_string(value);
}

const char* YesNo(bool value) {
    return value ? "yes" : "no";
}

// The text after the window's first, partial line; nullopt when there is no line feed at all.
std::optional<std::string_view> SkipPartialLine(std::string_view text, bool started_mid_file) {
    // A window read from the file's start has no partial first line, so the whole text is kept.
    if (!started_mid_file) return text;
    const size_t feed = text.find('\n');
    // A mid-file window with no line feed is one partial line, so none of it is usable.
    if (feed == std::string_view::npos) return std::nullopt;
    return text.substr(feed + 1);
}

std::string WithoutCarriageReturns(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r') out += c;
    }
    return out;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

// Starts with a separator line, then "App: product version (build N)", then the Windows and
// adapter lines only when they are given, each line ending in a line feed.
std::string FormatAppBlock(std::string_view product, std::string_view version,
                           unsigned build_number, std::string_view windows_text,
                           std::string_view adapter_text) {
    std::string out = "\xE2\x80\x94\n";
    out += "App: ";
    out += product;
    out += ' ';
    out += version;
    out += " (build " + Number(build_number) + ")\n";
    if (!windows_text.empty()) {
        out += windows_text;
        out += '\n';
    }
    if (!adapter_text.empty()) {
        out += adapter_text;
        out += '\n';
    }
    return out;
}

// Writes the header with kSupportReportFormat, the app block, each section as "[name]" with one
// "key: value" line per pair, then each log as "[log: name]". An empty log shows its note in
// parentheses, or "(empty)" when it has none; a filled log gets a "last N lines at most" line
// before its text.
std::string FormatSupportReport(std::string_view product, std::string_view app_block,
                                std::span<const SupportSection> sections,
                                std::span<const SupportLogEntry> logs) {
    std::string out;
    out += product;
    out += " support report (format " + Number(kSupportReportFormat) + ")\n";
    out += app_block;
    for (const SupportSection& section : sections) {
        out += "\n[" + section.name + "]\n";
        for (const auto& [key, value] : section.pairs) {
            // Values are sanitized so a value with line breaks cannot start a new line in the
            // report; keys are written as they are.
            out += key + ": " + SanitizeReportValue(value) + "\n";
        }
    }
    for (const SupportLogEntry& log : logs) {
        out += "\n[log: " + log.name + "]\n";
        if (log.text.empty()) {
            out += "(" + (log.note.empty() ? std::string("empty") : log.note) + ")\n";
        } else {
            out += "(last " + Number(log.line_limit) + " lines at most)\n";
            out += log.text;
        }
    }
    return out;
}

// Line breaks become spaces, trailing spaces are cut, and an empty result becomes "(none)"; for
// example "ok\r\n" becomes "ok  " and then "ok", while "\n" becomes "(none)".
std::string SanitizeReportValue(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out.empty() ? "(none)" : out;
}

// Turns a FILETIME count (100-ns ticks since 1601) into "YYYY-MM-DDTHH:MM:SSZ" in UTC; the integer
// division drops sub-second ticks.
std::string FormatIsoUtc(uint64_t file_time) {
    constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
    const int64_t seconds = static_cast<int64_t>(file_time / 10000000) - kSecondsFrom1601To1970;
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder; stepping
    // one day back makes it positive, e.g. seconds -1 gives days -1 and rest 86399, which is
    // 23:59:59 on the day before.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian, eras of 400 years).
    const int64_t z = days + 719468;
    // For 1970-01-01, days 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, so day
    // 1, month 1 and year 369 + 1600 + 1 = 1970; years are counted from March, which is why
    // January and February add one.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const unsigned year = static_cast<unsigned>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", year, month, day,
                  static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                  static_cast<unsigned>(rest % 60));
    return text;
}

// Names the bridge's numeric state; any value outside 0 to 4 reads "unknown".
const char* HostStateName(int usb_bridge_state) {
    switch (usb_bridge_state) {
    case 0:
        return "searching (no USB device)";
    case 1:
        return "connecting";
    case 2:
        return "streaming";
    case 3:
        return "reconnecting";
    case 4:
        return "waiting for the display driver";
    default:
        return "unknown";
    }
}

// Returns the last n complete lines with carriage returns removed and one closing line feed. It
// counts line feeds back from the end; for "a\nb\nc\n" and n 2, the second feed found sits before
// "b", giving "b\nc\n". With fewer than n lines the whole text is kept. Empty text, n 0, or a
// mid-file window with no complete line give an empty string.
std::string LastLines(std::string_view text, size_t n, bool started_mid_file) {
    if (text.empty() || n == 0) return {};
    const std::optional<std::string_view> whole = SkipPartialLine(text, started_mid_file);
    if (!whole || whole->empty()) return {};
    std::string_view body = *whole;
    std::string_view scan = body;
    // A final line feed would otherwise count as an empty last line.
    if (scan.back() == '\n') scan.remove_suffix(1);
    size_t begin = 0;
    size_t feeds = 0;
    for (size_t i = scan.size(); i > 0; --i) {
        if (scan[i - 1] == '\n' && ++feeds == n) {
            begin = i;
            break;
        }
    }
    std::string out = WithoutCarriageReturns(scan.substr(begin));
    out += '\n';
    return out;
}

bool IsNotableLine(std::string_view line) {
    const std::string lowered = Lowered(line);
    for (std::string_view keyword : kNotableKeywords) {
        if (lowered.find(keyword) != std::string::npos) return true;
    }
    return false;
}

// Keeps only lines holding a keyword and drops carriage returns and empty lines. Runs of the same
// kept line fold into one entry with a "  (xN)" count, and the last n entries are returned. For
// example, three "error A" lines followed by "warn B" give "error A  (x3)\nwarn B\n", or only
// "warn B\n" with n 1. Runs are counted among kept lines, so a non-notable line between two equal
// ones does not split them.
std::string FilterNotableLines(std::string_view text, size_t n, bool started_mid_file) {
    if (n == 0) return {};
    const std::optional<std::string_view> whole = SkipPartialLine(text, started_mid_file);
    if (!whole) return {};
    std::vector<std::pair<std::string_view, uint64_t>> kept;
    std::string_view rest = *whole;
    while (!rest.empty()) {
        const size_t feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || !IsNotableLine(line)) continue;
        if (!kept.empty() && kept.back().first == line) {
            ++kept.back().second;
        } else {
            kept.emplace_back(line, 1);
        }
    }
    // n counts folded entries, not raw lines.
    const size_t first = kept.size() > n ? kept.size() - n : 0;
    std::string out;
    for (size_t i = first; i < kept.size(); ++i) {
        out += kept[i].first;
        if (kept[i].second > 1) out += "  (x" + Number(kept[i].second) + ")";
        out += '\n';
    }
    return out;
}

// Replaces whatever follows each "#k=" up to a space, tab, line break, double quote or the end of
// text with "(hidden)"; for example "x#k=abc def" becomes "x#k=(hidden) def".
std::string HideLogSecrets(std::string_view text) {
    constexpr std::string_view kKeyMark = "#k=";
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t mark = text.find(kKeyMark, pos);
        if (mark == std::string_view::npos) {
            out += text.substr(pos);
            break;
        }
        out += text.substr(pos, mark - pos);
        out += "#k=(hidden)";
        size_t end = mark + kKeyMark.size();
        while (end < text.size() && text[end] != ' ' && text[end] != '\n' && text[end] != '\r' &&
               text[end] != '\t' && text[end] != '"') {
            ++end;
        }
        pos = end;
    }
    return out;
}

// A note on the tail wins, and the text is then not used. Otherwise the lines are selected first
// and secrets hidden afterwards, so line_limit counts lines before masking; when nothing is
// selected, empty_note explains the empty section.
SupportLogEntry MakeLogEntry(std::string name, const LogTail& tail, LogSelection selection,
                             uint64_t line_limit, std::string_view empty_note) {
    SupportLogEntry entry;
    entry.name = std::move(name);
    entry.line_limit = line_limit;
    if (!tail.note.empty()) {
        entry.note = tail.note;
        return entry;
    }
    const std::string selected =
        selection == LogSelection::LastLines
            ? LastLines(tail.text, static_cast<size_t>(line_limit), tail.started_mid_file)
            : FilterNotableLines(tail.text, static_cast<size_t>(line_limit), tail.started_mid_file);
    entry.text = HideLogSecrets(selected);
    if (entry.text.empty()) entry.note = std::string(empty_note);
    return entry;
}

// Uses display_version, or release_id when that is empty, and builds "Windows
// major.minor.build.revision (display, product, architecture)", leaving out empty parts.
std::string ComposeWindowsVersion(const WindowsVersionValues& values) {
    const std::string& display =
        values.display_version.empty() ? values.release_id : values.display_version;
    std::string product = values.product;
    // A product name that reads "Windows 10" on build 22000 or later gets those two digits
    // replaced; for example "Windows 10 Pro" becomes "Windows 11 Pro".
    if (values.build >= 22000 && StartsWith(product, "Windows 10")) product.replace(8, 2, "11");
    char numbers[80];
    std::snprintf(
        numbers, sizeof numbers, "Windows %lu.%lu.%lu.%lu",
        static_cast<unsigned long>(values.major), static_cast<unsigned long>(values.minor),
        static_cast<unsigned long>(values.build), static_cast<unsigned long>(values.revision));
    std::string out = numbers;
    out += " (";
    if (!display.empty()) out += display + ", ";
    if (!product.empty()) out += product + ", ";
    out += values.architecture + ")";
    return out;
}

// A native machine value, when given, decides the name, and unlisted values read "unknown";
// otherwise processor_architecture decides, and anything other than its two listed values reads
// "x86".
std::string ArchitectureName(std::optional<uint16_t> native_machine,
                             uint16_t processor_architecture) {
    if (native_machine) {
        switch (*native_machine) {
        case 0x014C:
            return "x86";
        case 0x8664:
            return "x64";
        case 0xAA64:
            return "arm64";
        default:
            return "unknown";
        }
    }
    switch (processor_architecture) {
    case 9:
        return "x64";
    case 12:
        return "arm64";
    default:
        return "x86";
    }
}

// The problem flag is tested before the started flag, so a device carrying both reports its
// problem code; a device with neither flag shows its raw status in hex.
std::string DevNodeStatusText(bool found, uint32_t status, uint32_t problem) {
    constexpr uint32_t kHasProblem = 0x00000400; // DN_HAS_PROBLEM
    constexpr uint32_t kStarted = 0x00000008;    // DN_STARTED
    if (!found) return "not present";
    char text[48];
    if (status & kHasProblem) {
        std::snprintf(text, sizeof text, "problem code %lu", static_cast<unsigned long>(problem));
    } else if (status & kStarted) {
        return "started";
    } else {
        std::snprintf(text, sizeof text, "not started (status 0x%08lx)",
                      static_cast<unsigned long>(status));
    }
    return text;
}

// Case-insensitive substring match for the product name on the name or hardware id, or for a fixed
// name on the provider string.
bool IsProductDevice(const DeviceValues& device) {
    return Lowered(device.name).find("quillspring") != std::string::npos ||
           Lowered(device.hardware_id).find("quillspring") != std::string::npos ||
           Lowered(device.provider).find("mossgrove") != std::string::npos;
}

// With filter set, only product devices are listed. Keys are numbered from 1 over the listed
// devices only. Each value holds name and status, plus driver version, provider and hardware id
// when present; the provider appears only alongside a driver version. With nothing listed, a
// single "devices" pair says so.
void AddDevicePairs(SupportSection& section, std::span<const DeviceValues> devices, bool filter) {
    size_t number = 0;
    for (const DeviceValues& device : devices) {
        if (filter && !IsProductDevice(device)) continue;
        std::string value = device.name + " | " + device.status;
        if (!device.driver_version.empty()) {
            value += " | driver " + device.driver_version;
            if (!device.provider.empty()) value += " (" + device.provider + ")";
        }
        if (!device.hardware_id.empty()) value += " | " + device.hardware_id;
        section.Add("device " + Number(++number), std::move(value));
    }
    if (number == 0) section.Add("devices", filter ? "none found (driver not installed?)" : "none");
}

// Checks in order: access to the service manager, then whether the service opened (error 1060
// reads "not installed"), then the current state and start type codes. Unlisted codes are shown as
// numbers, and the start type is appended only when it is known.
std::string ServiceStateText(const ServiceStateValues& values) {
    if (!values.manager_opened) return "unknown (no access to the service manager)";
    if (!values.service_opened) {
        if (values.open_error == 1060) return "not installed";
        return "unknown (error " + Number(values.open_error) + ")";
    }
    std::string out;
    if (!values.current_state) {
        out = "unknown";
    } else {
        switch (*values.current_state) {
        case 1:
            // The exit code is shown only for the stopped state.
            out = "stopped (exit " + Number(values.exit_code) + ")";
            break;
        case 2:
            out = "starting";
            break;
        case 3:
            out = "stopping";
            break;
        case 4:
            out = "running";
            break;
        default:
            out = "state " + Number(*values.current_state);
        }
    }
    if (values.start_type) {
        switch (*values.start_type) {
        case 2:
            out += ", automatic";
            break;
        case 3:
            out += ", manual";
            break;
        case 4:
            out += ", DISABLED";
            break;
        default:
            out += ", start type " + Number(*values.start_type);
        }
    }
    return out;
}

// True only when the second log was written strictly later; on a tie, both zero included, the
// first wins.
bool PreferSecondLog(uint64_t first_write_time, uint64_t second_write_time) {
    return first_write_time < second_write_time;
}

namespace {

// Builds the "app" section in a fixed key order. "log last written" appears only when log_written
// is set: its first value is formatted as a UTC time and its second is divided by 1024 with
// truncation, so 1536 gives "1 KB".
SupportSection AppSection(const SupportReportInput& in) {
    SupportSection app{"app", {}};
    app.Add("version", in.file_version);
    app.Add("executable", in.executable);
    app.Add("installed copy", YesNo(in.installed_copy));
    app.Add("tray mode", YesNo(in.tray_mode));
    // The language line shows the tag, then "(follows Windows)" when no language is set, or
    // otherwise the picked setting.
    app.Add("ui language", in.ui_language_tag + (in.language_setting.empty()
                                                     ? " (follows Windows)"
                                                     : " (picked: " + in.language_setting + ")"));
    app.Add("start at sign-in", YesNo(in.start_at_sign_in));
    app.Add("log file", in.log_file);
    app.Add("report made", FormatIsoUtc(in.now));
    if (in.log_written) {
        app.Add("log last written", FormatIsoUtc(in.log_written->first) + ", " +
                                        Number(in.log_written->second / 1024) + " KB");
    }
    app.Add("process uptime", Number(in.process_uptime_min) + " min");
    return app;
}

std::string SessionName(const SupportSessionValues& session) {
    return session.name.empty() ? "(unnamed)" : session.name;
}

std::string VersionOrLevelZero(const std::string& text) {
    return text.empty() ? "not reported (level 0)" : text;
}

// Builds the "host state" section. Fields with no value get a fixed fallback text such as "none",
// "n/a" or "no session", so each key appears in every report.
SupportSection HostStateSection(const SupportReportInput& in) {
    SupportSection host{"host state", {}};
    host.Add("usb bridge", HostStateName(in.usb_bridge_state));
    host.Add("usb device", in.usb_device.empty() ? "none" : in.usb_device);
    host.Add("usb session open", YesNo(in.usb_session_open));
    host.Add("bytes sent (usb)", Number(in.bytes_sent));
    host.Add("encoder (last stream)",
             in.last_stream_encoder.empty() ? "no stream since start" : in.last_stream_encoder);
    host.Add("cpu encoder cause", in.cpu_encoder_cause.empty() ? "n/a" : in.cpu_encoder_cause);
    host.Add("wifi enabled", YesNo(in.wifi_enabled));
    host.Add("wifi listening",
             in.wifi_listening_port != 0 ? "yes, port " + Number(in.wifi_listening_port) : "no");
    // Negative session counts are clipped to 0 before the unsigned conversion, so they never print
    // as huge numbers.
    std::string sessions =
        Number(static_cast<uint64_t>(in.wifi_sessions < 0 ? 0 : in.wifi_sessions));
    if (!in.sessions.empty()) {
        sessions += " (";
        for (size_t i = 0; i < in.sessions.size(); ++i) {
            if (i > 0) sessions += ", ";
            sessions += SessionName(in.sessions[i]);
        }
        sessions += ")";
    }
    host.Add("wifi sessions", sessions);
    host.Add("wifi sessions holding (driver down)",
             Number(static_cast<uint64_t>(in.held_sessions < 0 ? 0 : in.held_sessions)));
    host.Add("iphone over usb", !in.usbmux_on           ? "off"
                                : in.usbmux_unreachable ? "on, Apple Devices app missing"
                                                        : "on");
    host.Add("pairing", !in.identity_loaded      ? "off"
                        : in.encryption_required ? "on, required"
                                                 : "on");
    // Without a loaded identity the paired count shows as 0, whatever paired_devices holds.
    host.Add("paired devices", in.identity_loaded ? Number(in.paired_devices) : "0");
    host.Add("public networks (firewall blocks wifi)",
             in.public_networks ? Number(*in.public_networks) : "unknown");
    host.Add("advisory flags", Number(in.advisory_flags));
    // No wintab slot means "no service"; otherwise the slot shows its first text, with the second
    // in parentheses when that is not empty.
    if (!in.wintab_slot) {
        host.Add("wintab slot", "no service");
    } else {
        host.Add("wintab slot",
                 in.wintab_slot->first + (in.wintab_slot->second.empty()
                                              ? std::string()
                                              : " (" + in.wintab_slot->second + ")"));
    }
    // A peer whose version text is empty shows as "not reported (level 0)".
    host.Add("usb device version",
             in.usb_session_open ? VersionOrLevelZero(in.usb_version) : "no session");
    std::string versions;
    for (const SupportSessionValues& session : in.sessions) {
        if (!versions.empty()) versions += ", ";
        versions += SessionName(session) + ": " + VersionOrLevelZero(session.peer_version);
    }
    host.Add("wifi device versions", versions.empty() ? "no session" : versions);
    return host;
}

SupportSection SettingsSection(const SupportReportInput& in) {
    SupportSection settings{"settings", {}};
    settings.Add("file", in.settings_file);
    settings.Add("file unreadable at start", YesNo(in.settings_unreadable));
    settings.Add("restart pending", YesNo(in.restart_pending));
    settings.Add("current", in.settings_json);
    return settings;
}

} // namespace

// Sections go in a fixed order: app, the caller's system sections, host state, then settings;
// FormatSupportReport places the logs after all sections.
std::string ComposeSupportReport(const SupportReportInput& input) {
    std::vector<SupportSection> sections;
    sections.push_back(AppSection(input));
    sections.insert(sections.end(), input.system_sections.begin(), input.system_sections.end());
    sections.push_back(HostStateSection(input));
    sections.push_back(SettingsSection(input));
    const std::string app_block =
        FormatAppBlock(kSupportProductName, input.version, input.build_number, input.windows_text,
                       input.adapter_text);
    return FormatSupportReport(kSupportProductName, app_block, sections, input.logs);
}

} // namespace quillspring
