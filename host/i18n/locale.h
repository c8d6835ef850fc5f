// What the host's windows need beyond the string loader: numbers with the user's locale
// separators, the language segment of the product's help addresses, and DpiScope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillspring {

// The help site's language segment for a locale tag ("zh-Hant-TW" -> "zh-tw"); empty for
// languages whose pages live at the site's root (English among them).
std::string HelpLanguageSegment(std::string_view locale_tag);
// prefix + segment + "/" + the rest of the url, or the url unchanged when the prefix is empty, the
// url does not start with it, or the language has no segment.
std::string LocalizeHelpUrl(std::string_view url, std::string_view prefix,
                            std::string_view locale_tag);

// The number format handed to the system's formatter.
struct LocaleNumberFormat {
    unsigned decimals = 0;
    bool leading_zero = true;
    unsigned grouping = 3;
    std::wstring decimal_separator = L".";
    std::wstring thousand_separator = L",";
    unsigned negative_order = 1;
};

// The user's locale values as read; a value that could not be read stays empty.
struct LocaleNumberTexts {
    std::optional<std::wstring> decimal_separator;  // LOCALE_SDECIMAL
    std::optional<std::wstring> thousand_separator; // LOCALE_STHOUSAND
    std::optional<std::wstring> grouping;           // LOCALE_SGROUPING, such as "3;2;0"
    std::optional<std::wstring> leading_zero;       // LOCALE_ILZERO
    std::optional<std::wstring> negative_order;     // LOCALE_INEGNUMBER
};

// "3;0" -> 3, "3;2;0" -> 32, "3" -> 30, "" -> 0: the digits as one number, divided by ten when the
// last is 0, else multiplied by ten.
unsigned GroupingFromLocaleText(std::wstring_view text);
LocaleNumberFormat NumberFormatFromLocale(unsigned decimals, const LocaleNumberTexts& texts);
// The unformatted text the system's formatter starts from ("%lld", "%.*f").
std::string PlainIntegerText(int64_t value);
std::string PlainDecimalText(double value, int digits);

// Windows: the number with the user's locale separators, or the plain text when the system
// cannot format it (NaN, infinity, too long).
std::wstring FormatNumberText(std::string_view plain, const LocaleNumberFormat& format);
LocaleNumberTexts ReadUserLocaleNumberTexts();
std::wstring FormatLocaleInteger(int64_t value);
std::wstring FormatLocaleDecimal(double value, int digits);

// Sets the calling thread's DPI awareness to per-monitor v2 for its lifetime and restores the
// previous one afterwards. Wine refuses v2; then there is nothing to restore.
class DpiScope {
public:
    DpiScope();
    ~DpiScope();
    DpiScope(const DpiScope&) = delete;
    DpiScope& operator=(const DpiScope&) = delete;

private:
    void* previous_ = nullptr;
};

} // namespace quillspring
