/*
 * Builds the script that gives the settings page its texts and places it in the page.
 * BuildPageStringsScript walks kNames in order, asks the caller's lookup for each id, and writes
 * each non-empty text as a name:text pair into a window.QS_I18N object. It then adds whichever
 * members of the network banner plural family exist. JsStringLiteral quotes the language tag,
 * every name and every text. InsertStringsScript then splices the finished script over the page's
 * first marker, and nothing is kept between calls.
 */
#include "host/settings_window/page_strings.h"

#include <array>
#include <cstdio>

#include "host/base/log.h"

namespace quillspring {
namespace {

// The 104 in the type must match the entries. More entries fail to compile, and fewer would leave
// trailing entries with a null name and id 0. The entries' order is the order the pairs appear in
// the script.
constexpr std::array<PageStringName, 104> kNames = {{
    {"IDS_SETTINGS_TITLE", 1600},
    {"IDS_LIST_SEP", 101},
    {"IDS_LIST_LAST", 102},
    {"IDS_QUOTED", 103},
    {"IDS_SET_BRAND_SUB", 3000},
    {"IDS_SET_OPEN_DISPLAYS", 3001},
    {"IDS_SET_OPEN_FILE", 3002},
    {"IDS_SET_OPEN_LOG", 3003},
    {"IDS_SET_COPY_SUPPORT", 3026},
    {"IDS_SET_COPIED", 3027},
    {"IDS_SET_COPY_FAILED", 3028},
    {"IDS_SET_NETBANNER_HEAD", 3004},
    {"IDS_SET_CPUENC_HEAD", 3164},
    {"IDS_SET_CPUENC_PORTABLE", 3165},
    {"IDS_SET_CPUENC_NODRIVER", 3166},
    {"IDS_SET_CPUENC_OTHER", 3167},
    {"IDS_SET_CPUENC_LEARN", 3168},
    {"IDS_SET_MAKE_PRIVATE", 3007},
    {"IDS_SET_RESTART_HEAD", 3008},
    {"IDS_SET_RESTART_CHANGED", 3009},
    {"IDS_SET_RESTART_NOW", 3010},
    {"IDS_SET_TAG_NEEDS_RESTART", 3011},
    {"IDS_SET_INJECT_DISPLAY_PLACEHOLDER", 3012},
    {"IDS_SET_RESET_ARM", 3013},
    {"IDS_SET_RESET_GO", 3014},
    {"IDS_SET_CANCEL", 3015},
    {"IDS_SET_DEVICES_HEAD", 3016},
    {"IDS_SET_DEVICES_EMPTY", 3017},
    {"IDS_SET_DEVICE_NAME", 3018},
    {"IDS_SET_SAVE", 3019},
    {"IDS_SET_RENAME", 3020},
    {"IDS_SET_FORGET", 3021},
    {"IDS_SET_LAST_SEEN_NOW", 3022},
    {"IDS_SET_LAST_SEEN", 3023},
    {"IDS_SET_ABOUT_VERSION", 3024},
    {"IDS_SET_STARTUP_TITLE", 3100},
    {"IDS_SET_STARTUP_BLURB", 3101},
    {"IDS_SET_AUTOSTART_LABEL", 3102},
    {"IDS_SET_AUTOSTART_DESC", 3103},
    {"IDS_SET_STARTUP_NOTE", 3104},
    {"IDS_SET_LANGUAGE_LABEL", 3160},
    {"IDS_SET_LANGUAGE_DESC", 3161},
    {"IDS_SET_LANGUAGE_SYSTEM", 3162},
    {"IDS_SET_LANGUAGE_SHORT", 3163},
    {"IDS_SET_DISPLAY_TITLE", 3105},
    {"IDS_SET_DISPLAY_BLURB", 3106},
    {"IDS_SET_COMMIT_RES_LABEL", 3107},
    {"IDS_SET_COMMIT_RES_DESC", 3108},
    {"IDS_SET_REPOSITION_LABEL", 3109},
    {"IDS_SET_REPOSITION_DESC", 3110},
    {"IDS_SET_DISPLAY_NOTE", 3111},
    {"IDS_SET_PEN_TITLE", 3112},
    {"IDS_SET_PEN_BLURB", 3113},
    {"IDS_SET_STYLUS_LABEL", 3114},
    {"IDS_SET_STYLUS_DESC", 3115},
    {"IDS_SET_PEN_HID_LABEL", 3116},
    {"IDS_SET_PEN_HID_DESC", 3117},
    {"IDS_SET_WINTAB_LABEL", 3118},
    {"IDS_SET_WINTAB_DESC", 3119},
    {"IDS_SET_PEN_GEOM_LABEL", 3120},
    {"IDS_SET_PEN_GEOM_DESC", 3121},
    {"IDS_SET_MACRO_LABEL", 3122},
    {"IDS_SET_MACRO_DESC", 3123},
    {"IDS_SET_WINTAB_SLOT_LABEL", 3124},
    {"IDS_SET_WINTAB_SLOT_DESC", 3125},
    {"IDS_SET_CONNECTION_TITLE", 3126},
    {"IDS_SET_CONNECTION_BLURB", 3127},
    {"IDS_SET_WIFI_SHORT", 3128},
    {"IDS_SET_WIFI_LABEL", 3129},
    {"IDS_SET_WIFI_DESC", 3130},
    {"IDS_SET_WIFI_ONLY_SHORT", 3131},
    {"IDS_SET_WIFI_ONLY_LABEL", 3132},
    {"IDS_SET_WIFI_ONLY_DESC", 3133},
    {"IDS_SET_USBMUX_LABEL", 3134},
    {"IDS_SET_USBMUX_DESC", 3135},
    {"IDS_SET_WIFI_PORT_LABEL", 3136},
    {"IDS_SET_WIFI_PORT_DESC", 3137},
    {"IDS_SET_CONNECT_NOTICE_LABEL", 3169},
    {"IDS_SET_CONNECT_NOTICE_DESC", 3170},
    {"IDS_SET_CONNECT_NOTICE_WIFI", 3171},
    {"IDS_SET_CONNECT_NOTICE_ALWAYS", 3172},
    {"IDS_SET_CONNECT_NOTICE_OFF", 3173},
    {"IDS_SET_CONNECTION_NOTE", 3138},
    {"IDS_SET_PAIRING_TITLE", 3139},
    {"IDS_SET_PAIRING_BLURB", 3140},
    {"IDS_SET_PAIR_REQUIRED_SHORT", 3141},
    {"IDS_SET_PAIR_REQUIRED_LABEL", 3142},
    {"IDS_SET_PAIR_REQUIRED_DESC", 3143},
    {"IDS_SET_PAIRING_NOTE", 3144},
    {"IDS_SET_ADVANCED_TITLE", 3145},
    {"IDS_SET_ADVANCED_BLURB", 3146},
    {"IDS_SET_KEEP_AWAKE_LABEL", 3147},
    {"IDS_SET_KEEP_AWAKE_DESC", 3148},
    {"IDS_SET_KEEP_DISPLAY_AWAKE_LABEL", 3149},
    {"IDS_SET_KEEP_DISPLAY_AWAKE_DESC", 3150},
    {"IDS_SET_UPDATE_CHECK_SHORT", 3151},
    {"IDS_SET_UPDATE_CHECK_LABEL", 3152},
    {"IDS_SET_UPDATE_CHECK_DESC", 3153},
    {"IDS_SET_INJECT_DISPLAY_LABEL", 3154},
    {"IDS_SET_INJECT_DISPLAY_DESC", 3155},
    {"IDS_SET_TAG_DIAGNOSTIC", 3156},
    {"IDS_SET_RESET_LABEL", 3157},
    {"IDS_SET_RESET_DESC", 3158},
    {"IDS_SET_ABOUT_TITLE", 3159},
}};

// Suffix i goes with id kPageNetbannerBase + 1 + i. So base + 2 is "_ONE" and base + 6 is
// "_OTHER", and the six entries match the loop bound of 6 below.
constexpr const char* kPluralSuffixes[] = {"_ZERO", "_ONE", "_TWO", "_FEW", "_MANY", "_OTHER"};

// first stays true until a pair is written, so commas fall only between pairs however many entries
// are skipped.
void AppendPair(std::string& out, bool& first, std::string_view name, std::string_view text) {
    if (!first) out += ',';
    first = false;
    out += JsStringLiteral(name);
    out += ':';
    out += JsStringLiteral(text);
}

} // namespace

std::span<const PageStringName> PageStringNames() {
    return kNames;
}

// Copies byte by byte and escapes only what could end the literal or the script element around it.
// Other bytes pass through unchanged, including multi-byte UTF-8 and 0x7F.
std::string JsStringLiteral(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c == 0xE2 && i + 2 < text.size() && static_cast<uint8_t>(text[i + 1]) == 0x80 &&
            (static_cast<uint8_t>(text[i + 2]) == 0xA8 ||
             static_cast<uint8_t>(text[i + 2]) == 0xA9)) {
            out += static_cast<uint8_t>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // Skips the two following bytes; the loop's ++i then moves past the third.
            i += 2;
            continue;
        }
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '<':
            out += "\\u003c";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

// Calls lookup once per table entry and six more times for the plural family. For example, if only
// id 1600 is empty, missing is 1 and the object opens with the IDS_LIST_SEP pair and no leading
// comma.
PageStringsScript BuildPageStringsScript(std::string_view language_tag,
                                         const std::function<std::string(uint32_t)>& lookup) {
    PageStringsScript result;
    std::string& out = result.script;
    out = "window.QS_I18N={\"lang\":" + JsStringLiteral(language_tag) + ",\"s\":{";
    bool first = true;
    for (const PageStringName& entry : kNames) {
        const std::string text = lookup(entry.id);
        // An empty text leaves the name out of the object entirely rather than writing an empty
        // string, and it counts as missing.
        if (text.empty()) {
            ++result.missing;
            continue;
        }
        AppendPair(out, first, entry.name, text);
    }
    // A missing plural member is skipped without counting toward missing. With only base + 2 and
    // base + 6 present, the script gets just _ONE and _OTHER, in that order.
    for (uint32_t i = 0; i < 6; ++i) {
        const std::string text = lookup(kPageNetbannerBase + 1 + i);
        if (text.empty()) continue;
        AppendPair(out, first, std::string(kPageNetbannerFamily) + kPluralSuffixes[i], text);
    }
    // One log line covers all missing names, not one line per name.
    if (result.missing > 0) {
        HostLog("[settings] %d page string(s) missing from the STRINGTABLE\n", result.missing);
    }
    // Closes the "s" object, then the QS_I18N object, then the statement.
    out += "}};";
    return result;
}

// find returns the first marker, so any later marker stays in the page. The result is the text
// before the marker, then the script, then the text after the marker's own length.
std::string InsertStringsScript(std::string_view page, std::string_view script) {
    const size_t at = page.find(kPageStringsMarker);
    // Without a marker the page comes back unchanged, so the page gets no texts.
    if (at == std::string_view::npos) {
        HostLog("[settings] page has no %s marker -- it will show string keys\n",
                std::string(kPageStringsMarker).c_str());
        return std::string(page);
    }
    std::string out(page.substr(0, at));
    out += script;
    out += page.substr(at + kPageStringsMarker.size());
    return out;
}

} // namespace quillspring
