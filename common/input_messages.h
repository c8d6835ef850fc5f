// The device's pen, touch and key-combination messages (Input, InputCaps, KeyCombo): their decoded
// records and the decoders shared by the host, which acts on them, and the display driver, which
// checks and logs them. A decoder reads only the payload it is given and answers whether it is
// accepted; on false the output is to be discarded. The encoders write the same layouts for test
// devices and for checking that a decoded payload says what was sent.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillspring {

inline constexpr uint8_t kPointerToolPen = 0;
inline constexpr uint8_t kPointerToolEraser = 1;
inline constexpr uint8_t kPointerToolFinger = 2;

inline constexpr uint8_t kPointerFlagInRange = 1u << 0;
inline constexpr uint8_t kPointerFlagDown = 1u << 1;
inline constexpr uint8_t kPointerFlagBarrel = 1u << 2;
inline constexpr uint8_t kPointerFlagInverted = 1u << 3;

inline constexpr size_t kPointerRecordSize = 16;
inline constexpr size_t kInputSampleHeaderSize = 8;
inline constexpr size_t kInputHeaderSize = 2;

// One pen, eraser end or finger at one instant. x and y are fractions of the streamed frame
// (0..65535); tilt and twist are hundredths of a degree.
struct PointerRecord {
    uint8_t id = 0;
    uint8_t tool = kPointerToolPen;
    uint8_t flags = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t pressure = 0;
    int16_t tiltX = 0;
    int16_t tiltY = 0;
    uint16_t twist = 0;

    friend bool operator==(const PointerRecord&, const PointerRecord&) = default;
};

struct InputSample {
    uint32_t time = 0;
    std::vector<PointerRecord> pointers;

    friend bool operator==(const InputSample&, const InputSample&) = default;
};

struct InputBatch {
    std::vector<InputSample> samples;

    friend bool operator==(const InputBatch&, const InputBatch&) = default;
};

inline constexpr size_t kInputCapsMinSize = 8;
struct InputCaps {
    uint32_t axisMask = 0; // bit 0 pressure, bit 1 tilt, bit 2 twist
    uint16_t pressureMax = 0;
    uint8_t maxContacts = 0; // 0 = unknown

    friend bool operator==(const InputCaps&, const InputCaps&) = default;
};

inline constexpr uint16_t kKeyModifierCtrl = 1u << 0;
inline constexpr uint16_t kKeyModifierShift = 1u << 1;
inline constexpr uint16_t kKeyModifierAlt = 1u << 2;
inline constexpr uint16_t kKeyModifierWin = 1u << 3;

inline constexpr uint8_t kKeyActionPressAndRelease = 0;
inline constexpr uint8_t kKeyActionPressOnly = 1;
inline constexpr uint8_t kKeyActionReleaseOnly = 2;

struct KeyCombo {
    uint16_t modifiers = 0;
    uint8_t action = kKeyActionPressAndRelease;
    std::vector<uint8_t> keys; // Windows virtual-key codes, in order

    friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};

// The payload must hold exactly its declared samples and pointers: at least the 2-byte header,
// nothing missing, nothing left over.
[[nodiscard]] bool DecodeInputBatch(std::span<const uint8_t> payload, InputBatch& batch);
[[nodiscard]] bool DecodeInputCaps(std::span<const uint8_t> payload, InputCaps& caps);
[[nodiscard]] bool DecodeKeyCombo(std::span<const uint8_t> payload, KeyCombo& combo);
// What a session assumes until the device sends its InputCaps.
InputCaps DefaultInputCaps();

// Encoders of the same layouts. A batch of more than 255 samples, a sample of more than 255
// pointers or a combo of more than 255 keys cannot be written and gives an empty payload.
std::vector<uint8_t> EncodeInputBatch(const InputBatch& batch);
std::vector<uint8_t> EncodeInputCaps(const InputCaps& caps);
std::vector<uint8_t> EncodeKeyCombo(const KeyCombo& combo);

} // namespace quillspring
