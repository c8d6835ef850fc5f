#include <climits>
#include <gtest/gtest.h>
#include <map>

#include "host/i18n/ui_strings.h"

namespace quillspring {
namespace {

struct PluralCase {
    const wchar_t* tag;
    int64_t count;
    int expected;
};

TEST(PluralFormIndex, FollowsEachLanguagesRule) {
    const PluralCase cases[] = {
        // fr and pt: 0 and 1 are "one"; exact millions are "many".
        {L"fr-FR", 0, 1},
        {L"fr", 1, 1},
        {L"fr", 2, 5},
        {L"fr", 1000, 5},
        {L"fr", 1000000, 4},
        {L"pt-BR", 0, 1},
        {L"pt-PT", 3000000, 4},
        // es and it: only 1 is "one".
        {L"es-ES", 0, 5},
        {L"es", 1, 1},
        {L"es", 2000000, 4},
        {L"it-IT", 1, 1},
        {L"it", 7, 5},
        // ru
        {L"ru", 1, 1},
        {L"ru", 21, 1},
        {L"ru", 22, 3},
        {L"ru", 11, 4},
        {L"ru", 25, 4},
        {L"ru", 111, 4},
        {L"ru", 112, 4},
        {L"ru", 0, 4},
        // pl: 1 alone is "one"; 21 is "many", 22 "few", 12 "many".
        {L"pl", 1, 1},
        {L"pl", 21, 4},
        {L"pl", 22, 3},
        {L"pl", 12, 4},
        // ar
        {L"ar", 0, 0},
        {L"ar", 1, 1},
        {L"ar", 2, 2},
        {L"ar", 3, 3},
        {L"ar", 110, 3},
        {L"ar", 11, 4},
        {L"ar", 199, 4},
        {L"ar", 100, 5},
        {L"ar", 102, 5},
        // he, and the old tag iw
        {L"he", 1, 1},
        {L"iw-IL", 2, 2},
        {L"he", 3, 5},
        // no plural forms at all
        {L"ja-JP", 1, 5},
        {L"ko-KR", 1, 5},
        {L"zh-TW", 0, 5},
        {L"in", 1, 5},
        {L"vi", 2, 5},
        // everything else counts one and other, whatever the sign
        {L"en-US", 1, 1},
        {L"en-US", 0, 5},
        {L"de-DE", -1, 1},
        {L"EN_us", -2, 5},
        {L"", 1, 1},
        {L"fr", -1000000, 4},
        // the most negative count has a magnitude too (2^63 is no multiple of a million)
        {L"fr", INT64_MIN, 5},
        {L"en", INT64_MIN, 5},
    };
    for (const PluralCase& c : cases) {
        EXPECT_EQ(PluralFormIndex(c.tag, c.count), c.expected) << c.tag << " " << c.count;
    }
}

TEST(NormalizeLanguageTag, TakesThePrimarySubtagInLowerCase) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"EN_us", L"en"}, {L"iw-IL", L"he"},      {L"in", L"id"},
        {L"x1", L""},      {L"zh-Hant-TW", L"zh"}, {L"", L""},
        {L"-US", L""},     {L"de", L"de"},         {L"fr\u00e9", L""},
    };
    for (const auto& [tag, expected] : cases) EXPECT_EQ(NormalizeLanguageTag(tag), expected) << tag;
}

TEST(SubstituteMessageArgs, FillsArgumentsInOnePass) {
    const std::vector<std::wstring> two{L"A", L"B"};
    struct Case {
        const wchar_t* text;
        const wchar_t* expected;
    } cases[] = {
        {L"%1 and %2", L"A and B"},
        {L"100%% of %1", L"100% of A"},
        {L"%3 missing", L" missing"},
        {L"%0 stays", L"%0 stays"},
        {L"trailing %", L"trailing %"},
        {L"%x stays, %%1 is literal", L"%x stays, %1 is literal"},
        {L"%2%1", L"BA"},
    };
    for (const Case& c : cases) EXPECT_EQ(SubstituteMessageArgs(c.text, two), c.expected) << c.text;

    // Names from devices and networks may hold "%1"; they must not be expanded again.
    const std::vector<std::wstring> hostile{L"%2", L"%1%%"};
    EXPECT_EQ(SubstituteMessageArgs(L"“%1” and “%2”", hostile), L"“%2” and “%1%%”");
}

// A block of counted strings: entry 0 "ab", entry 1 empty, entry 2 "c", then nothing.
const uint8_t kBlock[] = {2, 0, 'a', 0, 'b', 0, 0, 0, 1, 0, 'c', 0};

TEST(FindStringInBlock, WalksCountedStringsWithinTheBlock) {
    EXPECT_EQ(FindStringInBlock(kBlock, 0), L"ab");
    EXPECT_EQ(FindStringInBlock(kBlock, 1), L"");
    EXPECT_EQ(FindStringInBlock(kBlock, 2), L"c");
    EXPECT_EQ(FindStringInBlock(kBlock, 3), L""); // the block ends before entry 3
    EXPECT_EQ(FindStringInBlock(kBlock, 15), L"");
    EXPECT_EQ(FindStringInBlock({}, 0), L"");
}

TEST(FindStringInBlock, RefusesEntriesThatRunPastTheEnd) {
    // Entry 0 claims three units but holds two; a lone length byte; a length with no text.
    const uint8_t short_text[] = {3, 0, 'a', 0, 'b', 0};
    const uint8_t half_length[] = {2, 0, 'a', 0, 'b', 0, 7};
    const uint8_t huge_length[] = {0xFF, 0xFF, 'a', 0};
    EXPECT_EQ(FindStringInBlock(short_text, 0), L"");
    EXPECT_EQ(FindStringInBlock(half_length, 0), L"ab");
    EXPECT_EQ(FindStringInBlock(half_length, 1), L"");
    EXPECT_EQ(FindStringInBlock(huge_length, 0), L"");
    // A non-ASCII unit comes back whole.
    const uint8_t cjk[] = {1, 0, 0xE5, 0x65};
    EXPECT_EQ(FindStringInBlock(cjk, 0), std::wstring(1, static_cast<wchar_t>(0x65E5)));
}

TEST(SelectPluralText, PicksTheCategoryOrFallsBackToOther) {
    std::map<uint32_t, std::wstring> table;
    auto lookup = [&](uint32_t id) {
        auto it = table.find(id);
        return it == table.end() ? std::wstring() : it->second;
    };
    table = {{100, L"fr-FR"}, {8002, L"one"}, {8005, L"many"}, {8006, L"other"}};
    EXPECT_EQ(SelectPluralText(8000, 0, lookup), L"one");
    EXPECT_EQ(SelectPluralText(8000, 2, lookup), L"other");
    EXPECT_EQ(SelectPluralText(8000, 1000000, lookup), L"many");

    // Japanese has only "other", whatever the count.
    table = {{100, L"ja-JP"}, {8002, L"never"}, {8006, L"other"}};
    EXPECT_EQ(SelectPluralText(8000, 1, lookup), L"other");

    // A category the table lacks falls back to "other".
    table = {{100, L"ru"}, {8006, L"other"}};
    EXPECT_EQ(SelectPluralText(8000, 22, lookup), L"other");
}

TEST(FindUiLanguage, MatchesTheWholeTagIgnoringCase) {
    const std::vector<UiLanguage> languages{{L"de-DE", L"Deutsch", 0x0007},
                                            {L"en-US", L"English", 0x0409}};
    ASSERT_TRUE(FindUiLanguage(languages, L"DE-de"));
    EXPECT_EQ(FindUiLanguage(languages, L"DE-de")->langid, 0x0007);
    EXPECT_FALSE(FindUiLanguage(languages, L"de"));
    EXPECT_FALSE(FindUiLanguage(languages, L"xx-XX"));
    EXPECT_FALSE(FindUiLanguage(languages, L""));
}

} // namespace
} // namespace quillspring
