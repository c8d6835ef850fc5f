/*
 * Checks the pure rules by exact output (stamp padding, cutting at UTF-16 units, sanitizing, wide
 * conversion both ways) and ReportApiFailure through a live capture.
 */
#include "service/service_log.h"

#include <gtest/gtest.h>

namespace quillspring::keeper {
namespace {

// Single-digit fields show the zero padding: 9, 5, 7, 42 print as 09:05:07.042.
constexpr LogClockTime kTime{9, 5, 7, 42};

TEST(ServiceLogLine, FormatsTimeStampMessageAndLineEnd) {
    EXPECT_EQ(BuildLogLine(kTime, "hello"), "[09:05:07.042] hello\r\n");
    // An empty message still gets the stamp's trailing space and the CRLF.
    EXPECT_EQ(BuildLogLine({23, 59, 59, 999}, ""), "[23:59:59.999] \r\n");
}

TEST(ServiceLogLine, CutsLongMessagesOnCharacterBoundaries) {
    const std::string kanji = "\xE6\xBC\xA2";    // U+6F22, one unit, three bytes
    const std::string grin = "\xF0\x9F\x98\x80"; // U+1F600, a surrogate pair
    struct Case {
        const char* name;
        std::string message;
        std::string kept;
    };
    std::string many_kanji, kept_kanji;
    for (int i = 0; i < 1100; ++i) many_kanji += kanji;
    for (int i = 0; i < 1023; ++i) kept_kanji += kanji;
    // The last two cases sit on the 1023-unit cut: 1022 + 2 units passes it, so the pair goes,
    // while 1021 + 2 lands exactly on it and is kept.
    const Case cases[] = {
        {"ascii 1100", std::string(1100, 'x'), std::string(1023, 'x')},
        {"ascii 1023 exact", std::string(1023, 'y'), std::string(1023, 'y')},
        {"non-ASCII is cut, not dropped", many_kanji, kept_kanji},
        {"pair would straddle the cut", std::string(1022, 'a') + grin, std::string(1022, 'a')},
        {"pair ends at the cut", std::string(1021, 'a') + grin, std::string(1021, 'a') + grin},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuildLogLine(kTime, c.message), "[09:05:07.042] " + c.kept + "\r\n") << c.name;
    }
}

TEST(ServiceLogText, SanitizesOutsideText) {
    struct Case {
        std::string in;
        std::string out;
        size_t cap;
    };
    // CR LF give two blanks; the nine-byte string keeps its NUL; C2 85 is a C1 control; E2 80 A8
    // is the line separator; a cap of 2 counts characters, keeping two of three kanji.
    const Case cases[] = {
        {"Acme Pen", "Acme Pen", 255},
        {"Acme\r\n[00:00:00.000] forged", "Acme  [00:00:00.000] forged", 255},
        {std::string("tab\tnul\0x", 9), "tab nul x", 255},
        {"c1\xC2\x85here", "c1 here", 255},
        {"sep\xE2\x80\xA8x", "sep x", 255},
        {"stray\xFFz", "stray\xEF\xBF\xBDz", 255},
        {"\xE6\xBC\xA2\xE6\xBC\xA2\xE6\xBC\xA2", "\xE6\xBC\xA2\xE6\xBC\xA2", 2},
        {std::string(300, 'v'), std::string(255, 'v'), 255},
    };
    for (const Case& c : cases) EXPECT_EQ(SanitizeOutsideText(c.in, c.cap), c.out) << c.in;
}

TEST(ServiceLogText, ConvertsWideTextBothWays) {
    const std::wstring wide = L"caf\u00e9 \u6f22 \U0001F600";
    const std::string utf8 = "caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80";
    EXPECT_EQ(Utf8(wide), utf8);
    EXPECT_EQ(Widen(utf8), wide);
    EXPECT_EQ(Utf8(L""), "");
}

TEST(ServiceLog, ReportApiFailureLogsAndNeverReturnsZero) {
    ScopedServiceLogCapture capture;
    EXPECT_EQ(ReportApiFailure("CreateService", 1072), 1072u);
    // Zero is logged as given but returned as 1.
    EXPECT_EQ(ReportApiFailure("OpenService", 0), 1u);
    EXPECT_EQ(capture.Text(), "CreateService failed: 1072\nOpenService failed: 0\n");
}

} // namespace
} // namespace quillspring::keeper
