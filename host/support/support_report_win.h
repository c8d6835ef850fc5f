// The support report on Windows: what the report reads from the system and the host, the
// clipboard copy (the settings page's "Copy support info" and the feedback mail) and
// --support-report. Built on the calling thread (the tray thread, or main for the one-shot); it
// reads shared state under each owner's lock, one at a time, and changes nothing.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/support/support_report.h"

namespace quillspring {

// What the report reads from parts of the host that this folder does not reach by itself. An
// empty member gives the report's fallback text.
struct SupportReportSources {
    std::function<int()> last_stream_encoder; // the kind of the driver's last Hello; -1: none
    std::function<uint64_t()> bytes_sent;     // every byte relayed to devices so far
    std::function<unsigned()> advisory_flags; // the driver's last advisory flags
    // The names of the networks set to Public (the network checks); empty: "unknown".
    std::function<std::vector<std::string>()> public_networks;
};

// Set once by main before the tray starts; the calls below without a sources argument read it.
void InstallSupportReportSources(SupportReportSources sources);

// --- The report ---
std::string BuildSupportReport();
std::string BuildSupportReport(const SupportReportSources& sources);
// The app block (also the feedback mail's).
std::string BuildAppSummary();
// Builds the report and copies it to the clipboard (owner: the tray window when there is one);
// logs "[support] report (N bytes) copied to the clipboard" or "NOT copied: <cause>".
bool CopySupportReport();
bool CopySupportReport(const SupportReportSources& sources);
// --support-report: picks the newer log file and writes the report's bytes unchanged to standard
// output (binary mode: no CR before each LF).
void PrintSupportReport();

// --- The clipboard ---
struct ClipboardCopyResult {
    bool copied = false;
    const char* failed_call = nullptr; // null when copied, or when the clipboard never opened
    unsigned long error = 0;
};
// OpenClipboard gets 5 tries 20 ms apart; the text goes as CF_UNICODETEXT.
ClipboardCopyResult CopyTextToClipboard(HWND owner, std::string_view text);
// "copied to the clipboard", "NOT copied: clipboard busy", "NOT copied: <call> failed err=N".
std::string ClipboardOutcomeText(const ClipboardCopyResult& result);

// --- System sources ---
std::string DescribeWindowsVersion();
std::string PrimaryDisplayAdapterName();
// "os", "gpu", "quillspring devices", "monitors", "service".
std::vector<SupportSection> BuildSystemSections();
// The present devices of the class (all classes when null), filtered to the product's own.
void DescribeProductDevices(const GUID* device_class, bool filter, SupportSection& section);
std::string DescribeServiceState();
enum class LocaleKind { UserLocale, UiLanguages };
std::string DescribeLocale(LocaleKind which);

// --- Logs ---
LogTail ReadLogTail(const std::filesystem::path& path, uint64_t byte_limit);
// FILETIME of the last write; 0 for an empty name or a file whose attributes cannot be read.
uint64_t FileLastWriteTime(const std::filesystem::path& path);
std::filesystem::path ServiceLogPath();
// For a report made outside tray mode: the newer of the log beside the program and the one in the
// settings folder becomes the host's log file.
void FindNewestLogFile();

} // namespace quillspring
