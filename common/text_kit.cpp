/*
 * Implements the shared text helpers, each a pure function of its input: byte-wise filters and
 * checks over UTF-8, hex and JSON escapes, a forward-only JSON cursor and printf formatting into a
 * string. A JsonCursor keeps only its text and offset, and each of its methods reads at pos_ and
 * moves it forward. A caller chains SkipSpace, Consume, QuotedString, BareToken and Integer in
 * whatever order its own grammar needs. JsonEscape writes string contents in a form that
 * QuotedString reads back unchanged for bytes 0x01..0x7F.
 */
#include "common/text_kit.h"

#include <charconv>
#include <cstdio>
#include <vector>

namespace quillspring {

// Works byte by byte, so the length never changes and every byte of a multi-byte UTF-8 character,
// being 0x80 or above, passes untouched.
std::string LogSafeText(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (IsControlByte(static_cast<uint8_t>(c))) c = '?';
    }
    return out;
}

void CutAtUtf8Boundary(std::string& text, size_t max_bytes) {
    if (text.size() <= max_bytes) return;
    const auto continuation = [&](size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    // Example, "ab" plus the euro sign (61 62 E2 82 AC) with max 4: text[4] is AC, so cut goes to
    // 3; text[3] is 82, so it goes to 2; text[2] is E2, a lead byte, so the result is "ab".
    // text[max_bytes] exists because the size is above max_bytes.
    size_t cut = max_bytes;
    // Back off over continuation bytes (10xxxxxx) to the first byte of the split character; a
    // UTF-8 character has at most three of them.
    for (int steps = 0; cut > 0 && steps < 3 && continuation(cut); ++steps) --cut;
    // Still on a continuation byte means no lead byte was found. For five 0x80 bytes with max 2,
    // cut backs off to 0, text[0] is still a continuation byte, and the cut returns to 2.
    if (continuation(cut)) cut = max_bytes; // not UTF-8
    text.resize(cut);
}

bool IsValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        // Only the second byte's range depends on the lead; later bytes need only be continuation
        // bytes.
        uint8_t low = 0x80, high = 0xBF; // the allowed range of the second byte
        // C0 and C1 are excluded because they could only encode ASCII in two bytes. F5..FF and
        // stray continuation bytes 80..BF fall to the final else.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 with a second byte 80..9F would be below U+0800, and ED with A0..BF would encode
            // U+D800..U+DFFF. Likewise F0 with 80..8F would be below U+10000, and F4 with 90 or
            // above would be past U+10FFFF.
            if (lead == 0xE0) low = 0xA0;  // overlong
            if (lead == 0xED) high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;  // overlong
            if (lead == 0xF4) high = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        // The whole sequence must fit before text[i + 1] is read, so a sequence cut short at the
        // end is refused rather than read past.
        if (text.size() - i < length) return false;
        const auto second = static_cast<uint8_t>(text[i + 1]);
        if (second < low || second > high) return false;
        for (size_t k = 2; k < length; ++k) {
            if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

std::string ToLowerHex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string JsonEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (static_cast<uint8_t>(c) < 0x20) {
                const uint8_t byte = static_cast<uint8_t>(c);
                out += "\\u00";
                out += ToLowerHex(std::span(&byte, 1));
            } else {
                out += c;
            }
        }
    }
    return out;
}

void JsonCursor::SkipByteOrderMark() {
    // Only at offset 0. substr copes with text shorter than three bytes, which then just compares
    // unequal.
    if (pos_ == 0 && text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

void JsonCursor::SkipSpace() {
    while (!AtEnd()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
        ++pos_;
    }
}

bool JsonCursor::Consume(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
}

// On nullopt the cursor is not restored; it stays wherever reading stopped.
std::optional<std::string> JsonCursor::QuotedString(BadHexEscape bad_hex) {
    if (!Consume('"')) return std::nullopt;
    std::string out;
    while (!AtEnd()) {
        const char c = text_[pos_++];
        if (c == '"') return out;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // A backslash as the last byte leaves the string unterminated.
        if (AtEnd()) return std::nullopt;
        const char e = text_[pos_++];
        switch (e) {
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u': {
            if (text_.size() - pos_ < 4) return std::nullopt;
            int value = 0;
            for (int i = 0; i < 4; ++i) {
                const int d = HexDigitValue(text_[pos_++]);
                value = d < 0 || value < 0 ? -1 : value * 16 + d;
            }
            if (value < 0 && bad_hex == BadHexEscape::Fail) return std::nullopt;
            // The dialect carries only ASCII through \u; anything above is dropped.
            if (value >= 0 && value <= 0x7F) out.push_back(static_cast<char>(value));
            break;
        }
        default:
            out.push_back(e);
            break; // \" \\ \/ and even \b stand for themselves
        }
    }
    return std::nullopt;
}

// Never fails. It returns an empty view when the cursor already stands on a stop byte or at the
// end, and ']' and ':' do not stop it.
std::string_view JsonCursor::BareToken() {
    const size_t start = pos_;
    while (!AtEnd()) {
        const char c = text_[pos_];
        if (c == ',' || c == '}' || c == ' ' || c == '\n' || c == '\r' || c == '\t') break;
        ++pos_;
    }
    return text_.substr(start, pos_ - start);
}

JsonCursor::IntegerRead JsonCursor::Integer(int64_t& value) {
    // The sign is read into a local position, so an Invalid read such as "-x" leaves pos_ on the
    // '-'.
    size_t p = pos_;
    bool negative = false;
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) negative = text_[p++] == '-';
    const size_t digits_start = p;
    while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') ++p;
    if (p == digits_start) return IntegerRead::Invalid;
    const std::string_view digits = text_.substr(digits_start, p - digits_start);
    // The cursor moves past the digits before the range check, so an Overflow result still
    // consumes them.
    pos_ = p;
    uint64_t magnitude = 0;
    const auto [unused, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63; // of INT64_MIN
    // from_chars fails for anything above 2^64 - 1 (twenty 9s, for example). A negative value may
    // reach 2^63, the magnitude of INT64_MIN, while a positive one may reach only 2^63 - 1.
    if (ec != std::errc() || magnitude > (negative ? kMinMagnitude : kMinMagnitude - 1)) {
        return IntegerRead::Overflow;
    }
    // Unsigned negation wraps and the cast takes the value modulo 2^64, so a magnitude of 2^63
    // with '-' becomes INT64_MIN.
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return IntegerRead::Ok;
}

std::string FormatText(const char* format, va_list args) {
    va_list copy;
    // The first vsnprintf uses up its va_list, and args is needed again for the second pass, so
    // the first pass works on a copy.
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    // n is the full length without the terminator, so n below 512 means the text fit. For 3000
    // bytes of output, big gets 3001 elements.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), static_cast<size_t>(n));
}

} // namespace quillspring
