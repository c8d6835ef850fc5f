/*
 * Checks label decoding against tables: each label's display name, its silent flag and its device
 * id and kind. It also checks how ill-formed UTF-8 is replaced, that replacements never push a
 * name past kMaxLabelBytes, and that the kind key, name and nibble conversions round-trip.
 */
#include "host/pairing/pairing_label.h"

#include <gtest/gtest.h>

#include "host/pairing/pairing_protocol.h"
#include "host/transport/testing/hex.h"

namespace quillspring {
namespace {

using testing::Bytes;
using testing::Hex;

// Joins label parts in order.
std::vector<uint8_t> Label(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 0x02 and the nibble bytes of 01 23 45 67 89 ab cd ef.
const std::vector<uint8_t> kIdBlock = Hex("02 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f");

TEST(PairingLabel, MetadataAndDisplayName) {
    struct Case {
        const char* what;
        std::vector<uint8_t> label;
        std::string name;
        bool interactive;
        std::string device_id;
        PairingDeviceKind kind;
    };
    // Every case is run through all three decoders, so one table pins down how name, silent flag
    // and metadata read the same bytes.
    const Case cases[] = {
        {"empty", {}, "", true, "", PairingDeviceKind::None},
        {"name only", Bytes("  Galaxy Tab A8 "), "Galaxy Tab A8", true, "",
         PairingDeviceKind::None},
        {"all markers", Label({Hex("01"), kIdBlock, Hex("03 14"), Bytes("iPad")}), "iPad", false,
         "0123456789abcdef", PairingDeviceKind::Ipad},
        {"markers only", Label({Hex("01"), kIdBlock, Hex("03 12")}), "", false, "0123456789abcdef",
         PairingDeviceKind::AndroidTv},
        {"id one nibble short",
         Label({std::vector<uint8_t>(kIdBlock.begin(), kIdBlock.end() - 1), Hex("03 11")}), "",
         true, "", PairingDeviceKind::Android},
        {"kind nibble 6", Label({Hex("03 16"), Bytes("TV")}), "TV", true, "",
         PairingDeviceKind::None},
        {"kind without nibble", Label({Hex("03"), Bytes("A")}), "A", true, "",
         PairingDeviceKind::None},
        {"later marker wins", Label({Hex("03 11 03 15"), Bytes("x")}), "x", true, "",
         PairingDeviceKind::AppleTv},
        {"silent marker anywhere", Label({Bytes("Pad"), Hex("01")}), "Pad", false, "",
         PairingDeviceKind::None},
        {"control bytes and DEL dropped", Label({Bytes("a"), Hex("7f 09 0a"), Bytes("b")}), "ab",
         true, "", PairingDeviceKind::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeLabel(c.label), c.name) << c.what;
        EXPECT_EQ(IsInteractiveLabel(c.label), c.interactive) << c.what;
        const LabelMetadata meta = DecodeLabelMetadata(c.label);
        // Compared as hex through DeviceIdHex; no id compares as the empty string.
        EXPECT_EQ(meta.has_id ? DeviceIdHex(meta.id) : "", c.device_id) << c.what;
        EXPECT_EQ(meta.kind, c.kind) << c.what;
    }
}

// The name reaches the log, paired-devices.json and the prompt: it must be valid UTF-8.
TEST(PairingLabel, IllFormedUtf8IsReplaced) {
    const std::pair<std::vector<uint8_t>, std::string> cases[] = {
        {Bytes("caf\xC3\xA9"), "caf\xC3\xA9"},             // valid two-byte character
        {Bytes("\xF0\x9F\x98\x80!"), "\xF0\x9F\x98\x80!"}, // valid four-byte character
        {Bytes("a\xFF"
               "b"),
         "a\xEF\xBF\xBD"
         "b"}, // never a UTF-8 byte
        {Bytes("a\x80"
               "b"),
         "a\xEF\xBF\xBD"
         "b"},                                                             // stray continuation
        {Bytes("a\xC0\xAF"), "a\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong form
        {Bytes("a\xED\xA0\x80"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {Bytes("a\xF0\x9F\x98"), "a\xEF\xBF\xBD"},                         // cut short at the end
        {Bytes("\xE2\x82 x"), "\xEF\xBF\xBD x"}, // cut short before a space
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(DecodeLabel(in), out) << testing::ToHex(in);
}

TEST(PairingLabel, ReplacementsNeverMakeTheNameLongerThanALabel) {
    // Each 0xFF becomes a 3-byte replacement, 192 bytes in all, which DecodeLabel must cut back.
    const std::vector<uint8_t> junk(64, 0xFF);
    const std::string name = DecodeLabel(junk);
    EXPECT_LE(name.size(), kMaxLabelBytes);
    // The cut lands at 63 bytes, 21 whole replacements.
    EXPECT_EQ(name.size() % 3, 0u) << "cut inside a replacement character";
}

TEST(PairingDeviceKinds, KeysNamesAndNibbles) {
    const std::tuple<PairingDeviceKind, const char*, const char*> table[] = {
        {PairingDeviceKind::None, "", ""},
        {PairingDeviceKind::Android, "android", "Android"},
        {PairingDeviceKind::AndroidTv, "androidTv", "Android TV"},
        {PairingDeviceKind::Iphone, "iphone", "iPhone"},
        {PairingDeviceKind::Ipad, "ipad", "iPad"},
        {PairingDeviceKind::AppleTv, "appleTv", "Apple TV"},
    };
    // Each kind round-trips through its key and through its nibble, None included.
    for (const auto& [kind, key, display] : table) {
        EXPECT_EQ(PairingDeviceKindKey(kind), key);
        EXPECT_EQ(PairingDeviceKindDisplayName(kind), display);
        EXPECT_EQ(ParsePairingDeviceKind(key), kind);
        EXPECT_EQ(PairingDeviceKindFromNibble(static_cast<uint8_t>(kind)), kind);
    }
    // Key matching is case-sensitive: the display name is not a key.
    EXPECT_EQ(ParsePairingDeviceKind("Android"), PairingDeviceKind::None);
    // Nibbles past 5 map to None, up to the largest nibble, 15.
    EXPECT_EQ(PairingDeviceKindFromNibble(6), PairingDeviceKind::None);
    EXPECT_EQ(PairingDeviceKindFromNibble(15), PairingDeviceKind::None);
}

} // namespace
} // namespace quillspring
