// The portable half of locale.h: help-site segments and the number format's preparation.
#include "host/i18n/locale.h"

#include <algorithm>
#include <cstdio>

namespace quillspring {
namespace {

// The system's formatter takes at most nine decimals.
constexpr int kMaxDecimals = 9;
// A separator longer than this is refused and the default is kept.
constexpr size_t kMaxSeparatorChars = 8;

// Gives back the text only when it holds 1 to 8 characters. Empty or unread text gives nullopt, so
// the caller keeps its default.
std::optional<std::wstring> Separator(const std::optional<std::wstring>& text) {
    if (!text || text->empty() || text->size() > kMaxSeparatorChars) return std::nullopt;
    return text;
}

} // namespace

// Example: "zh_HK" becomes "zh-hk", its primary subtag is "zh", and it holds "-hk", so the result
// is "zh-tw".
std::string HelpLanguageSegment(std::string_view locale_tag) {
    std::string tag(locale_tag);
    for (char& c : tag) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = '-';
    }
    // With no hyphen, find gives npos and the whole tag is the primary subtag.
    const std::string primary = tag.substr(0, tag.find('-'));
    if (primary == "es" || primary == "de" || primary == "fr" || primary == "it" ||
        primary == "ja" || primary == "ko") {
        return primary;
    }
    // Only the exact tag pt-br has a folder; pt-PT and bare pt get none.
    if (primary == "pt") return tag == "pt-br" ? "pt-br" : "";
    if (primary == "zh") {
        for (const char* traditional : {"hant", "-tw", "-hk", "-mo"}) {
            if (tag.find(traditional) != std::string::npos) return "zh-tw";
        }
        return "zh-cn";
    }
    return "";
}

std::string LocalizeHelpUrl(std::string_view url, std::string_view prefix,
                            std::string_view locale_tag) {
    // The url's start is compared with the prefix; a url shorter than the prefix can never match.
    if (prefix.empty() || url.substr(0, prefix.size()) != prefix) return std::string(url);
    const std::string segment = HelpLanguageSegment(locale_tag);
    if (segment.empty()) return std::string(url);
    return std::string(prefix) + segment + "/" + std::string(url.substr(prefix.size()));
}

// Non-digits, such as the ';' separators, are skipped. Example: "3;2;0" reads 320; the last digit
// is '0', so the result is 32. "0" reads 0 and gives 0.
unsigned GroupingFromLocaleText(std::wstring_view text) {
    unsigned value = 0;
    unsigned digits = 0;
    wchar_t last = L'\0';
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') continue;
        // A longer setting is nothing the formatter accepts; keep the common grouping.
        if (++digits > 8) return 3;
        value = value * 10 + static_cast<unsigned>(c - L'0');
        last = c;
    }
    if (digits == 0) return 0;
    return last == L'0' ? value / 10 : value * 10;
}

// Starts from the defaults and overrides each field whose text was read and is acceptable.
// Decimals are capped at 9.
LocaleNumberFormat NumberFormatFromLocale(unsigned decimals, const LocaleNumberTexts& texts) {
    LocaleNumberFormat format;
    format.decimals = std::min<unsigned>(decimals, kMaxDecimals);
    if (auto sep = Separator(texts.decimal_separator)) format.decimal_separator = *sep;
    if (auto sep = Separator(texts.thousand_separator)) format.thousand_separator = *sep;
    if (texts.grouping) format.grouping = GroupingFromLocaleText(*texts.grouping);
    // Any read value other than exactly "1" turns the leading zero off.
    if (texts.leading_zero) format.leading_zero = *texts.leading_zero == L"1";
    // Only a single digit 0 to 4 is taken; anything else keeps the default of 1.
    if (texts.negative_order && texts.negative_order->size() == 1) {
        const wchar_t c = texts.negative_order->front();
        if (c >= L'0' && c <= L'4') format.negative_order = static_cast<unsigned>(c - L'0');
    }
    return format;
}

// 32 bytes hold the 20 characters of INT64_MIN and the terminator.
std::string PlainIntegerText(int64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
    return buf;
}

// Measures first, then formats into a buffer one longer for the terminator, then trims it.
// Example: digits -3 clamps to 0, so 2.4 gives "2".
std::string PlainDecimalText(double value, int digits) {
    digits = std::clamp(digits, 0, kMaxDecimals);
    const int needed = std::snprintf(nullptr, 0, "%.*f", digits, value);
    if (needed <= 0) return {};
    std::string out(static_cast<size_t>(needed) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", digits, value);
    out.resize(static_cast<size_t>(needed));
    return out;
}

} // namespace quillspring
