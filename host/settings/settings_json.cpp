// settings.json: a flat JSON object in a restricted dialect of our own, read all or nothing, and
// written one key per line in table order.
#include "host/settings/host_settings.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quillspring {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing above
// U+10FFFF. The file is UTF-8 text; bytes that are not would reach the log and the console as
// they are.
bool IsValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        const auto second = static_cast<uint8_t>(text[i + 1]);
        if (second < low || second > high) return false;
        for (size_t k = 2; k < length; ++k) {
            if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// A value from the file as a log line shows it: quoted, escaped, at most about 40 bytes, never
// cut inside a character.
std::string QuotedForLog(std::string_view value) {
    constexpr size_t kShown = 40;
    std::string_view shown = value.substr(0, kShown);
    if (shown.size() < value.size()) {
        size_t end = shown.size();
        while (end > 0 && (static_cast<uint8_t>(value[end]) & 0xC0) == 0x80) --end;
        shown = value.substr(0, end);
    }
    return "\"" + JsonEscape(shown) + (shown.size() < value.size() ? "...\"" : "\"");
}

class SettingsCursor {
public:
    explicit SettingsCursor(std::string_view text) : text_(text) {}

    size_t Offset() const { return pos_; }
    bool AtEnd() const { return pos_ >= text_.size(); }
    char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
    void Advance() { ++pos_; }

    void SkipByteOrderMark() {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    }
    void SkipSpace() {
        while (!AtEnd() && IsJsonSpace(text_[pos_])) ++pos_;
    }
    bool Consume(char c) {
        if (AtEnd() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }

    // A quoted string with the dialect's escapes; nullopt when it is malformed.
    std::optional<std::string> QuotedString() {
        if (!Consume('"')) return std::nullopt;
        std::string out;
        while (!AtEnd()) {
            char c = text_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (AtEnd()) return std::nullopt;
            char e = text_[pos_++];
            switch (e) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                if (text_.size() - pos_ < 4) return std::nullopt;
                unsigned value = 0;
                for (int i = 0; i < 4; ++i) {
                    int d = HexDigit(text_[pos_++]);
                    if (d < 0) return std::nullopt;
                    value = value * 16 + static_cast<unsigned>(d);
                }
                // The dialect carries only ASCII through \u; anything above is dropped.
                if (value <= 0x7F) out.push_back(static_cast<char>(value));
                break;
            }
            default: out.push_back(e); break;  // \" \\ \/ and even \b stand for themselves
            }
        }
        return std::nullopt;
    }

    // A bare token: up to ',', '}' or white space.
    std::string_view BareToken() {
        size_t start = pos_;
        while (!AtEnd() && text_[pos_] != ',' && text_[pos_] != '}' && !IsJsonSpace(text_[pos_])) {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

void ApplyFileValue(HostSettings& s, std::string_view key, std::string_view value, bool quoted,
                    std::vector<std::string>* ignored) {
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
        if (quoted && row.valid(value)) {
            s.*row.field = std::string(value);
        } else if (ignored && row.field == &HostSettings::connectNotice) {
            ignored->push_back(std::string(row.key) + " " +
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

}  // namespace

HostSettings ParseSettingsJson(std::string_view text, const HostSettings& base,
                               std::string& error, std::vector<std::string>* ignored) {
    error.clear();
    std::vector<std::string> notes;
    SettingsCursor cursor(text);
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
            if (cursor.Peek() == '"' && !cursor.AtEnd()) {
                std::optional<std::string> value = cursor.QuotedString();
                if (!value || !IsValidUtf8(*value)) {
                    error = malformed_value;
                    return base;
                }
                ApplyFileValue(result, *key, *value, true, &notes);
            } else {
                std::string_view token = cursor.BareToken();
                if (token.empty() || token.front() == '{' || token.front() == '[') {
                    error = malformed_value;
                    return base;
                }
                if (!IsValidUtf8(token)) {
                    error = malformed_value;
                    return base;
                }
                ApplyFileValue(result, *key, token, false, &notes);
            }
            cursor.SkipSpace();
            if (cursor.Consume(',')) continue;
            if (cursor.Consume('}')) break;
            error = "trailing content after the settings object";
            return base;
        }
    }
    cursor.SkipSpace();
    if (!cursor.AtEnd()) {
        error = "trailing content after the settings object";
        return base;
    }
    // Only a file that is used at all has values that were ignored.
    if (ignored) ignored->insert(ignored->end(), notes.begin(), notes.end());
    return result;
}

std::string JsonEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                out += buf;
            } else {
                out.push_back(c);
            }
        }
    }
    return out;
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
