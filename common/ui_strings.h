// The string loader: user-visible texts by id from the program's string tables, in the chosen UI
// language with a fallback to the language the system's resource loader picks, with %1..%9
// arguments and plural families chosen by each language's rules.
//
// This unit needs nothing but kernel32, so the device-host service compiles it in as well. Number
// formatting, help addresses and DpiScope live in locale.h. Log lines, the support report and
// console output are English and never come through here.
//
// The chosen language is set at most once, by main before any window exists; lookups only read
// resources and are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillspring {

// Ids of the general strings every table holds.
enum UiStringId : uint32_t {
    kStrLanguageTag = 100, // "en-US"
    kStrListSeparator = 101,
    kStrListLastSeparator = 102,
    kStrQuoted = 103,
    kStrUsb = 104,
    kStrWifi = 105,
    kStrLanguageName = 106, // "English"
};

// The string block that holds ids 96..111: its languages are the languages the program ships.
inline constexpr uint32_t kLanguageBlock = 100 / 16 + 1;

struct UiLanguage {
    std::wstring tag;  // string 100
    std::wstring name; // string 106, or the tag when the table has none
    uint16_t langid = 0;
};

// Plural categories, also the offset from a family's base id minus one.
enum class PluralCategory : int { Zero = 0, One = 1, Two = 2, Few = 3, Many = 4, Other = 5 };

// --- Pure rules (portable) ---

// "%%" becomes "%", "%1".."%9" the arguments (nothing when missing); any other '%' stays. One pass:
// a "%1" inside an argument is not expanded again.
std::wstring SubstituteMessageArgs(std::wstring_view text, std::span<const std::wstring> args);
// The primary subtag in lower case ("iw" -> "he", "in" -> "id"); empty unless it is all letters.
std::wstring NormalizeLanguageTag(std::wstring_view tag);
int PluralFormIndex(std::wstring_view tag, int64_t count);
// Entry `index` (0..15) of a string block: a run of counted strings, each a 16-bit length and that
// many UTF-16 units. Empty when the block ends before the entry or its full length.
std::wstring FindStringInBlock(std::span<const uint8_t> block, unsigned index);
// The text of a plural family for a count: base + category + 1, else base + 6 ("other").
std::wstring SelectPluralText(uint32_t base_id, int64_t count,
                              const std::function<std::wstring(uint32_t)>& lookup);
// The first language whose tag equals the given one ignoring ASCII case.
std::optional<UiLanguage> FindUiLanguage(std::span<const UiLanguage> languages,
                                         std::wstring_view tag);

// --- Resources (Windows) ---

// `module` is the module whose tables are read; null means this program.
std::wstring LoadStringForLanguage(uint32_t id, uint16_t langid, const void* module = nullptr);
// The system's choice of language for the module, as LoadStringW finds it.
std::wstring LoadStringSystemChoice(uint32_t id, const void* module = nullptr);
// The text in the chosen language (0: none) when that table has it, else the system's choice.
std::wstring LoadUiStringFor(uint32_t id, uint16_t chosen_langid, const void* module = nullptr);
std::wstring LoadUiString(uint32_t id); // in ChosenUiLanguage(), from this program
std::wstring FormatUiString(uint32_t id, std::span<const std::wstring> args);
std::wstring FormatUiPlural(uint32_t base_id, int64_t count, std::span<const std::wstring> args);
std::vector<UiLanguage> ListUiLanguages(const void* module = nullptr);
// Chooses the language with that tag (ignoring case) and sets the process's preferred UI languages
// to it and en-US; false, with nothing changed, when the program does not ship it.
[[nodiscard]] bool ApplyUiLanguage(std::wstring_view tag);
uint16_t ChosenUiLanguage(); // 0: follow Windows

// UTF-8 <-> UTF-16 with the system's converter; empty for empty or unconvertible input.
std::wstring Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::wstring_view text);

} // namespace quillspring
