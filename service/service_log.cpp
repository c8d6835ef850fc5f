/*
 * Keeps the process's log state behind one mutex (the file path and the innermost test capture)
 * plus an atomic echo flag, and turns printf-style messages into stamped lines. LogLine formats
 * and stamps outside the lock, then under it echoes to the console, appends to the file through
 * the per-platform AppendLineToFile, and hands the cut, unstamped message to the current capture.
 * The UTF-8 helpers share SequenceAt, which sizes one sequence and falls back to one byte of one
 * unit on anything malformed, so cutting, sanitizing and widening agree on character boundaries.
 */
#include "service/service_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "common/text_kit.h"

namespace quillspring::keeper {
namespace {

// Function-local statics are built on first use, so logging works even when called during another
// file's static initialization.
std::mutex& LogMutex() {
    static std::mutex m;
    return m;
}

// Guarded by LogMutex.
std::wstring& PathSlot() {
    static std::wstring path;
    return path;
}

// Top of a stack of live captures linked through previous_; only this one receives messages.
// Guarded by LogMutex.
ScopedServiceLogCapture*& CurrentCapture() {
    static ScopedServiceLogCapture* current = nullptr;
    return current;
}

// Atomic so SetConsoleEcho can change it without taking the log mutex.
std::atomic<bool> g_console_echo{false};

// Length of the UTF-8 sequence that starts with `lead`, and the UTF-16 units it stands for; an
// invalid lead byte is one byte of one unit.
struct SequenceSize {
    size_t bytes;
    size_t units;
};

// Requires i < s.size(). Leads 0xF8 and above and bytes 0x80..0xBF count as one byte; so does a
// sequence cut short by the end of `s` or holding a byte outside 10xxxxxx. Example: E6 BC A2 gives
// {3, 1}, F0 9F 98 80 gives {4, 2}.
SequenceSize SequenceAt(std::string_view s, size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t bytes = 1, units = 1;
    if (lead >= 0xF0 && lead < 0xF8) {
        bytes = 4;
        units = 2;
    } else if (lead >= 0xE0) {
        bytes = lead < 0xF0 ? 3 : 1;
    } else if (lead >= 0xC0) {
        bytes = 2;
    }
    if (i + bytes > s.size()) return {1, 1};
    for (size_t k = 1; k < bytes; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return {1, 1};
    }
    return {bytes, units};
}

// Writes `cp` in one to four bytes chosen by its range; its caller, Utf8, passes at most 0x10FFFF
// with surrogates already replaced.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

void DeliverToCapture(std::string_view message);

// Runs with LogMutex held by LogLine; appends the message and a newline to the innermost capture
// only, and does nothing when none lives.
void DeliverToCapture(std::string_view message) {
    if (ScopedServiceLogCapture* capture = CurrentCapture()) {
        capture->collected_.append(message);
        capture->collected_ += '\n';
    }
}

// Stops before the first sequence that would pass `max_units`. Example with 1023: 1022 'a' then a
// four-byte pair reaches 1022 + 2 = 1024, so the pair is dropped and 1022 bytes are kept.
std::string CutToUtf16Units(std::string_view utf8, size_t max_units) {
    size_t i = 0, units = 0;
    while (i < utf8.size()) {
        const SequenceSize seq = SequenceAt(utf8, i);
        if (units + seq.units > max_units) break;
        units += seq.units;
        i += seq.bytes;
    }
    return std::string(utf8.substr(0, i));
}

std::string BuildLogLine(const LogClockTime& t, std::string_view message) {
    char stamp[32];
    // The moduli hold each field to two or three digits, so the stamp is always 15 characters and
    // fits `stamp`.
    std::snprintf(stamp, sizeof stamp, "[%02u:%02u:%02u.%03u] ", t.hour % 100, t.minute % 100,
                  t.second % 100, t.millisecond % 1000);
    std::string line = stamp;
    line += CutToUtf16Units(message, kMaxLogMessageUnits);
    line += "\r\n";
    return line;
}

// `max_chars` counts sequences, not bytes, with one per invalid byte: three three-byte kanji with
// a cap of 2 keep six bytes. Each sequence yields exactly one output character, so the cap also
// bounds the output.
std::string SanitizeOutsideText(std::string_view utf8, size_t max_chars) {
    std::string out;
    size_t i = 0, chars = 0;
    while (i < utf8.size() && chars < max_chars) {
        const SequenceSize seq = SequenceAt(utf8, i);
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // C0 controls and DEL become blanks, so an embedded CR or LF cannot start a forged log
        // line.
        if (seq.bytes == 1 && (lead < 0x20 || lead == 0x7F)) {
            out += ' ';
        } else if (seq.bytes == 1 && lead >= 0x80) {
            out += "\xEF\xBF\xBD"; // a stray byte: U+FFFD
        } else if (seq.bytes == 2 && lead == 0xC2 &&
                   static_cast<unsigned char>(utf8[i + 1]) < 0xA0) {
            out += ' '; // C1 controls
        } else if (seq.bytes == 3 && lead == 0xE2 && utf8[i + 1] == '\x80' &&
                   (utf8[i + 2] == '\xA8' || utf8[i + 2] == '\xA9')) {
            out += ' '; // line and paragraph separators
        } else {
            out.append(utf8.substr(i, seq.bytes));
        }
        i += seq.bytes;
        ++chars;
    }
    return out;
}

std::string Utf8(std::wstring_view text) {
    std::string out;
    // Each wide unit yields at least one byte, so the wide length is a lower bound.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = static_cast<uint32_t>(text[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            // Only where wchar_t is UTF-16: a high surrogate followed by a low one becomes one
            // code point, e.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size()) {
                const uint32_t low = static_cast<uint16_t>(text[i + 1]);
                if (low >= 0xDC00 && low < 0xE000) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        // Left-over surrogates, and with 32-bit wchar_t any value past 0x10FFFF, become U+FFFD.
        if ((cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) cp = 0xFFFD;
        AppendUtf8(out, cp);
    }
    return out;
}

std::wstring Widen(std::string_view utf8) {
    std::wstring out;
    size_t i = 0;
    while (i < utf8.size()) {
        const SequenceSize seq = SequenceAt(utf8, i);
        const auto lead = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = 0xFFFD;
        if (seq.bytes == 1) {
            cp = lead < 0x80 ? lead : 0xFFFD;
        } else {
            // Keeps the lead byte's payload bits by sequence length, then shifts in six bits per
            // continuation byte.
            cp = lead & (seq.bytes == 2 ? 0x1F : seq.bytes == 3 ? 0x0F : 0x07);
            for (size_t k = 1; k < seq.bytes; ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
            }
        }
        if constexpr (sizeof(wchar_t) == 2) {
            // 0x1F600 splits via 0xF600: high 0xD800 + 0x3D, low 0xDC00 + 0x200.
            if (cp >= 0x10000) {
                out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
                out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                out += static_cast<wchar_t>(cp);
            }
        } else {
            out += static_cast<wchar_t>(cp);
        }
        i += seq.bytes;
    }
    return out;
}

// The formatting and the clock read happen before the lock, so the mutex covers only output. The
// capture gets the message without stamp or CRLF, cut by the same rule as the line.
void LogLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = FormatText(format, args);
    va_end(args);
    const std::string line = BuildLogLine(LocalClockNow(), message);
    std::lock_guard<std::mutex> lock(LogMutex());
    if (g_console_echo.load()) WriteConsoleUtf8(line);
    if (!PathSlot().empty()) AppendLineToFile(PathSlot(), line);
    DeliverToCapture(CutToUtf16Units(message, kMaxLogMessageUnits));
}

// Takes the log mutex so its text never interleaves with an echoed log line of this process.
void ConsolePrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatText(format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(LogMutex());
    WriteConsoleUtf8(text);
}

uint32_t ReportApiFailure(const char* what, uint32_t error) {
    LogLine("%s failed: %lu", what, static_cast<unsigned long>(error));
    // Zero is mapped to 1 so a caller can return the result as a failure code.
    return error != 0 ? error : 1;
}

void SetConsoleEcho(bool on) {
    g_console_echo.store(on);
}
bool ConsoleEcho() {
    return g_console_echo.load();
}

void SetLogPath(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(LogMutex());
    PathSlot() = path;
}

std::wstring LogPath() {
    std::lock_guard<std::mutex> lock(LogMutex());
    return PathSlot();
}

// Pushes this capture; the previous one is remembered and gets no messages until this one ends.
ScopedServiceLogCapture::ScopedServiceLogCapture() {
    std::lock_guard<std::mutex> lock(LogMutex());
    previous_ = CurrentCapture();
    CurrentCapture() = this;
}

ScopedServiceLogCapture::~ScopedServiceLogCapture() {
    std::lock_guard<std::mutex> lock(LogMutex());
    ScopedServiceLogCapture** link = &CurrentCapture();
    while (*link && *link != this) link = &(*link)->previous_;
    if (*link) *link = previous_;
}

// Returns a copy taken under the lock, since LogLine may append from another thread.
std::string ScopedServiceLogCapture::Text() const {
    std::lock_guard<std::mutex> lock(LogMutex());
    return collected_;
}

bool ScopedServiceLogCapture::Contains(std::string_view needle) const {
    return Text().find(needle) != std::string::npos;
}

} // namespace quillspring::keeper
