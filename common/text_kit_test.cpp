/*
 * Checks the text helpers against fixed cases that sit on each boundary, and checks that
 * JsonEscape's output reads back unchanged through JsonCursor::QuotedString. The cursor test walks
 * one document through SkipByteOrderMark, SkipSpace, Consume, BareToken and Integer in turn, so
 * each expected Offset and Peek depends on the calls before it. OnceFlag is checked with eight
 * threads racing for the first call.
 */
#include "common/text_kit.h"

#include <cstdarg>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillspring {
namespace {

TEST(TextKit, LogSafeTextTurnsEveryControlByteIntoAQuestionMark) {
    // Only ESC is replaced in the terminal sequence; the printable "[2J" after it stays.
    EXPECT_EQ(LogSafeText("serial\n[bridge] fake line\r\x1b[2J\x7f"),
              "serial?[bridge] fake line??[2J?");
    // Built with an explicit length because the literal alone would end at its NUL.
    EXPECT_EQ(LogSafeText(std::string("a\0b", 3)), "a?b");
    EXPECT_EQ(LogSafeText("caf\xC3\xA9 ~"), "caf\xC3\xA9 ~"); // UTF-8 stays
}

TEST(TextKit, CutAtUtf8BoundaryNeverSplitsACharacter) {
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"short", 10, "short"},
        {"exactly", 7, "exactly"},
        {"abcdef", 3, "abc"},
        {"a\xC3\xA9", 2, "a"},        // two-byte character cut after its lead
        {"ab\xE2\x82\xAC", 4, "ab"},  // three-byte euro sign cut inside
        {"\xF0\x9F\x98\x80z", 3, ""}, // four-byte emoji cut after three
        {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
        {"\x80\x80\x80\x80\x80", 2, "\x80\x80"}, // not UTF-8: cut where asked
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        CutAtUtf8Boundary(text, c.max);
        EXPECT_EQ(text, c.expected) << "max " << c.max;
    }
}

TEST(TextKit, HexDigitsBothWays) {
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('9'), 9);
    EXPECT_EQ(HexDigitValue('a'), 10);
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('g'), -1);
    EXPECT_EQ(HexDigitValue(' '), -1);
    const uint8_t bytes[] = {0x00, 0x7F, 0xA5, 0xFF};
    EXPECT_EQ(ToLowerHex(bytes), "007fa5ff");
    // An empty span gives an empty string.
    EXPECT_EQ(ToLowerHex({}), "");
}

TEST(TextKit, JsonEscapeHandlesEveryByteBelowASpace) {
    EXPECT_EQ(JsonEscape("tab\tlf\ncr\rq\"bs\\"), "tab\\tlf\\ncr\\rq\\\"bs\\\\");
    EXPECT_EQ(JsonEscape(std::string("\0\x01\x1f", 3)), "\\u0000\\u0001\\u001f");
    // DEL and UTF-8 are not escaped.
    EXPECT_EQ(JsonEscape("\x7f / \xC3\xA9 <"), "\x7f / \xC3\xA9 <");
    // What the cursor reads back is what was escaped.
    std::string all;
    for (int b = 1; b < 0x80; ++b) all += static_cast<char>(b);
    const std::string document = "\"" + JsonEscape(all) + "\"";
    JsonCursor cursor(document);
    EXPECT_EQ(cursor.QuotedString(), all);
    // AtEnd shows that the closing quote was consumed and nothing remains.
    EXPECT_TRUE(cursor.AtEnd());
}

TEST(TextKit, JsonCursorReadsTheDialectsStrings) {
    struct Case {
        const char* text;
        std::optional<std::string> fail_bad_hex;
        std::optional<std::string> skip_bad_hex;
    };
    const Case cases[] = {
        {R"("plain")", "plain", "plain"},
        {R"("a\nb\rc\td")", "a\nb\rc\td", "a\nb\rc\td"},
        {R"("\"\\\/\b")", "\"\\/b", "\"\\/b"},
        {R"("\u0041\u007f")", "A\x7f", "A\x7f"},
        {R"("x\u00e9y")", "xy", "xy"}, // above 0x7F: dropped
        {R"("x\uZZ41y")", std::nullopt, "xy"},
        {R"("x\u41")", std::nullopt, std::nullopt}, // fewer than four left
        {R"("open)", std::nullopt, std::nullopt},
        {R"("ends in \)", std::nullopt, std::nullopt},
        {R"(bare)", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        JsonCursor fail(c.text);
        EXPECT_EQ(fail.QuotedString(JsonCursor::BadHexEscape::Fail), c.fail_bad_hex) << c.text;
        JsonCursor skip(c.text);
        EXPECT_EQ(skip.QuotedString(JsonCursor::BadHexEscape::Skip), c.skip_bad_hex) << c.text;
    }
}

TEST(TextKit, JsonCursorTokensSpaceAndIntegers) {
    JsonCursor cursor("\xEF\xBB\xBF \t\r\n{true , -12,99999999999999999999,x}");
    cursor.SkipByteOrderMark();
    EXPECT_EQ(cursor.Offset(), 3u);
    cursor.SkipSpace();
    EXPECT_EQ(cursor.Peek(), '{');
    EXPECT_TRUE(cursor.Consume('{'));
    // Consume skips no white space and takes only one byte, so a second '{' is refused.
    EXPECT_FALSE(cursor.Consume('{'));
    // The token stops at the space before the comma.
    EXPECT_EQ(cursor.BareToken(), "true");
    cursor.SkipSpace();
    EXPECT_TRUE(cursor.Consume(','));
    cursor.SkipSpace();
    int64_t value = 0;
    EXPECT_EQ(cursor.Integer(value), JsonCursor::IntegerRead::Ok);
    EXPECT_EQ(value, -12);
    // Integer stops at the first non-digit; the comma follows directly, so no SkipSpace is needed.
    EXPECT_TRUE(cursor.Consume(','));
    // Twenty 9s exceed 2^64 - 1. The digits are still consumed, so the next comma is at the
    // cursor.
    EXPECT_EQ(cursor.Integer(value), JsonCursor::IntegerRead::Overflow);
    EXPECT_TRUE(cursor.Consume(','));
    EXPECT_EQ(cursor.Integer(value), JsonCursor::IntegerRead::Invalid);
    EXPECT_EQ(cursor.Peek(), 'x'); // nothing consumed
    EXPECT_EQ(cursor.BareToken(), "x");
    EXPECT_TRUE(cursor.Consume('}'));
    EXPECT_TRUE(cursor.AtEnd());
    EXPECT_EQ(cursor.Peek(), '\0');

    // 2^63 is accepted only with a minus sign; unsigned, it reads as Overflow.
    JsonCursor limits("-9223372036854775808 9223372036854775807 9223372036854775808");
    EXPECT_EQ(limits.Integer(value), JsonCursor::IntegerRead::Ok);
    EXPECT_EQ(value, INT64_MIN);
    limits.SkipSpace();
    EXPECT_EQ(limits.Integer(value), JsonCursor::IntegerRead::Ok);
    EXPECT_EQ(value, INT64_MAX);
    limits.SkipSpace();
    EXPECT_EQ(limits.Integer(value), JsonCursor::IntegerRead::Overflow);
}

TEST(TextKit, IsValidUtf8RefusesWhatIsNotWellFormed) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"plain ASCII", true},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x96\x8A", true}, // 2, 3 and 4 bytes
        {"\xC3", false},                                     // cut short
        {"\x80", false},                                     // a stray continuation byte
        {"\xC0\xAF", false},                                 // overlong '/'
        {"\xE0\x80\xAF", false},                             // overlong, three bytes
        {"\xED\xA0\x80", false},                             // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", false},                         // above U+10FFFF
        {"\xE2\x28\xA1", false},                             // bad continuation
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
}

// Turns variadic arguments into the va_list that FormatText takes.
std::string Formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatText(format, args);
    va_end(args);
    return text;
}

TEST(TextKit, FormatTextHoldsLinesLongerThanItsFirstBuffer) {
    EXPECT_EQ(Formatted("%s=%u", "port", 27184u), "port=27184");
    // 3000 bytes exceed the 512-byte first buffer and force the second pass.
    const std::string long_text(3000, 'x');
    EXPECT_EQ(Formatted("[%s]", long_text.c_str()), "[" + long_text + "]");
}

// Eight threads make 800 calls in all; exchange is one atomic read-modify-write, so exactly one
// call sees false and returns true.
TEST(TextKit, OnceFlagIsFirstForExactlyOneCaller) {
    OnceFlag flag;
    std::atomic<int> firsts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                if (flag.First()) ++firsts;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(firsts.load(), 1);
    EXPECT_TRUE(flag.done());
}

} // namespace
} // namespace quillspring
