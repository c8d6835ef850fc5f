// String tables from the module's resources. Only kernel32 is used: the system's choice of
// language is the language-neutral FindResourceW lookup, which is what LoadStringW does inside
// (it lives in user32, which the service does not load).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "common/ui_strings.h"

namespace quillspring {
namespace {

// The language that ApplyUiLanguage chose. Zero means none was chosen, and LoadUiStringFor then
// goes straight to the system's choice.
std::atomic<uint16_t> g_chosen_langid{0};

// A null module means the executable itself, through GetModuleHandleW(nullptr).
HMODULE ModuleOrSelf(const void* module) {
    return module ? static_cast<HMODULE>(const_cast<void*>(module)) : GetModuleHandleW(nullptr);
}

// String resources are kept in blocks of 16, and block id / 16 + 1 holds the string. Example: id
// 35 is in block 3, at index 35 % 16 = 3.
LPCWSTR BlockName(uint32_t id) {
    return MAKEINTRESOURCEW(id / 16 + 1);
}

// Empty when the block was not found, or when it cannot be loaded or locked. Otherwise the block's
// bytes and the index within it go to FindStringInBlock.
std::wstring EntryOfResource(HMODULE module, HRSRC resource, uint32_t id) {
    if (!resource) return {};
    HGLOBAL loaded = LoadResource(module, resource);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return {};
    const DWORD size = SizeofResource(module, resource);
    return FindStringInBlock(std::span(static_cast<const uint8_t*>(data), size), id % 16);
}

// param carries the vector. Returning TRUE keeps the enumeration going, so every language of the
// block is collected.
BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD langid, LONG_PTR param) {
    reinterpret_cast<std::vector<uint16_t>*>(param)->push_back(langid);
    return TRUE;
}

} // namespace

std::wstring LoadStringForLanguage(uint32_t id, uint16_t langid, const void* module) {
    // MAKEINTRESOURCEW keeps only 16 bits, so a larger id would name some other block; such ids
    // give an empty string.
    if (id > 0xFFFF) return {};
    HMODULE m = ModuleOrSelf(module);
    return EntryOfResource(m, FindResourceExW(m, RT_STRING, BlockName(id), langid), id);
}

std::wstring LoadStringSystemChoice(uint32_t id, const void* module) {
    if (id > 0xFFFF) return {};
    HMODULE m = ModuleOrSelf(module);
    return EntryOfResource(m, FindResourceW(m, BlockName(id), RT_STRING), id);
}

// An empty result in the chosen language falls back to the system's choice, so an empty entry and
// a missing one behave alike.
std::wstring LoadUiStringFor(uint32_t id, uint16_t chosen_langid, const void* module) {
    if (chosen_langid != 0) {
        std::wstring text = LoadStringForLanguage(id, chosen_langid, module);
        if (!text.empty()) return text;
    }
    return LoadStringSystemChoice(id, module);
}

std::wstring LoadUiString(uint32_t id) {
    // The global is read on every call, so a language applied on another thread takes effect from
    // the next load.
    return LoadUiStringFor(id, g_chosen_langid.load());
}

std::wstring FormatUiString(uint32_t id, std::span<const std::wstring> args) {
    return SubstituteMessageArgs(LoadUiString(id), args);
}

std::wstring FormatUiPlural(uint32_t base_id, int64_t count, std::span<const std::wstring> args) {
    return SubstituteMessageArgs(SelectPluralText(base_id, count, &LoadUiString), args);
}

std::vector<UiLanguage> ListUiLanguages(const void* module) {
    HMODULE m = ModuleOrSelf(module);
    std::vector<uint16_t> langids;
    // Languages are taken from the block that holds kStrLanguageTag only; a language whose
    // resources lack that block is not listed.
    EnumResourceLanguagesW(m, RT_STRING, BlockName(kStrLanguageTag), &CollectLanguage,
                           reinterpret_cast<LONG_PTR>(&langids));
    std::vector<UiLanguage> languages;
    for (uint16_t langid : langids) {
        UiLanguage language;
        language.langid = langid;
        language.tag = LoadStringForLanguage(kStrLanguageTag, langid, module);
        // A language without a tag string is skipped. A missing name falls back to the tag, and
        // sorting by tag gives a fixed order whatever order the enumeration returns.
        if (language.tag.empty()) continue;
        language.name = LoadStringForLanguage(kStrLanguageName, langid, module);
        if (language.name.empty()) language.name = language.tag;
        languages.push_back(std::move(language));
    }
    std::sort(languages.begin(), languages.end(),
              [](const UiLanguage& a, const UiLanguage& b) { return a.tag < b.tag; });
    return languages;
}

bool ApplyUiLanguage(std::wstring_view tag) {
    const std::vector<UiLanguage> languages = ListUiLanguages();
    const std::optional<UiLanguage> found = FindUiLanguage(languages, tag);
    // An unknown tag leaves the earlier choice and the process language list unchanged.
    if (!found) return false;
    g_chosen_langid.store(found->langid);
    // Double-NUL-terminated: the chosen tag, then en-US as the last resort.
    std::wstring list = found->tag + L'\0';
    if (found->tag != L"en-US") list += std::wstring(L"en-US") + L'\0';
    list += L'\0';
    ULONG count = 0;
    // Returns true once the language id is stored, whatever SetProcessPreferredUILanguages
    // reports.
    SetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, list.c_str(), &count);
    return true;
}

uint16_t ChosenUiLanguage() {
    return g_chosen_langid.load();
}

std::wstring Utf8ToUtf16(std::string_view text) {
    // Empty input, input longer than INT_MAX and failed conversion all give an empty string. The
    // first call measures the output and the second fills it.
    if (text.empty() || text.size() > INT_MAX) return {};
    const int size = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (needed <= 0) return {};
    std::wstring out(static_cast<size_t>(needed), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), needed) != needed) return {};
    return out;
}

std::string Utf16ToUtf8(std::wstring_view text) {
    // Works like Utf8ToUtf16 in the other direction: it measures first, then converts, and gives
    // an empty string for empty, oversized or failed input.
    if (text.empty() || text.size() > INT_MAX) return {};
    const int size = static_cast<int>(text.size());
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string out(static_cast<size_t>(needed), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), needed, nullptr, nullptr) !=
        needed) {
        return {};
    }
    return out;
}

} // namespace quillspring
