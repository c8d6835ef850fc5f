/*
 * Tests the portable locale helpers: the help-folder table, how the segment is put into a url, the
 * grouping parse, building the number format from defaults and read values, and the plain number
 * text.
 */
#include "host/i18n/locale.h"

#include <climits>
#include <cmath>
#include <gtest/gtest.h>

namespace quillspring {
namespace {

TEST(HelpLanguageSegment, NamesTheSitesLanguageFolders) {
    // The tags mix upper case and underscores, which are normalized. Each Traditional Chinese
    // marker maps to zh-tw.
    const std::pair<const char*, const char*> cases[] = {
        {"es-ES", "es"},
        {"de-AT", "de"},
        {"FR", "fr"},
        {"it_IT", "it"},
        {"ja-JP", "ja"},
        {"ko-KR", "ko"},
        {"pt-BR", "pt-br"},
        {"pt_br", "pt-br"},
        {"pt-PT", ""},
        {"pt", ""},
        {"zh-Hant-TW", "zh-tw"},
        {"zh_HK", "zh-tw"},
        {"zh-MO", "zh-tw"},
        {"zh-TW", "zh-tw"},
        {"zh-CN", "zh-cn"},
        {"zh-Hans", "zh-cn"},
        {"zh", "zh-cn"},
        {"en-US", ""},
        {"ru", ""},
        {"", ""},
    };
    for (const auto& [tag, expected] : cases) EXPECT_EQ(HelpLanguageSegment(tag), expected) << tag;
}

TEST(LocalizeHelpUrl, InsertsTheSegmentAfterThePrefix) {
    // The prefix ends in '/', so prefix + "zh-tw" + "/" + "pen" gives ".../zh-tw/pen".
    const std::string prefix = "https://help.example/";
    EXPECT_EQ(LocalizeHelpUrl("https://help.example/pen", prefix, "zh-Hant-TW"),
              "https://help.example/zh-tw/pen");
    // A url equal to the prefix has an empty rest, leaving a trailing slash.
    EXPECT_EQ(LocalizeHelpUrl("https://help.example/", prefix, "de-DE"),
              "https://help.example/de/");
    EXPECT_EQ(LocalizeHelpUrl("https://help.example/pen", prefix, "pt-PT"),
              "https://help.example/pen");
    EXPECT_EQ(LocalizeHelpUrl("https://help.example/pen", prefix, "en-US"),
              "https://help.example/pen");
    EXPECT_EQ(LocalizeHelpUrl("https://other.example/pen", prefix, "de-DE"),
              "https://other.example/pen");
    EXPECT_EQ(LocalizeHelpUrl("https://help.example/pen", "", "de-DE"), "https://help.example/pen");
}

TEST(GroupingFromLocaleText, ReadsTheDigitsAsTheFormattersGrouping) {
    // "4;0" reads 40 and gives 4. The nine-digit setting returns 3 as soon as its ninth digit is
    // read.
    const std::pair<const wchar_t*, unsigned> cases[] = {
        {L"3;0", 3},
        {L"3;2;0", 32},
        {L"3", 30},
        {L"", 0},
        {L"0", 0},
        {L"4;0", 4},
        // A setting longer than anything the formatter takes keeps the usual grouping.
        {L"1;2;3;4;5;6;7;8;9", 3},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(GroupingFromLocaleText(text), expected) << text;
    }
}

TEST(NumberFormatFromLocale, OverridesTheDefaultsWithWhatCouldBeRead) {
    // With nothing read, every field keeps its default except decimals.
    const LocaleNumberFormat plain = NumberFormatFromLocale(2, {});
    EXPECT_EQ(plain.decimals, 2u);
    EXPECT_TRUE(plain.leading_zero);
    EXPECT_EQ(plain.grouping, 3u);
    EXPECT_EQ(plain.decimal_separator, L".");
    EXPECT_EQ(plain.thousand_separator, L",");
    EXPECT_EQ(plain.negative_order, 1u);

    LocaleNumberTexts texts;
    texts.decimal_separator = L",";
    texts.thousand_separator = L"\u00a0";
    texts.grouping = L"3;2;0";
    texts.leading_zero = L"0";
    texts.negative_order = L"4";
    // 20 decimals are capped at 9.
    const LocaleNumberFormat german = NumberFormatFromLocale(20, texts);
    EXPECT_EQ(german.decimals, 9u); // the formatter's limit
    EXPECT_FALSE(german.leading_zero);
    EXPECT_EQ(german.grouping, 32u);
    EXPECT_EQ(german.decimal_separator, L",");
    EXPECT_EQ(german.thousand_separator, L"\u00a0");
    EXPECT_EQ(german.negative_order, 4u);

    // Values outside what the format allows are not taken.
    texts.decimal_separator = L"";
    // Nine characters exceed the 8-character limit. Order "7" is outside 0 to 4, and "yes" is not
    // "1".
    texts.thousand_separator = L"123456789";
    texts.negative_order = L"7";
    texts.leading_zero = L"yes";
    const LocaleNumberFormat odd = NumberFormatFromLocale(0, texts);
    EXPECT_EQ(odd.decimal_separator, L".");
    EXPECT_EQ(odd.thousand_separator, L",");
    EXPECT_EQ(odd.negative_order, 1u);
    EXPECT_FALSE(odd.leading_zero); // on only for "1"
}

TEST(PlainNumberText, IsWhatTheFormatterStartsFrom) {
    EXPECT_EQ(PlainIntegerText(1234567), "1234567");
    // The most negative value prints whole through %lld.
    EXPECT_EQ(PlainIntegerText(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(PlainDecimalText(1234.5678, 2), "1234.57");
    // A negative digit count clamps to 0; 30 clamps to 9, so 1.0 shows nine zeros.
    EXPECT_EQ(PlainDecimalText(2.4, -3), "2");
    EXPECT_EQ(PlainDecimalText(1.0, 30), "1.000000000");
}

} // namespace
} // namespace quillspring
