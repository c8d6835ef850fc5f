// Small text helpers that the host and the display driver share, so that each rule has one home:
// the control-byte rule for outside text in log lines, cutting UTF-8 on a character boundary, hex
// digits, the JSON string escape and a cursor for the flat JSON documents the host reads, and a
// once-only flag for failures that repeat.
//
// Portable, no allocation beyond the strings returned, safe from any thread.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillspring {

// --- Outside text in log lines ---

// C0 controls and DEL: the bytes that could end a log line or steer a terminal.
constexpr bool IsControlByte(uint8_t c) {
    return c < 0x20 || c == 0x7F;
}
// Outside text (a device's serial, version or name) as it may stand in a log line: every control
// byte becomes '?', everything else stays as it is.
std::string LogSafeText(std::string_view text);

// --- UTF-8 ---

// Shortens text to at most max_bytes without splitting a UTF-8 sequence: a sequence that would be
// cut is left out whole. Text that is not UTF-8 at the cut is cut at max_bytes.
void CutAtUtf8Boundary(std::string& text, size_t max_bytes);

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing above
// U+10FFFF. Text from files that is not would reach the log and the console as raw bytes.
bool IsValidUtf8(std::string_view text);

// --- Hex ---

// The value of one hexadecimal digit (either case), or -1.
constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// Two lower-case digits per byte.
std::string ToLowerHex(std::span<const uint8_t> bytes);

// --- JSON ---

// A JSON string's contents, escaped byte by byte: \t, \n, \r, \" and \\, and \u00xx with
// lower-case digits for every other byte below 0x20. Other bytes, UTF-8 included, pass as they are.
std::string JsonEscape(std::string_view text);

// A cursor over a flat JSON document for the host's own readers, which add their dialect's rules
// on top. Offsets are byte offsets into the text.
class JsonCursor {
public:
    explicit JsonCursor(std::string_view text) : text_(text) {}

    size_t Offset() const { return pos_; }
    bool AtEnd() const { return pos_ >= text_.size(); }
    // The byte at the cursor, '\0' at the end.
    char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }

    void SkipByteOrderMark();
    void SkipSpace(); // space, tab, line feed, carriage return
    // Consumes c when it is the next byte (no white space skipped).
    bool Consume(char c);

    // What a \u escape with a non-hexadecimal digit does to its string.
    enum class BadHexEscape { Fail, Skip };
    // A quoted string at the cursor (no white space skipped) in the host's dialect: \n, \r, \t and
    // \uXXXX are understood, a \u value of 0x7F or below becoming that byte and one above it
    // dropped; any other escaped byte stands for itself. nullopt when the string is unterminated,
    // a \u has fewer than four characters left, or (with Fail) a \u digit is not hexadecimal.
    std::optional<std::string> QuotedString(BadHexEscape bad_hex = BadHexEscape::Fail);

    // Up to the next ',', '}' or white space.
    std::string_view BareToken();

    enum class IntegerRead { Ok, Overflow, Invalid };
    // An optional sign and decimal digits. A value outside 64 bits reads as Overflow (and is
    // consumed); no digit at all is Invalid (nothing consumed).
    IntegerRead Integer(int64_t& value);

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// --- Repeated failures ---

// True the first time only, from any thread: `if (flag.First()) Log(...)`.
class OnceFlag {
public:
    bool First() { return !done_.exchange(true, std::memory_order_relaxed); }
    bool done() const { return done_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> done_{false};
};

// --- printf ---

// A printf-style format and its arguments as one string, however long.
std::string FormatText(const char* format, va_list args);

} // namespace quillspring
