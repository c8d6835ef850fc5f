// The service's log: one shared, time-stamped, append-only UTF-8 file, service.log in the
// product's ProgramData folder, written by the service, its console run and every command-line
// action, and read by the host's support report. Lines are "[hh:mm:ss.mmm] message\r\n".
//
// Formats are narrow printf formats whose arguments are UTF-8; wide text goes through Utf8().
// Safe from any thread. Under Wine appends to one file are not atomic even between threads, so
// lines of this process are written under one mutex; other processes may still splice lines there.
// Nothing here reports an error or ends the program: a line that cannot be written is lost and
// the next one tries again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/printf_format.h"

namespace quillspring::keeper {

struct LogClockTime {
    unsigned hour = 0, minute = 0, second = 0, millisecond = 0;
};

// A message longer than this many UTF-16 units is cut to it, on a character boundary.
inline constexpr size_t kMaxLogMessageUnits = 1023;

// --- Pure rules ---

// The longest prefix of `utf8` that is at most `max_units` UTF-16 units long; a surrogate pair is
// never split. Invalid bytes count as one unit each.
std::string CutToUtf16Units(std::string_view utf8, size_t max_units);
// "[hh:mm:ss.mmm] " + the message cut to kMaxLogMessageUnits + "\r\n".
std::string BuildLogLine(const LogClockTime& time, std::string_view message);
// Text read from outside (a DLL's version resource, a device name) made fit for a log line, the
// registry and a balloon: control characters become blanks, and it is cut to `max_chars`
// characters on a character boundary.
std::string SanitizeOutsideText(std::string_view utf8, size_t max_chars = 255);
// Wide text (UTF-16 on Windows, UTF-32 natively) as UTF-8; unpaired surrogates become U+FFFD.
std::string Utf8(std::wstring_view text);
std::wstring Widen(std::string_view utf8);

// --- The log ---

void LogLine(const char* format, ...) QS_PRINTF_FORMAT(1, 2);
// printf-style output on standard output as UTF-8 bytes, without time stamp or file.
void ConsolePrint(const char* format, ...) QS_PRINTF_FORMAT(1, 2);
// Logs "<what> failed: <error>" and returns the error, or 1 when it is 0. The caller reads the
// thread's last error before calling, since writing the log changes it.
uint32_t ReportApiFailure(const char* what, uint32_t error);

// Set before a command-line action runs; the echo copies every log line to standard output.
void SetConsoleEcho(bool on);
bool ConsoleEcho();

// Windows: the ProgramData folder's QuillSpring\service.log, creating the folder with its own
// access list; natively nothing. Empty path: lines are only echoed.
void InitLogPath();
// Sets the file path directly (InitLogPath, tests); empty turns the file off.
void SetLogPath(const std::wstring& path);
std::wstring LogPath();

// While one of these lives, log lines also reach it, so a test can read what was logged.
class ScopedServiceLogCapture {
public:
    ScopedServiceLogCapture();
    ~ScopedServiceLogCapture();
    ScopedServiceLogCapture(const ScopedServiceLogCapture&) = delete;
    ScopedServiceLogCapture& operator=(const ScopedServiceLogCapture&) = delete;

    std::string Text() const; // the messages, one per line, without time stamps
    bool Contains(std::string_view needle) const;

private:
    friend void DeliverToCapture(std::string_view message);
    ScopedServiceLogCapture* previous_ = nullptr;
    std::string collected_;
};

// --- Per platform (service_log_win.cpp, service_log_native.cpp) ---

LogClockTime LocalClockNow();
// Appends one finished line to the file at `path`; called under the log mutex.
void AppendLineToFile(const std::wstring& path, const std::string& line);
void WriteConsoleUtf8(std::string_view text);

} // namespace quillspring::keeper
