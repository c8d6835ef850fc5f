#include "tools/device_sim/key_combo_option.h"

#include <gtest/gtest.h>

namespace quillspring::device_sim {
namespace {

TEST(KeyComboOption, Parses) {
    struct Case {
        const char* text;
        std::optional<KeyCombo> combo;
    };
    const Case cases[] = {
        {"0x3:0:0x43", KeyCombo{0x3, 0, {0x43}}},
        {"2:1:0x7c,125", KeyCombo{0x2, 1, {0x7C, 0x7D}}},
        {"0x10:0:", KeyCombo{0x10, 0, {}}},
        {"0x3:3:0x43", std::nullopt},  // no such action
        {"0x3:0:0x143", std::nullopt}, // a key is one byte
        {"0x3:0:0x43,", std::nullopt}, // trailing comma
        {"0x3:0x43", std::nullopt},    // no action
        {"ctrl:0:0x43", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseKeyComboOption(c.text), c.combo) << c.text;
}

TEST(KeyComboOption, MessageIsFramedKeyCombo) {
    const std::vector<uint8_t> expected{
        22,               // type KeyCombo
        5,    0,    0, 0, // payload length
        0x03, 0x00,       // modifiers: Ctrl, Shift
        0x00,             // action: press and release
        0x01,             // one key
        0x43,             // C
    };
    EXPECT_EQ(MakeKeyComboMessage({0x3, 0, {0x43}}), expected);
}

} // namespace
} // namespace quillspring::device_sim
