// Numbers with the user's locale separators, through the system's number formatter.
#include <windows.h>

#include "host/i18n/locale.h"

namespace quillspring {
namespace {

// A result longer than this makes the system formatter fail, and FormatNumberText then returns the
// plain text.
constexpr int kFormattedChars = 96;

// GetLocaleInfoEx counts the terminator, so got - 1 characters are kept. Example: "," gives got 2
// and a 1-character text. A value too long for the buffer fails and reads as nullopt.
std::optional<std::wstring> ReadLocaleText(LCTYPE type, int max_chars) {
    std::wstring text(static_cast<size_t>(max_chars) + 1, L'\0');
    const int got = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, type, text.data(), max_chars + 1);
    if (got <= 0) return std::nullopt; // unreadable, or longer than we take
    text.resize(static_cast<size_t>(got - 1));
    return text;
}

} // namespace

LocaleNumberTexts ReadUserLocaleNumberTexts() {
    LocaleNumberTexts texts;
    // The separator limit of 8 matches what NumberFormatFromLocale accepts. The two single-digit
    // settings get room for 2 characters, so a longer value still reads and is refused later.
    texts.decimal_separator = ReadLocaleText(LOCALE_SDECIMAL, 8);
    texts.thousand_separator = ReadLocaleText(LOCALE_STHOUSAND, 8);
    texts.grouping = ReadLocaleText(LOCALE_SGROUPING, 32);
    texts.leading_zero = ReadLocaleText(LOCALE_ILZERO, 2);
    texts.negative_order = ReadLocaleText(LOCALE_INEGNUMBER, 2);
    return texts;
}

std::wstring FormatNumberText(std::string_view plain, const LocaleNumberFormat& format) {
    // Widening char by char holds because the plain text is ASCII.
    const std::wstring value(plain.begin(), plain.end()); // ASCII digits, sign and point
    // NUMBERFMTW takes non-const pointers, so the separators are copied out of the const format.
    std::wstring decimal = format.decimal_separator;
    std::wstring thousand = format.thousand_separator;
    NUMBERFMTW fmt{};
    fmt.NumDigits = format.decimals;
    fmt.LeadingZero = format.leading_zero ? 1 : 0;
    fmt.Grouping = format.grouping;
    fmt.lpDecimalSep = decimal.data();
    fmt.lpThousandSep = thousand.data();
    fmt.NegativeOrder = format.negative_order;
    wchar_t out[kFormattedChars];
    const int got =
        GetNumberFormatEx(LOCALE_NAME_USER_DEFAULT, 0, value.c_str(), &fmt, out, kFormattedChars);
    if (got <= 0) return value;
    // got includes the terminator.
    return std::wstring(out, static_cast<size_t>(got - 1));
}

// The user's locale is read again on each call.
std::wstring FormatLocaleInteger(int64_t value) {
    return FormatNumberText(PlainIntegerText(value),
                            NumberFormatFromLocale(0, ReadUserLocaleNumberTexts()));
}

std::wstring FormatLocaleDecimal(double value, int digits) {
    // Negative digits mean 0 decimals, matching PlainDecimalText's clamp; counts above 9 are
    // capped to 9 on both sides.
    const unsigned decimals = digits > 0 ? static_cast<unsigned>(digits) : 0;
    return FormatNumberText(PlainDecimalText(value, digits),
                            NumberFormatFromLocale(decimals, ReadUserLocaleNumberTexts()));
}

} // namespace quillspring
