/*
 * Formats host log lines, writes each one to stdout, and appends it to the innermost live
 * ScopedLogCapture. One process-wide mutex guards stdout writes and the chain of captures. Each
 * capture links to the one that was current when it started.
 */
#include "host/log.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace quillspring {
namespace {

std::mutex& LogMutex() {
    static std::mutex m;
    return m;
}

ScopedLogCapture*& CurrentCapture() {
    static ScopedLogCapture* current = nullptr;
    return current;
}

}  // namespace

void HostLogV(const char* format, va_list args) {
    va_list copy;
    // vsnprintf uses up a va_list, so the measuring pass works on a copy and keeps args for a
    // second pass on long lines.
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string line;
    // n counts the characters without the terminator, so a 600-character line fails n < 512 and is
    // formatted again into 601 bytes.
    if (static_cast<size_t>(n) < sizeof small) {
        line.assign(small, static_cast<size_t>(n));
    } else {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, args);
        line.assign(big.data(), static_cast<size_t>(n));
    }
    // Holding the lock over both the stdout write and the append keeps lines from different
    // threads apart and stops them racing a capture's start or end.
    std::lock_guard<std::mutex> lock(LogMutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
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
    // When this capture is not found in the chain, nothing is changed.
    if (*link) *link = previous_;
}

std::string ScopedLogCapture::Text() const {
    std::lock_guard<std::mutex> lock(LogMutex());
    return collected_;
}

bool ScopedLogCapture::Contains(std::string_view needle) const {
    return Text().find(needle) != std::string::npos;
}

}  // namespace quillspring
