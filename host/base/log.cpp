/*
 * Sends every log line through HostLogV, which formats the line and then, under one process-wide
 * mutex, writes and flushes it to stdout and appends it to the newest capture. Because the mutex
 * is held for the whole line, lines from different threads never interleave. The captures form a
 * stack linked through previous_, with CurrentCapture as its head. The constructor pushes a
 * capture and the destructor unlinks it, both under the same mutex.
 */
#include "host/base/log.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "common/text_kit.h"

namespace quillspring {
namespace {

std::mutex& LogMutex() {
    // A function-local static is built on its first call, so the order of static initialization
    // across files does not matter.
    static std::mutex m;
    return m;
}

ScopedLogCapture*& CurrentCapture() {
    static ScopedLogCapture* current = nullptr;
    return current;
}

} // namespace

void HostLogV(const char* format, va_list args) {
    const std::string line = FormatText(format, args);
    // A line that formats to empty writes nothing.
    if (line.empty()) return;
    std::lock_guard<std::mutex> lock(LogMutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    // Only the newest capture receives the line, not the ones beneath it.
    if (ScopedLogCapture* capture = CurrentCapture()) capture->collected_ += line;
}

void HostLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    HostLogV(format, args);
    va_end(args);
}

bool LogWin32Failure(const char* prefix, const char* what, unsigned long err) {
    HostLog("%s %s failed err=%lu\n", prefix, what, err);
    return false;
}

long LogHrFailure(const char* prefix, const char* what, long hr) {
    HostLog("%s %s failed hr=0x%08lx\n", prefix, what, static_cast<unsigned long>(hr));
    return hr;
}

ScopedLogCapture::ScopedLogCapture() {
    std::lock_guard<std::mutex> lock(LogMutex());
    previous_ = CurrentCapture();
    CurrentCapture() = this;
}

ScopedLogCapture::~ScopedLogCapture() {
    std::lock_guard<std::mutex> lock(LogMutex());
    // Captures end in reverse order of their start; one that ends out of order unlinks itself.
    ScopedLogCapture** link = &CurrentCapture();
    while (*link && *link != this) link = &(*link)->previous_;
    if (*link) *link = previous_;
}

std::string ScopedLogCapture::Text() const {
    // Locks because HostLogV may be appending from another thread.
    std::lock_guard<std::mutex> lock(LogMutex());
    return collected_;
}

bool ScopedLogCapture::Contains(std::string_view needle) const {
    return Text().find(needle) != std::string::npos;
}

} // namespace quillspring
