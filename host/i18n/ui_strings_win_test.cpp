// The loader against real resources: the crafted tables of the fixture module and this program's
// shipped tables, number formatting through the system's formatter, and DpiScope.
#include <windows.h>

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "common/testing/test_child_win.h"
#include "host/i18n/locale.h"
#include "host/i18n/ui_strings.h"

namespace quillspring {
namespace {

class FixtureModule : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::wstring path = quillspring::testing::BesideThisProgram(L"qs_i18n_fixture.dll");
        module_ = LoadLibraryExW(path.c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    }
    static void TearDownTestSuite() {
        if (module_) FreeLibrary(module_);
        module_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(module_, nullptr) << "qs_i18n_fixture.dll not found"; }

    static HMODULE module_;
};
HMODULE FixtureModule::module_ = nullptr;

TEST_F(FixtureModule, WalksBlocksOfOneLanguage) {
    EXPECT_EQ(LoadStringForLanguage(111, 0x0007, module_), L"Ende des Blocks"); // last of a block
    EXPECT_EQ(LoadStringForLanguage(100, 0x0007, module_), L"de-DE");
    EXPECT_EQ(LoadStringForLanguage(110, 0x0007, module_), L""); // block there, entry empty
    EXPECT_EQ(LoadStringForLanguage(200, 0x0007, module_), L""); // no such block in German
    EXPECT_EQ(LoadStringForLanguage(200, 0x0409, module_), L"only in English");
    EXPECT_EQ(LoadStringForLanguage(100, 0x040C, module_), L""); // no French at all
    EXPECT_EQ(LoadStringForLanguage(0x10000, 0x0409, module_), L"");
}

TEST_F(FixtureModule, ListsLanguagesWithATagSortedByTag) {
    const std::vector<UiLanguage> languages = ListUiLanguages(module_);
    ASSERT_EQ(languages.size(), 3u); // the table without a tag is not a language
    EXPECT_EQ(languages[0].tag, L"de-DE");
    EXPECT_EQ(languages[0].name, L"Deutsch");
    EXPECT_EQ(languages[1].tag, L"en-US");
    EXPECT_EQ(languages[1].langid, 0x0409);
    EXPECT_EQ(languages[2].tag, L"ja-JP");
    EXPECT_EQ(languages[2].name, L"ja-JP"); // no display name: the tag stands in
}

TEST_F(FixtureModule, ChosenLanguageFallsBackToTheSystemsChoice) {
    EXPECT_EQ(LoadUiStringFor(111, 0x0007, module_), L"Ende des Blocks");
    // German lacks 200: the text comes from the language the system's loader picks.
    EXPECT_EQ(LoadUiStringFor(200, 0x0007, module_), L"only in English");
    EXPECT_EQ(LoadUiStringFor(200, 0, module_), L"only in English");
    EXPECT_EQ(LoadUiStringFor(201, 0x0007, module_), L"");
}

TEST(UiStrings, SystemChoiceIsWhatLoadStringWFinds) {
    for (uint32_t id : {100u, 101u, 103u, 106u, 1000u, 1214u, 8006u, 8002u, 8005u, 4242u}) {
        wchar_t buffer[512] = {};
        const int length = LoadStringW(GetModuleHandleW(nullptr), id, buffer, 512);
        EXPECT_EQ(LoadStringSystemChoice(id), std::wstring(buffer, static_cast<size_t>(length)))
            << id;
    }
}

// The only test that chooses a language: the choice is once per process.
TEST(UiStrings, AppliesAShippedLanguageOnly) {
    EXPECT_FALSE(ApplyUiLanguage(L"fr")); // a tag must match a table's tag whole
    EXPECT_FALSE(ApplyUiLanguage(L"xx-XX"));
    EXPECT_EQ(ChosenUiLanguage(), 0);

    ASSERT_TRUE(ApplyUiLanguage(L"FR-fr"));
    EXPECT_EQ(ChosenUiLanguage(), 0x000C);
    EXPECT_EQ(LoadUiString(kStrLanguageName), L"Français");
    const std::vector<std::wstring> zero{L"0"};
    EXPECT_EQ(FormatUiPlural(8000, 0, zero), L"0 appareil connecté"); // 0 is "one" in French
    const std::vector<std::wstring> million{L"1 000 000"};
    EXPECT_EQ(FormatUiPlural(8000, 1000000, million), L"1 000 000 d’appareils connectés");
    const std::vector<std::wstring> two{L"2", L"en direct"};
    EXPECT_EQ(FormatUiPlural(8008, 2, two), L"2 appareils connectés — en direct");
    EXPECT_EQ(FormatUiString(kStrQuoted, std::vector<std::wstring>{L"Salon"}), L"« Salon »");
}

TEST(UiStrings, ConvertsBetweenUtf8AndUtf16) {
    const std::string utf8 = "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x96\x8a";
    const std::wstring utf16 = Utf8ToUtf16(utf8);
    EXPECT_EQ(utf16, L"Café 日本 \U0001F58A");
    EXPECT_EQ(Utf16ToUtf8(utf16), utf8);
    EXPECT_EQ(Utf8ToUtf16(""), L"");
    EXPECT_EQ(Utf16ToUtf8(L""), "");
}

TEST(LocaleNumbers, GroupsDigitsAsTheFormatSays) {
    LocaleNumberFormat format;
    struct Case {
        unsigned grouping;
        const wchar_t* expected;
    } cases[] = {{32, L"12,34,567"}, {3, L"1,234,567"}, {30, L"1234,567"}, {0, L"1234567"}};
    for (const Case& c : cases) {
        format.grouping = c.grouping;
        EXPECT_EQ(FormatNumberText("1234567", format), c.expected) << c.grouping;
    }
    format.grouping = 3;
    EXPECT_EQ(FormatNumberText("-1234", format), L"-1,234");
    format.decimals = 2;
    format.decimal_separator = L",";
    format.thousand_separator = L".";
    EXPECT_EQ(FormatNumberText("1234.5", format), L"1.234,50");
}

TEST(LocaleNumbers, UnformattableNumbersStayAsPrinted) {
    const std::string nan_text = PlainDecimalText(std::numeric_limits<double>::quiet_NaN(), 1);
    EXPECT_EQ(FormatLocaleDecimal(std::numeric_limits<double>::quiet_NaN(), 1),
              std::wstring(nan_text.begin(), nan_text.end()));
    const std::string inf_text = PlainDecimalText(std::numeric_limits<double>::infinity(), 0);
    EXPECT_EQ(FormatLocaleDecimal(std::numeric_limits<double>::infinity(), 0),
              std::wstring(inf_text.begin(), inf_text.end()));
    // The user's locale gives some grouping of the same digits.
    std::wstring digits;
    for (wchar_t c : FormatLocaleInteger(-1234567)) {
        if (c >= L'0' && c <= L'9') digits.push_back(c);
    }
    EXPECT_EQ(digits, L"1234567");
}

TEST(DpiScope, RestoresTheThreadsAwareness) {
    const DPI_AWARENESS_CONTEXT before = GetThreadDpiAwarenessContext();
    { DpiScope scope; }
    EXPECT_TRUE(AreDpiAwarenessContextsEqual(before, GetThreadDpiAwarenessContext()));
}

} // namespace
} // namespace quillspring
