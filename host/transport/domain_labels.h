// The fixed domain-separation labels of the Wi-Fi tier: HKDF salts and infos, the prefix of the
// six-digit code and the two signature contexts. They are raw ASCII bytes without a terminator.
//
// Placeholder values: the device app derives its keys and checks its signatures with the same
// bytes, so these must equal the app's before the two can talk. A test that shares this header
// cannot catch a wrong value; only a session with the real app can.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quillspring::domain_labels {

// Record keys (HKDF salt and info).
inline constexpr std::string_view kPskSalt = "QuillSpring psk 1";
inline constexpr std::string_view kPairingSalt = "QuillSpring pair1";
inline constexpr std::string_view kC2hInfo = "QuillSpring c2h key1";
inline constexpr std::string_view kH2cInfo = "QuillSpring h2c key1";

// Pairing.
inline constexpr std::string_view kRootSalt = "QuillSpring root salt1";
inline constexpr std::string_view kCodePrefix = "QuillSpring SAS1";
inline constexpr std::string_view kHostSignatureContext = "QuillSpring host sig1";
inline constexpr std::string_view kClientSignatureContext = "QuillSpring client sig1";

inline std::span<const uint8_t> Bytes(std::string_view label) {
    return {reinterpret_cast<const uint8_t*>(label.data()), label.size()};
}

static_assert(kPskSalt.size() == 17 && kPairingSalt.size() == 17);
static_assert(kC2hInfo.size() == 20 && kH2cInfo.size() == 20);
static_assert(kRootSalt.size() == 22 && kCodePrefix.size() == 16);
static_assert(kHostSignatureContext.size() == 21 && kClientSignatureContext.size() == 23);

namespace detail {
inline constexpr std::string_view kAll[] = {kPskSalt,
                                            kPairingSalt,
                                            kC2hInfo,
                                            kH2cInfo,
                                            kRootSalt,
                                            kCodePrefix,
                                            kHostSignatureContext,
                                            kClientSignatureContext};
constexpr bool AllDistinct() {
    for (size_t i = 0; i < std::size(kAll); ++i) {
        for (size_t j = i + 1; j < std::size(kAll); ++j) {
            if (kAll[i] == kAll[j]) return false;
        }
    }
    return true;
}
} // namespace detail
static_assert(detail::AllDistinct(), "every domain label must differ from every other");

} // namespace quillspring::domain_labels
