// BuildSupportReport: gathers the host's state and the PC's into one record and formats it;
// CopySupportReport and --support-report around it.
#include "host/support/support_report_win.h"

#include <winsock2.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <mutex>

#include "common/ui_strings.h"
#include "host/base/guarded.h"
#include "host/base/log.h"
#include "host/pairing/host_identity.h"
#include "host/pairing/paired_device_store.h"
#include "host/settings/host_settings.h"
#include "host/startup/host_state.h"
#include "host/stream/host_messages.h"
#include "host/transport/socket_sessions.h"
#include "host/transport/wifi_listener_win.h"
#include "host/tray/host_actions.h"
#include "host/tray/host_actions_win.h"
#include "host/tray/tray_window_win.h"
#include "host/usb/usb_state.h"
#include "host/usbmux/usbmux_status.h"

namespace quillspring {
namespace {

// Holds the sources the no-argument overloads use, replaced by InstallSupportReportSources. Until
// then it holds default-constructed sources, and FillHostValues turns their empty callbacks into
// zeros and unset values. The static is built on first use.
Guarded<SupportReportSources>& InstalledSources() {
    static Guarded<SupportReportSources> sources;
    return sources;
}

// Joins the two halves of a FILETIME into one count of 100 ns ticks, the scale FormatIsoUtc
// expects.
uint64_t NowFileTime() {
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// GetModuleFileNameW truncates into a buffer that is too small and returns the buffer's size. A
// length equal to the size therefore means truncation, and the buffer doubles from MAX_PATH to 520
// and on; a length of 0 means failure and gives an empty path.
std::wstring ProgramPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// Whether the program runs from under %ProgramFiles% (taken only when 1 to 259 characters).
bool IsInstalledCopy(const std::wstring& program) {
    wchar_t folder[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"ProgramFiles", folder, MAX_PATH);
    // A program path shorter than the folder cannot lie under it; only the folder's length of the
    // path is compared, ignoring case.
    if (length == 0 || length >= MAX_PATH || program.size() < length) return false;
    return CompareStringOrdinal(program.c_str(), static_cast<int>(length), folder,
                                static_cast<int>(length), TRUE) == CSTR_EQUAL;
}

void FillAppValues(SupportReportInput& in) {
    // Reads the live settings rather than those loaded at start, so the report shows what the
    // running host uses now.
    const HostSettings live = HostState().live_settings.Snapshot();
    const std::wstring program = ProgramPath();
    in.executable = Utf16ToUtf8(program);
    in.installed_copy = IsInstalledCopy(program);
    in.tray_mode = live.tray;
    in.ui_language_tag = Utf16ToUtf8(LoadUiString(kStrLanguageTag));
    in.language_setting = live.language;
    in.start_at_sign_in = IsStartAtSignInSet();
    const std::filesystem::path log = HostState().log_file.Get();
    in.log_file = PathToUtf8(log);
    in.now = NowFileTime();
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    // The write time and size are set only when the log path is known and its attributes could be
    // read; otherwise the report leaves that line out.
    if (!log.empty() && GetFileAttributesExW(log.c_str(), GetFileExInfoStandard, &data)) {
        const uint64_t written =
            (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
            data.ftLastWriteTime.dwLowDateTime;
        const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        in.log_written = std::make_pair(written, size);
    }
    // Milliseconds since the process started, floored to whole minutes: 125,000 ms gives 2.
    in.process_uptime_min = (GetTickCount64() - ProcessStartTick()) / 60000;
}

// Each owner's lock is taken briefly and on its own; none is held while another is taken.
void FillHostValues(SupportReportInput& in, const SupportReportSources& sources) {
    UsbProcessState& usb = UsbState();
    in.usb_bridge_state = static_cast<int>(usb.bridge_state.load());
    const UsbClientInfo client = usb.client.Get();
    in.usb_device = client.name;
    in.usb_version = client.version;
    in.usb_session_open = usb.driver_slot.Serving();
    // Any source callback may be empty: bytes sent then default to 0, and an encoder of -1 leaves
    // the text empty, which the report shows as no stream since start.
    in.bytes_sent = sources.bytes_sent ? sources.bytes_sent() : 0;
    const int encoder = sources.last_stream_encoder ? sources.last_stream_encoder() : -1;
    if (encoder >= 0) in.last_stream_encoder = EncoderKindName(static_cast<uint8_t>(encoder));
    in.cpu_encoder_cause = CpuEncoderCauseName(CurrentCpuEncoderCause());
    const HostSettings live = HostState().live_settings.Snapshot();
    in.wifi_enabled = live.wifi;
    // The port the listener really took, which a settings edit does not move before a restart.
    in.wifi_listening_port = WifiListenerUp.load() ? WifiListeningPort() : 0;
    in.wifi_sessions = ActiveSocketSessions.load();
    in.held_sessions = HeldSocketSessions.load();
    for (const SocketSessionView& view : SocketSessions().Snapshot()) {
        in.sessions.push_back({view.client_name, view.peer_version});
    }
    in.usbmux_on = HostState().usbmux_tier_on.load();
    in.usbmux_unreachable = UsbmuxServiceUnreachable.load();
    // With no identity loaded, identity_loaded stays false and paired_devices stays 0.
    if (const HostIdentity* identity = CurrentHostIdentity()) {
        in.identity_loaded = true;
        in.paired_devices = identity->store().Snapshot().size();
    }
    in.encryption_required = HostState().encryption_required.load();
    // Without its callback, public_networks stays unset, so the report reads "unknown" rather than
    // 0.
    if (sources.public_networks) in.public_networks = sources.public_networks().size();
    in.advisory_flags = sources.advisory_flags ? sources.advisory_flags() : 0;
    if (const std::optional<WintabSlotStatus> slot = ReadWintabSlotStatus()) {
        in.wintab_slot = std::make_pair(slot->status, slot->vendor);
    }
}

void FillSettingsValues(SupportReportInput& in) {
    const HostSettings live = HostState().live_settings.Snapshot();
    in.settings_file = PathToUtf8(SettingsFilePath());
    in.settings_unreadable = HostState().settings_file_unreadable.load();
    // A restart is pending whenever the live settings differ from those loaded at start.
    in.restart_pending = !SettingsEqual(live, HostState().settings_as_loaded.Snapshot());
    in.settings_json = SerializeSettingsJson(live);
}

void FillLogs(SupportReportInput& in) {
    // The push order is the report's block order. The host log is read twice: a wide window for
    // notable lines and a narrower one for the last lines.
    const std::filesystem::path host_log = HostState().log_file.Get();
    in.logs.push_back(MakeLogEntry("host, notable lines", ReadLogTail(host_log, kNotableReadBytes),
                                   LogSelection::NotableLines, kNotableLineLimit,
                                   "no notable lines"));
    in.logs.push_back(MakeLogEntry("host", ReadLogTail(host_log, kHostReadBytes),
                                   LogSelection::LastLines, kHostLineLimit, "empty"));
    in.logs.push_back(MakeLogEntry("service", ReadLogTail(ServiceLogPath(), kServiceReadBytes),
                                   LogSelection::LastLines, kServiceLineLimit, "empty"));
}

} // namespace

void InstallSupportReportSources(SupportReportSources sources) {
    InstalledSources().Set(std::move(sources));
}

std::string BuildSupportReport(const SupportReportSources& sources) {
    // Gathers everything into one input and formats it once; the report's section order comes from
    // ComposeSupportReport, not from the order of these calls.
    SupportReportInput in;
    in.windows_text = DescribeWindowsVersion();
    in.adapter_text = PrimaryDisplayAdapterName();
    FillAppValues(in);
    in.system_sections = BuildSystemSections();
    FillHostValues(in, sources);
    FillSettingsValues(in);
    FillLogs(in);
    return ComposeSupportReport(in);
}

std::string BuildSupportReport() {
    return BuildSupportReport(InstalledSources().Get());
}

std::string BuildAppSummary() {
    // The app block alone, with build number 0, as the feedback mail takes it.
    return FormatAppBlock(kSupportProductName, QS_VERSION_TEXT, 0, DescribeWindowsVersion(),
                          PrimaryDisplayAdapterName());
}

// Passes the tray window's handle to the clipboard copy. The report's size and the outcome are
// logged whether or not the copy worked, and only the copied flag is returned.
bool CopySupportReport(const SupportReportSources& sources) {
    const std::string report = BuildSupportReport(sources);
    const ClipboardCopyResult result =
        CopyTextToClipboard(static_cast<HWND>(HostState().tray_window.load()), report);
    HostLog("[support] report (%zu bytes) %s\n", report.size(),
            ClipboardOutcomeText(result).c_str());
    return result.copied;
}

bool CopySupportReport() {
    return CopySupportReport(InstalledSources().Get());
}

void PrintSupportReport() {
    // FindNewestLogFile runs before the report is built, so its effects are in place when the log
    // path is read.
    FindNewestLogFile();
    const std::string report = BuildSupportReport();
    // Flushes what was buffered in the old mode before switching, and restores that mode
    // afterwards only when the switch returned it.
    std::fflush(stdout);
    // Text mode would write every LF as CR LF; the report's bytes go out as they are.
    const int previous = _setmode(_fileno(stdout), _O_BINARY);
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
    if (previous != -1) _setmode(_fileno(stdout), previous);
}

} // namespace quillspring
