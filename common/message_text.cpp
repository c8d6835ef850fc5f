// The loader's pure rules: argument substitution, language tags, plural rules and the layout of a
// string block.
#include "common/ui_strings.h"

namespace quillspring {
namespace {

wchar_t AsciiLower(wchar_t c) {
    // Only ASCII A to Z are folded; every other character passes through unchanged.
    return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c;
}

bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

bool Between(uint64_t v, uint64_t lo, uint64_t hi) {
    return v >= lo && v <= hi;
}

} // namespace

std::wstring SubstituteMessageArgs(std::wstring_view text, std::span<const std::wstring> args) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        // At the last character next is L'\0', so a trailing '%' matches neither case and is
        // copied as is.
        const wchar_t next = i + 1 < text.size() ? text[i + 1] : L'\0';
        if (c == L'%' && next == L'%') {
            out.push_back(L'%');
            ++i;
        } else if (c == L'%' && next >= L'1' && next <= L'9') {
            // %1 selects args[0] and %9 selects args[8]; a number with no argument, such as %3
            // with two arguments, expands to nothing. Only one digit is read, so %10 becomes
            // args[0] followed by '0'.
            const size_t n = static_cast<size_t>(next - L'1');
            if (n < args.size()) out += args[n];
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::wstring NormalizeLanguageTag(std::wstring_view tag) {
    std::wstring out;
    for (wchar_t c : tag) {
        // Only the primary subtag is kept: "pt-BR" and "PT_br" both give "pt".
        if (c == L'-' || c == L'_') break;
        c = AsciiLower(c);
        // Any non-letter before the first separator gives an empty tag, which matches no language
        // below and falls to the last rule.
        if (c < L'a' || c > L'z') return {};
        out.push_back(c);
    }
    // The deprecated ISO 639 codes iw and in become he and id.
    if (out == L"iw") return L"he";
    if (out == L"in") return L"id";
    return out;
}

int PluralFormIndex(std::wstring_view tag, int64_t count) {
    // The magnitude as unsigned, so that the most negative count has one too.
    const uint64_t n = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
    // millions is true for nonzero multiples of 1000000, such as 2000000, and selects many in
    // French, Portuguese, Spanish and Italian.
    const bool millions = n != 0 && n % 1000000 == 0;
    const std::wstring lang = NormalizeLanguageTag(tag);
    // Indices returned are 0 zero (Arabic only), 1 one, 2 two, 3 few, 4 many, 5 other.
    const int one = 1, two = 2, few = 3, many = 4, other = 5;
    if (lang == L"ja" || lang == L"ko" || lang == L"zh" || lang == L"id" || lang == L"vi") {
        return other;
    }
    if (lang == L"ru") {
        // In Russian, 21 gives one and 11 gives many; 22 gives few and 12 gives many.
        if (n % 10 == 1 && n % 100 != 11) return one;
        if (Between(n % 10, 2, 4) && !Between(n % 100, 12, 14)) return few;
        return many;
    }
    if (lang == L"pl") {
        if (n == 1) return one;
        // Polish differs from Russian only in the one form: 21 gives many, not one.
        if (Between(n % 10, 2, 4) && !Between(n % 100, 12, 14)) return few;
        return many;
    }
    if (lang == L"ar") {
        if (n == 0) return 0;
        if (n == 1) return one;
        if (n == 2) return two;
        // In Arabic, 103 gives few (103 % 100 = 3), 111 gives many, and 100 and 102 give other.
        if (Between(n % 100, 3, 10)) return few;
        if (n % 100 >= 11) return many;
        return other;
    }
    if (lang == L"he") return n == 1 ? one : n == 2 ? two : other;
    // French and Portuguese treat 0 and 1 alike as one.
    if (lang == L"fr" || lang == L"pt") return n <= 1 ? one : millions ? many : other;
    if (lang == L"es" || lang == L"it") return n == 1 ? one : millions ? many : other;
    return n == 1 ? one : other;
}

std::wstring FindStringInBlock(std::span<const uint8_t> block, unsigned index) {
    size_t pos = 0;
    // Entries are walked from the start of the block. Each entry is a u16 little-endian character
    // count followed by that many UTF-16LE units, and earlier entries are skipped by their length.
    for (unsigned entry = 0; entry <= index; ++entry) {
        // Each step checks the remaining size before advancing, so pos never passes block.size()
        // and these subtractions cannot wrap.
        if (block.size() - pos < 2) return {};
        const size_t length = block[pos] | (static_cast<size_t>(block[pos + 1]) << 8);
        pos += 2;
        // An entry that runs past the block gives an empty string, as does an index past the last
        // entry; both look the same as an empty entry.
        if (block.size() - pos < length * 2) return {};
        if (entry == index) {
            std::wstring text;
            text.reserve(length);
            for (size_t i = 0; i < length; ++i) {
                text.push_back(
                    static_cast<wchar_t>(block[pos + 2 * i] | (block[pos + 2 * i + 1] << 8)));
            }
            return text;
        }
        pos += length * 2;
    }
    return {};
}

std::wstring SelectPluralText(uint32_t base_id, int64_t count,
                              const std::function<std::wstring(uint32_t)>& lookup) {
    const int category = PluralFormIndex(lookup(kStrLanguageTag), count);
    // Plural variants follow base_id, with category c at base_id + c + 1; Russian few (3), for
    // example, is at base_id + 4.
    std::wstring text = lookup(base_id + static_cast<uint32_t>(category) + 1);
    // An empty variant falls back to the Other category's string; if that is empty too, the result
    // is empty.
    if (text.empty()) text = lookup(base_id + static_cast<uint32_t>(PluralCategory::Other) + 1);
    return text;
}

std::optional<UiLanguage> FindUiLanguage(std::span<const UiLanguage> languages,
                                         std::wstring_view tag) {
    for (const UiLanguage& language : languages) {
        // Tags are compared ignoring ASCII case, and the first match is returned.
        if (EqualsIgnoringAsciiCase(language.tag, tag)) return language;
    }
    return std::nullopt;
}

} // namespace quillspring
