// settings.json: a flat JSON object in a restricted dialect of our own, read all or nothing, and
// written one key per line in table order.
#include <optional>

#include "common/text_kit.h"
#include "host/settings/host_settings.h"

namespace quillspring {
namespace {

void ApplyFileValue(HostSettings& s, std::string_view key, std::string_view value, bool quoted) {
    for (const SettingKeyRow& row : SwitchKeyRows()) {
        if (key != row.key) continue;
        s.*row.field = value == "true" ? true : value == "false" ? false : ParseBoolText(value);
        return;
    }
    const PortKeyRow& port_row = WifiPortKeyRow();
    if (key == port_row.key) {
        uint16_t port = 0;
        if (ParsePortText(value, port)) s.*port_row.field = port;
        return;
    }
    for (const TextKeyRow& row : TextKeyRows()) {
        if (key != row.key) continue;
        if (quoted && row.valid(value)) s.*row.field = std::string(value);
        return;
    }
    // Unknown keys are read and ignored.
}

std::string MalformedKey(size_t offset) {
    return "malformed key near offset " + std::to_string(offset);
}

}  // namespace

HostSettings ParseSettingsJson(std::string_view text, const HostSettings& base,
                               std::string& error) {
    error.clear();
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
            const size_t key_offset = cursor.Offset();
            std::optional<std::string> key = cursor.QuotedString();
            if (!key) {
                error = MalformedKey(key_offset);
                return base;
            }
            cursor.SkipSpace();
            if (!cursor.Consume(':')) {
                error = MalformedKey(cursor.Offset());
                return base;
            }
            cursor.SkipSpace();
            const std::string malformed_value = "malformed value for \"" + *key + "\"";
            if (cursor.Peek() == '"' && !cursor.AtEnd()) {
                std::optional<std::string> value = cursor.QuotedString();
                if (!value) {
                    error = malformed_value;
                    return base;
                }
                ApplyFileValue(result, *key, *value, true);
            } else {
                std::string_view token = cursor.BareToken();
                if (token.empty() || token.front() == '{' || token.front() == '[') {
                    error = malformed_value;
                    return base;
                }
                ApplyFileValue(result, *key, token, false);
            }
            cursor.SkipSpace();
            if (cursor.Consume(',')) continue;
            if (cursor.Consume('}')) break;
            error = cursor.AtEnd() ? "settings object not closed: \"}\" missing at the end"
                                   : "trailing content after the settings object";
            return base;
        }
    }
    cursor.SkipSpace();
    if (!cursor.AtEnd()) {
        error = "trailing content after the settings object";
        return base;
    }
    return result;
}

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

}  // namespace quillspring
