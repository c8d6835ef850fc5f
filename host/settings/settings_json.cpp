// settings.json: a flat JSON object in a restricted dialect of our own, read all or nothing, and
// written one key per line in table order.
#include <optional>
#include <string>
#include <vector>

#include "common/text_kit.h"
#include "host/settings/host_settings.h"

namespace quillspring {
namespace {

// A value from the file as a log line shows it: quoted, escaped, at most about 40 bytes, never
// cut inside a character.
std::string QuotedForLog(std::string_view value) {
    // The cut is made at 40 bytes of the raw value, before escaping, so the quoted result can be
    // longer. If the cut falls inside a multibyte character, end moves back over continuation
    // bytes. With 39 ASCII bytes followed by C3 A9, shown first ends on C3; value[40] is A9, so
    // end drops to 39 and the character is left out whole.
    constexpr size_t kShown = 40;
    std::string_view shown = value.substr(0, kShown);
    if (shown.size() < value.size()) {
        size_t end = shown.size();
        while (end > 0 && (static_cast<uint8_t>(value[end]) & 0xC0) == 0x80) --end;
        shown = value.substr(0, end);
    }
    // The ellipsis goes inside the closing quote, and only when bytes were dropped.
    return "\"" + JsonEscape(shown) + (shown.size() < value.size() ? "...\"" : "\"");
}

// Looks the key up in the switch rows, then the port row, then the text rows, and returns at the
// first match; a key in none of them changes nothing. Switches and the port treat quoted and bare
// values alike, so "tray": "true" acts the same as "tray": true.
void ApplyFileValue(HostSettings& s, std::string_view key, std::string_view value, bool quoted,
                    std::vector<std::string>* ignored) {
    for (const SettingKeyRow& row : SwitchKeyRows()) {
        if (key != row.key) continue;
        // Exact true and false are checked first. Any other text goes through ParseBoolText, so
        // "0" and an empty string give false and "yes" gives true.
        s.*row.field = value == "true" ? true : value == "false" ? false : ParseBoolText(value);
        return;
    }
    const PortKeyRow& port_row = WifiPortKeyRow();
    if (key == port_row.key) {
        uint16_t port = 0;
        // A rejected port such as 0, 65536 or abc leaves the value already in s.
        if (ParsePortText(value, port)) s.*port_row.field = port;
        return;
    }
    for (const TextKeyRow& row : TextKeyRows()) {
        if (key != row.key) continue;
        // Text keys take only quoted values: a bare token such as en-US is dropped even where the
        // row accepts any text.
        if (quoted && row.valid(value)) {
            s.*row.field = std::string(value);
        } else if (ignored && row.field == &HostSettings::connectNotice) {
            ignored->push_back(
                std::string(row.key) + " " +
                (quoted ? QuotedForLog(value) : "(unquoted) " + QuotedForLog(value)) +
                " is not \"wifi\", \"always\" or \"off\" - ignored");
        }
        return;
    }
    // Unknown keys are read and ignored.
}

std::string MalformedKey(size_t offset) {
    return "malformed key near offset " + std::to_string(offset);
}

} // namespace

// Works on a copy of base and returns base itself on every failure, so a file with an error
// changes no key even if earlier pairs were fine. Pairs apply in file order, so a repeated key
// keeps its last accepted value. The text {} returns base with no error.
HostSettings ParseSettingsJson(std::string_view text, const HostSettings& base, std::string& error,
                               std::vector<std::string>* ignored) {
    // An empty error is how callers such as LoadSettingsFile and the fuzz test tell success from
    // failure.
    error.clear();
    std::vector<std::string> notes;
    JsonCursor cursor(text);
    cursor.SkipByteOrderMark();
    cursor.SkipSpace();
    if (!cursor.Consume('{')) {
        error = "settings file is not a JSON object";
        return base;
    }
    HostSettings result = base;
    cursor.SkipSpace();
    if (!cursor.Consume('}')) {
        for (;;) {
            cursor.SkipSpace();
            // Taken before reading, so the message points at where the key starts, not where
            // reading stopped.
            const size_t key_offset = cursor.Offset();
            std::optional<std::string> key = cursor.QuotedString();
            if (!key || !IsValidUtf8(*key)) {
                error = MalformedKey(key_offset);
                return base;
            }
            cursor.SkipSpace();
            if (!cursor.Consume(':')) {
                error = MalformedKey(cursor.Offset());
                return base;
            }
            cursor.SkipSpace();
            const std::string malformed_value = "malformed value for \"" + JsonEscape(*key) + "\"";
            // The string branch is taken only when a quote really is the next byte; everything
            // else is read as a bare token.
            if (cursor.Peek() == '"' && !cursor.AtEnd()) {
                std::optional<std::string> value = cursor.QuotedString();
                if (!value || !IsValidUtf8(*value)) {
                    error = malformed_value;
                    return base;
                }
                ApplyFileValue(result, *key, *value, true, &notes);
            } else {
                std::string_view token = cursor.BareToken();
                // An empty token, as in a colon followed directly by a comma, is refused, and so
                // is a nested object or array: the dialect is flat.
                if (token.empty() || token.front() == '{' || token.front() == '[') {
                    error = malformed_value;
                    return base;
                }
                if (!IsValidUtf8(token)) {
                    error = malformed_value;
                    return base;
                }
                // Bare tokens such as true, 8080 or null go through as raw text, with quoted set
                // to false.
                ApplyFileValue(result, *key, token, false, &notes);
            }
            cursor.SkipSpace();
            if (cursor.Consume(',')) continue;
            if (cursor.Consume('}')) break;
            // Anything other than a comma or the closing brace ends the parse. The two messages
            // tell a text cut short apart from stray bytes after a value.
            error = cursor.AtEnd() ? "settings object not closed: \"}\" missing at the end"
                                   : "trailing content after the settings object";
            return base;
        }
    }
    cursor.SkipSpace();
    // Only whitespace may follow the closing brace, so a text such as {} x is refused as a whole.
    if (!cursor.AtEnd()) {
        error = "trailing content after the settings object";
        return base;
    }
    // Only a file that is used at all has values that were ignored.
    if (ignored) ignored->insert(ignored->end(), notes.begin(), notes.end());
    return result;
}

// Writes every key on every call, in table order: switches, then the port, then the texts.
// Booleans are written as true or false, the port in decimal, and texts escaped inside quotes; the
// last line has no comma. The fuzz test expects this output to parse back to the same settings.
std::string SerializeSettingsJson(const HostSettings& s) {
    std::vector<std::string> lines;
    for (const SettingKeyRow& row : SwitchKeyRows()) {
        lines.push_back(std::string("\"") + row.key + "\": " + (s.*row.field ? "true" : "false"));
    }
    const PortKeyRow& port_row = WifiPortKeyRow();
    lines.push_back(std::string("\"") + port_row.key + "\": " + std::to_string(s.*port_row.field));
    for (const TextKeyRow& row : TextKeyRows()) {
        lines.push_back(std::string("\"") + row.key + "\": \"" + JsonEscape(s.*row.field) + "\"");
    }
    std::string out = "{\n";
    for (size_t i = 0; i < lines.size(); ++i) {
        out += "  " + lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
    }
    out += "}\n";
    return out;
}

} // namespace quillspring
