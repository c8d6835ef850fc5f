/*
 * Formats each log line once, then writes it under one process-wide mutex to the platform's
 * debugger output and to every live sink. The lock keeps lines from different threads from
 * interleaving and keeps sink registration and removal from racing a write. Sinks register
 * themselves by pointer for their lifetime. The capture keeps its own mutex for the text it
 * gathers.
 */
#include "drivers/display/driver/driver_log.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/text_kit.h"

namespace quillspring {
namespace {

std::mutex& LogMutex() {
    // Built on the first call, whichever thread logs or registers first.
    static std::mutex m;
    return m;
}

std::vector<ScopedDriverLogSink*>& Sinks() {
    static std::vector<ScopedDriverLogSink*> sinks;
    return sinks;
}

} // namespace

void DriverLogV(const char* format, va_list args) {
    const std::string line = FormatText(format, args);
    // An empty result is dropped before the lock is taken, so nothing reaches the output or the
    // sinks.
    if (line.empty()) return;
    std::lock_guard<std::mutex> lock(LogMutex());
    WriteDriverDebugOutput(line);
    // Sinks run with the lock held; a sink that logs would lock the same non-recursive mutex
    // again.
    for (ScopedDriverLogSink* sink : Sinks()) sink->sink_(line);
}

void DriverLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    DriverLogV(format, args);
    va_end(args);
}

ScopedDriverLogSink::ScopedDriverLogSink(std::function<void(std::string_view)> sink)
    : sink_(std::move(sink)) {
    std::lock_guard<std::mutex> lock(LogMutex());
    Sinks().push_back(this);
}

ScopedDriverLogSink::~ScopedDriverLogSink() {
    std::lock_guard<std::mutex> lock(LogMutex());
    auto& sinks = Sinks();
    // Removal happens under the lock, so no line reaches this sink once the destructor returns.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), this), sinks.end());
}

ScopedDriverLogCapture::ScopedDriverLogCapture()
    : sink_([this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mutex_);
          collected_ += line;
      }) {}

std::string ScopedDriverLogCapture::Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return collected_;
}

bool ScopedDriverLogCapture::Contains(std::string_view needle) const {
    return Text().find(needle) != std::string::npos;
}

size_t ScopedDriverLogCapture::Count(std::string_view needle) const {
    const std::string text = Text();
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

} // namespace quillspring
