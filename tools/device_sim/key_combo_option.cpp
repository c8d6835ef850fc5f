/*
 * Turns the MODS:ACTION:KEY[,KEY...] option text into a KeyCombo and frames it for sending.
 * ParseKeyComboOption splits the text on its first two colons and then on commas, and ParseNumber
 * reads each field. Any field that fails, including a value too wide for its field, makes the
 * whole option nullopt.
 */
#include "tools/device_sim/key_combo_option.h"

#include <charconv>

#include "common/stream_framing.h"

namespace quillspring::device_sim {
namespace {

// Reads decimal, or hex after a 0x prefix. The prefix is stripped only when digits follow, so "0x"
// alone is read as decimal and fails at the 'x'. It rejects an empty field and any trailing
// characters. Values above T's all-ones value are also rejected: for a uint8_t key, 0x143 is 323,
// which is above 255.
template <typename T> bool ParseNumber(std::string_view text, T& out) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
    if (value > static_cast<unsigned>(static_cast<T>(~T{}))) return false;
    out = static_cast<T>(value);
    return true;
}

} // namespace

std::optional<KeyCombo> ParseKeyComboOption(std::string_view text) {
    const size_t first = text.find(':');
    // Without a second colon, as in 0x3:0x43, there is no action field, and the text is refused.
    const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    KeyCombo combo;
    if (!ParseNumber(text.substr(0, first), combo.modifiers) ||
        !ParseNumber(text.substr(first + 1, second - first - 1), combo.action) ||
        combo.action > kKeyActionReleaseOnly) {
        return std::nullopt;
    }
    std::string_view keys = text.substr(second + 1);
    // An empty key list after the second colon gives a combo with no keys.
    while (!keys.empty()) {
        const size_t comma = keys.find(',');
        uint8_t key = 0;
        if (!ParseNumber(keys.substr(0, comma), key)) return std::nullopt;
        combo.keys.push_back(key);
        if (comma == std::string_view::npos) break;
        keys.remove_prefix(comma + 1);
        if (keys.empty()) return std::nullopt; // a trailing comma
    }
    return combo;
}

std::vector<uint8_t> MakeKeyComboMessage(const KeyCombo& combo) {
    return MakeFrame(StreamMessageType::KeyCombo, EncodeKeyCombo(combo));
}

} // namespace quillspring::device_sim
