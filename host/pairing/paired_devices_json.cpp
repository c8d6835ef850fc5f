#include "host/pairing/paired_devices_json.h"

#include <optional>

#include "common/text_kit.h"
#include "host/pairing/base64.h"

namespace quillspring {
namespace {

void AppendMember(std::string& out, std::string_view key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":\"";
    out += JsonEscape(value);
    out += '"';
}

// The store's dialect on the shared cursor: every token reader skips the white space before it, and
// a \u escape with a digit that is not hexadecimal is dropped rather than failing the string.
class Reader {
public:
    explicit Reader(std::string_view text) : cursor_(text) {}

    // True when the next character is c (which is then consumed).
    bool Take(char c) {
        cursor_.SkipSpace();
        return cursor_.Consume(c);
    }
    bool Peek(char c) {
        cursor_.SkipSpace();
        return !cursor_.AtEnd() && cursor_.Peek() == c;
    }
    // True when only white space is left.
    bool AtEnd() {
        cursor_.SkipSpace();
        return cursor_.AtEnd();
    }

    std::optional<std::string> String() {
        cursor_.SkipSpace();
        return cursor_.QuotedString(JsonCursor::BadHexEscape::Skip);
    }
    JsonCursor::IntegerRead Integer(int64_t& value) {
        cursor_.SkipSpace();
        return cursor_.Integer(value);
    }

private:
    JsonCursor cursor_;
};

// One member, key already read. False when its value could not be read.
bool ReadMember(Reader& r, const std::string& key, PairedDevice& d, std::vector<uint8_t>& pk) {
    int64_t number = 0;
    if (key == "lastSeen") {
        if (r.Integer(number) != JsonCursor::IntegerRead::Ok) return false;
        d.last_seen = number;
        return true;
    }
    if (!r.Peek('"')) {
        // Values of members we do not know are integers; read and ignored, however large.
        return r.Integer(number) != JsonCursor::IntegerRead::Invalid;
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

} // namespace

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

std::vector<PairedDevice> ParsePairedDevices(std::string_view text, bool* intact) {
    std::vector<PairedDevice> devices;
    bool ended = false;
    bool dropped = false;
    Reader r(text);
    if (!r.Take('[')) {
        ended = r.AtEnd(); // an empty file holds nothing that could be lost
    } else if (r.Take(']')) {
        ended = r.AtEnd();
    } else {
        while (r.Take('{')) {
            PairedDevice d;
            bool keep = false;
            if (!ReadRecord(r, d, &keep)) break;
            if (keep)
                devices.push_back(std::move(d));
            else
                dropped = true;
            if (!r.Take(',')) {
                ended = r.Take(']') && r.AtEnd();
                break;
            }
        }
    }
    if (intact) *intact = ended && !dropped;
    return devices;
}

} // namespace quillspring
