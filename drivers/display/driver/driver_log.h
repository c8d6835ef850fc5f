// The display driver's log: one printf-style line per event on the debugger output
// (OutputDebugStringA; natively, standard error). Callers write whole lines with their own prefix
// ("[quillspring] " or "[quillspring][diag] ") and newline. Safe from any thread.
//
// While a ScopedDriverLogSink lives, every line also reaches its callback (the runner copies the
// lines to its standard output this way); ScopedDriverLogCapture collects them for tests. Sinks are
// called under the log's own lock, so a sink must not log.
#pragma once

#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/printf_format.h"

namespace quillspring {

void DriverLog(const char* format, ...) QS_PRINTF_FORMAT(1, 2);
void DriverLogV(const char* format, va_list args);

// Writes one finished line to the debugger output; one definition per build.
void WriteDriverDebugOutput(const std::string& line);

class ScopedDriverLogSink {
public:
    explicit ScopedDriverLogSink(std::function<void(std::string_view line)> sink);
    ~ScopedDriverLogSink();
    ScopedDriverLogSink(const ScopedDriverLogSink&) = delete;
    ScopedDriverLogSink& operator=(const ScopedDriverLogSink&) = delete;

private:
    friend void DriverLogV(const char* format, va_list args);
    std::function<void(std::string_view)> sink_;
};

class ScopedDriverLogCapture {
public:
    ScopedDriverLogCapture();

    std::string Text() const;
    bool Contains(std::string_view needle) const;
    size_t Count(std::string_view needle) const;

private:
    mutable std::mutex mutex_;
    std::string collected_;
    ScopedDriverLogSink sink_; // last: it stops feeding collected_ before the rest goes
};

} // namespace quillspring
