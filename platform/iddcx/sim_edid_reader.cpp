/*
 * Summarises a base EDID block. Input shorter than 128 bytes, a wrong eight-byte header or a byte
 * sum that is not a multiple of 256 gives nothing. Otherwise it reads the packed manufacturer
 * letters, the product code, the serial, the name descriptor and the first detailed timing.
 */
#include "platform/iddcx/sim_edid_reader.h"

#include <cstdio>

namespace quillspring::iddsim {

std::optional<EdidSummary> SummariseEdid(std::span<const uint8_t> e) {
    static constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (e.size() < 128) return std::nullopt;
    unsigned sum = 0;
    for (size_t i = 0; i < 128; ++i) sum += e[i];
    for (size_t i = 0; i < 8; ++i) {
        if (e[i] != kHeader[i]) return std::nullopt;
    }
    if (sum % 256 != 0) return std::nullopt;

    EdidSummary s;
    const unsigned maker = static_cast<unsigned>(e[8] << 8 | e[9]);
    char id[8];
    std::snprintf(id, sizeof id, "%c%c%c%02X%02X", '@' + ((maker >> 10) & 0x1F),
                  '@' + ((maker >> 5) & 0x1F), '@' + (maker & 0x1F), e[11], e[10]);
    s.hardwareId = id;
    s.serial = static_cast<uint32_t>(e[12] | e[13] << 8 | e[14] << 16 |
                                     static_cast<uint32_t>(e[15]) << 24);

    // Checks the three descriptors after the timing at 54. The name ends at a newline byte or at
    // the descriptor's end, and trailing spaces are trimmed.
    for (size_t d = 72; d <= 108; d += 18) {
        if (e[d] == 0 && e[d + 1] == 0 && e[d + 3] == 0xFC) {
            for (size_t i = d + 5; i < d + 18 && e[i] != 0x0A; ++i)
                s.name += static_cast<char>(e[i]);
            while (!s.name.empty() && s.name.back() == ' ') s.name.pop_back();
        }
    }

    const uint8_t* t = e.data() + 54;
    const uint64_t clockHz = uint64_t{static_cast<uint32_t>(t[0] | t[1] << 8)} * 10000;
    const uint32_t hActive = t[2] | (t[4] & 0xF0) << 4;
    const uint32_t hBlank = t[3] | (t[4] & 0x0F) << 8;
    const uint32_t vActive = t[5] | (t[7] & 0xF0) << 4;
    const uint32_t vBlank = t[6] | (t[7] & 0x0F) << 8;
    const uint64_t total = uint64_t{hActive + hBlank} * (vActive + vBlank);
    if (clockHz == 0 || total == 0) return std::nullopt;
    // The clock is in units of 10 kHz, and adding half the total rounds to the nearest hertz. For
    // example, 14850 gives 148,500,000 Hz, divided by (1920+280)×(1080+45) = 2,475,000, which is
    // 60.
    s.preferred = {hActive, vActive, static_cast<uint32_t>((clockHz + total / 2) / total)};
    return s;
}

} // namespace quillspring::iddsim
