// The shipped string tables, as compiled into this program: the ten languages, their tags and
// names, and the same ids with the same %1..%9 arguments in every language.
#include <windows.h>

#include <gtest/gtest.h>
#include <map>
#include <set>

#include "host/i18n/ui_strings.h"

namespace quillspring {
namespace {

// One expected entry per shipped language; `langid` is matched against `UiLanguage::langid` and is
// also the language `ReadTable` loads.
struct ShippedLanguage {
    uint16_t langid;
    const wchar_t* tag;
    const wchar_t* name;
    std::set<int> plural_categories; // the plural forms its tables fill
};

// The first test requires `ListUiLanguages` to return exactly this many entries, each with this
// tag and name. `plural_categories` lists the category numbers 0..5 whose form ids must exist for
// that language; no other forms may exist.
const ShippedLanguage kShipped[] = {
    {0x0007, L"de-DE", L"Deutsch", {1, 5}},
    {0x000A, L"es-ES", L"Español", {1, 4, 5}},
    {0x000C, L"fr-FR", L"Français", {1, 4, 5}},
    {0x0010, L"it-IT", L"Italiano", {1, 4, 5}},
    {0x0011, L"ja-JP", L"日本語", {5}},
    {0x0404, L"zh-TW", L"繁體中文", {5}},
    {0x0409, L"en-US", L"English", {1, 5}},
    {0x0412, L"ko-KR", L"한국어", {5}},
    {0x0416, L"pt-BR", L"Português (Brasil)", {1, 4, 5}},
    {0x0804, L"zh-CN", L"简体中文", {5}},
};

// Each family starts a run of eight ids, and category c of a family lives at family + c + 1, so
// family 8000 uses 8001..8006. `kPluralEnd` is the last family plus eight.
constexpr uint32_t kPluralFamilies[] = {8000, 8008, 8016, 8024, 8032, 8040};
constexpr uint32_t kFirstPluralId = 8000;
constexpr uint32_t kPluralEnd = 8048;

using Table = std::map<uint32_t, std::wstring>;

// Enumeration callback for `RT_STRING`: integer block names go into the vector passed as param and
// string names are ignored. Returning `TRUE` keeps the enumeration going.
BOOL CALLBACK CollectBlock(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
    if (IS_INTRESOURCE(name)) {
        reinterpret_cast<std::vector<uint16_t>*>(param)->push_back(
            static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name)));
    }
    return TRUE;
}

// Every non-empty string of one language, walked block by block.
Table ReadTable(uint16_t langid) {
    std::vector<uint16_t> blocks;
    // Lists block names of this program's own module across all languages, so a block present in
    // only some languages still yields its ids; in the others they load as empty.
    EnumResourceNamesW(GetModuleHandleW(nullptr), RT_STRING, &CollectBlock,
                       reinterpret_cast<LONG_PTR>(&blocks));
    Table table;
    for (uint16_t block : blocks) {
        for (uint32_t index = 0; index < 16; ++index) {
            // String-table block N holds the sixteen ids (N-1)*16 through (N-1)*16+15, so block
            // 501 covers 8000..8015.
            const uint32_t id = (block - 1u) * 16u + index;
            std::wstring text = LoadStringForLanguage(id, langid);
            // Empty strings are dropped, so an empty entry and a missing one look the same to
            // every test here.
            if (!text.empty()) table[id] = std::move(text);
        }
    }
    return table;
}

// Collects the distinct argument digits %1..%9 of a string; order and repeats don't count, so "%2
// of %1" and "%1, %1 of %2" both give {1, 2}.
std::set<wchar_t> Arguments(const std::wstring& text) {
    std::set<wchar_t> args;
    // Stopping one short of the end means a lone '%' in the last position is ignored.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != L'%') continue;
        // "%%" is a literal percent; stepping past its second character keeps "%%1" from counting
        // as argument 1.
        if (text[i + 1] == L'%') {
            ++i;
        } else if (text[i + 1] >= L'1' && text[i + 1] <= L'9') {
            args.insert(text[i + 1]);
        }
    }
    return args;
}

// The plural range 8000..8047 has its own test, so the id-for-id comparison skips it.
bool IsPluralMember(uint32_t id) {
    return id >= kFirstPluralId && id < kPluralEnd;
}

TEST(StringTables, ShipTheTenLanguagesWithTheirTagsAndNames) {
    const std::vector<UiLanguage> languages = ListUiLanguages();
    ASSERT_EQ(languages.size(), std::size(kShipped));
    for (const ShippedLanguage& shipped : kShipped) {
        const auto it = std::find_if(languages.begin(), languages.end(), [&](const UiLanguage& l) {
            return l.langid == shipped.langid;
        });
        ASSERT_NE(it, languages.end()) << std::hex << shipped.langid;
        EXPECT_EQ(it->tag, shipped.tag);
        EXPECT_EQ(it->name, shipped.name); // also proves the UTF-8 sources were read as UTF-8
    }
    // Tags must be strictly ascending by wide-string comparison, which also rejects two languages
    // with the same tag.
    for (size_t i = 1; i < languages.size(); ++i) EXPECT_LT(languages[i - 1].tag, languages[i].tag);
}

TEST(StringTables, HoldTheSameIdsAndArgumentsInEveryLanguage) {
    // English is the reference; an empty English table would let every comparison below pass with
    // nothing checked.
    const Table english = ReadTable(0x0409);
    ASSERT_FALSE(english.empty());
    for (const ShippedLanguage& shipped : kShipped) {
        const Table table = ReadTable(shipped.langid);
        // en-US is itself in `kShipped`, so English is compared against itself as well.
        for (const auto& [id, text] : english) {
            if (IsPluralMember(id)) continue;
            const auto it = table.find(id);
            ASSERT_NE(it, table.end()) << shipped.tag << " lacks " << id;
            EXPECT_EQ(Arguments(it->second), Arguments(text)) << shipped.tag << " " << id;
        }
        // The reverse direction: a non-plural id that a language has but English lacks is reported
        // as extra.
        for (const auto& [id, text] : table) {
            EXPECT_TRUE(IsPluralMember(id) || english.count(id))
                << shipped.tag << " has extra " << id;
        }
    }
}

TEST(StringTables, FillThePluralFormsOfEachLanguage) {
    const Table english = ReadTable(0x0409);
    for (const ShippedLanguage& shipped : kShipped) {
        const Table table = ReadTable(shipped.langid);
        for (uint32_t family : kPluralFamilies) {
            // The English form at category 5 (family + 6) sets the arguments every filled form of
            // that family must use. `at()` throws if English lacks it, which fails the test.
            const std::set<wchar_t> args = Arguments(english.at(family + 6));
            for (int category = 0; category <= 5; ++category) {
                const uint32_t id = family + static_cast<uint32_t>(category) + 1;
                const auto it = table.find(id);
                const bool wanted = shipped.plural_categories.count(category) > 0;
                // A form must be present exactly when its category is listed, so both a missing
                // listed form and an extra unlisted one fail.
                ASSERT_EQ(it != table.end(), wanted) << shipped.tag << " " << id;
                if (wanted) {
                    EXPECT_EQ(Arguments(it->second), args) << shipped.tag << " " << id;
                }
            }
        }
        for (const auto& [id, text] : table) {
            if (!IsPluralMember(id)) continue;
            // Rounds an id down to the start of its eight-id run: 8013 gives 8013 - 5 = 8008.
            const uint32_t family = id - (id - kFirstPluralId) % 8;
            EXPECT_NE(std::find(std::begin(kPluralFamilies), std::end(kPluralFamilies), family),
                      std::end(kPluralFamilies))
                << shipped.tag << " " << id << " belongs to no family";
        }
    }
}

} // namespace
} // namespace quillspring
