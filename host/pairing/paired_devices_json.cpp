#include "host/pairing/paired_devices_json.h"

#include <charconv>
#include <limits>
#include <optional>

#include "host/pairing/base64.h"

namespace quillspring {
namespace {

void AppendMember(std::string& out, std::string_view key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":\"";
    out += EscapeStoreJson(value);
    out += '"';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A cursor over the text with the few token readers the format needs. Each reader skips the
// whitespace before its token.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // True when the next character is c (which is then consumed).
    bool Take(char c) {
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool Peek(char c) {
        SkipSpace();
        return pos_ < text_.size() && text_[pos_] == c;
    }
    // True when only white space is left.
    bool AtEnd() {
        SkipSpace();
        return pos_ >= text_.size();
    }

    std::optional<std::string> String() {
        if (!Take('"')) return std::nullopt;
        std::string out;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
            } else if (pos_ < text_.size()) {
                Unescape(out);
            }
        }
        return std::nullopt;  // no closing quote
    }

    enum class IntegerRead { Ok, Overflow, Invalid };
    // Optional sign, then decimal digits. A value outside 64 bits reads as Overflow.
    IntegerRead Integer(int64_t& value) {
        SkipSpace();
        size_t p = pos_;
        bool negative = false;
        if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) negative = text_[p++] == '-';
        const size_t digits_start = p;
        while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') ++p;
        if (p == digits_start) return IntegerRead::Invalid;
        const std::string_view digits = text_.substr(digits_start, p - digits_start);
        pos_ = p;
        uint64_t magnitude = 0;
        const auto [unused, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // of INT64_MIN
        if (ec != std::errc() || magnitude > (negative ? kMinMagnitude : kMinMagnitude - 1)) {
            return IntegerRead::Overflow;
        }
        value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
        return IntegerRead::Ok;
    }

private:
    void SkipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\t')) {
            ++pos_;
        }
    }

    // pos_ stands behind a backslash, on the escaped character.
    void Unescape(std::string& out) {
        const char e = text_[pos_++];
        switch (e) {
        case 'n':
            out += '\n';
            return;
        case 'r':
            out += '\r';
            return;
        case 't':
            out += '\t';
            return;
        case 'u':
            break;
        default:
            out += e;
            return;
        }
        // \u: four hexadecimal digits give that byte when it is at most 0x7F, otherwise nothing.
        if (text_.size() - pos_ < 4) {
            pos_ = text_.size();
            return;
        }
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = HexValue(text_[pos_ + static_cast<size_t>(i)]);
            v = h < 0 || v < 0 ? -1 : v * 16 + h;
        }
        pos_ += 4;
        if (v >= 0 && v <= 0x7F) out += static_cast<char>(v);
    }

    std::string_view text_;
    size_t pos_ = 0;
};

// One member, key already read. False when its value could not be read.
bool ReadMember(Reader& r, const std::string& key, PairedDevice& d, std::vector<uint8_t>& pk) {
    int64_t number = 0;
    if (key == "lastSeen") {
        if (r.Integer(number) != Reader::IntegerRead::Ok) return false;
        d.last_seen = number;
        return true;
    }
    if (!r.Peek('"')) {
        // Values of members we do not know are integers; read and ignored, however large.
        return r.Integer(number) != Reader::IntegerRead::Invalid;
    }
    std::optional<std::string> value = r.String();
    if (!value) return false;
    if (key == "fp")
        d.fp = std::move(*value);
    else if (key == "pk")
        pk = Base64Decode(*value);
    else if (key == "label")
        d.label = std::move(*value);
    else if (key == "deviceId")
        d.device_id = std::move(*value);
    else if (key == "kind")
        d.kind = std::move(*value);
    else if (key == "alias")
        d.alias = std::move(*value);
    return true;
}

// Reads one record after its "{". False when reading must stop; *keep says whether the record is
// whole and valid.
bool ReadRecord(Reader& r, PairedDevice& d, bool* keep) {
    std::vector<uint8_t> pk;
    bool bad = false;
    while (!r.Peek('}')) {
        std::optional<std::string> key = r.String();
        if (!key || !r.Take(':') || !ReadMember(r, *key, d, pk)) {
            bad = true;
            break;
        }
        if (!r.Take(',')) break;
    }
    if (!r.Take('}')) return false;
    *keep = !bad && pk.size() == d.pk.size();
    if (*keep) std::copy(pk.begin(), pk.end(), d.pk.begin());
    return true;
}

}  // namespace

std::string EscapeStoreJson(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<uint8_t>(c);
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
        default:
            if (b < 0x20) {
                out += "\\u00";
                out += kHex[b >> 4];
                out += kHex[b & 15];
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string SerializePairedDevices(const std::vector<PairedDevice>& devices) {
    std::string out = "[";
    for (size_t i = 0; i < devices.size(); ++i) {
        const PairedDevice& d = devices[i];
        if (i) out += ',';
        out += '{';
        AppendMember(out, "fp", d.fp);
        out += ',';
        AppendMember(out, "pk", Base64Encode(d.pk));
        out += ',';
        AppendMember(out, "label", d.label);
        for (const auto& [key, value] :
             {std::pair<std::string_view, const std::string&>{"deviceId", d.device_id},
              {"kind", d.kind},
              {"alias", d.alias}}) {
            if (value.empty()) continue;
            out += ',';
            AppendMember(out, key, value);
        }
        out += ",\"lastSeen\":";
        out += std::to_string(d.last_seen);
        out += '}';
    }
    out += ']';
    return out;
}

std::vector<PairedDevice> ParsePairedDevices(std::string_view text, bool* whole) {
    std::vector<PairedDevice> devices;
    bool ended = false;
    Reader r(text);
    if (!r.Take('[')) {
        ended = r.AtEnd();  // an empty file holds nothing that could be lost
    } else if (r.Take(']')) {
        ended = true;
    } else {
        while (r.Take('{')) {
            PairedDevice d;
            bool keep = false;
            if (!ReadRecord(r, d, &keep)) break;
            if (keep) devices.push_back(std::move(d));
            if (!r.Take(',')) {
                ended = r.Take(']');
                break;
            }
        }
    }
    if (whole) *whole = ended;
    return devices;
}

}  // namespace quillspring
