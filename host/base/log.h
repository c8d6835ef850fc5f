// The host's log: single printf-style lines on standard output, each with its bracketed component
// prefix ("[bridge] ", "[pair] " ...) and its newline written by the caller. In tray mode standard
// output is redirected to the log file, so every line of the host goes through here. Safe from any
// thread; each line is written and flushed whole.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

#include "common/printf_format.h"

namespace quillspring {

void HostLog(const char* format, ...) QS_PRINTF_FORMAT(1, 2);
void HostLogV(const char* format, va_list args);

// Logs "<prefix> <what> failed err=<code>\n" and returns false, for
// `if (!ok) return LogWin32Failure("[pair]", "CreateFileW", GetLastError());`.
bool LogWin32Failure(const char* prefix, const char* what, unsigned long err);
// Logs "<prefix> <what> failed hr=0x%08lx\n" and returns hr.
long LogHrFailure(const char* prefix, const char* what, long hr);

// While one of these lives, log lines also reach it, so a test can read what the host logged.
// Captures nest; the newest receives the lines.
class ScopedLogCapture {
public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::string Text() const;
    bool Contains(std::string_view needle) const;

private:
    friend void HostLogV(const char* format, va_list args);
    ScopedLogCapture* previous_ = nullptr;
    std::string collected_;
};

} // namespace quillspring
