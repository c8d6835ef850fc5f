// The settings page's texts: the names the page reads with their string ids, and the script the
// host writes into the page in place of its marker, window.QS_I18N = {lang, s: {name: text}}.
// Portable: the texts come through a lookup, so that the script is built and tested natively.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quillspring {

struct PageStringName {
    const char* name;
    uint32_t id;
};

// The 104 names in the order the script writes them.
std::span<const PageStringName> PageStringNames();
// The plural family of the network banner: members base + 1 .. base + 6.
inline constexpr char kPageNetbannerFamily[] = "IDS_SET_NETBANNER_N";
inline constexpr uint32_t kPageNetbannerBase = 8040;

inline constexpr std::string_view kPageStringsMarker = "/*@QS_I18N@*/";

// A UTF-8 text as a double-quoted script string literal that no text can break out of: no "<"
// (so "</script>" cannot end the element), no raw line separators.
std::string JsStringLiteral(std::string_view text);

// lookup: an id's text in UTF-8, empty when the table lacks it. A missing name is left out and
// counted (logged once); a missing plural member is no error.
struct PageStringsScript {
    std::string script;
    int missing = 0;
};
PageStringsScript BuildPageStringsScript(std::string_view language_tag,
                                         const std::function<std::string(uint32_t)>& lookup);

// The page with its first marker replaced by the script; unchanged (and logged) without one.
std::string InsertStringsScript(std::string_view page, std::string_view script);

} // namespace quillspring
