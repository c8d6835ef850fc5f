// Random and mutated input through the parsers of outside bytes, to be run under the sanitizers:
// the paired-device list, pairing labels and ClientKeyx. Nothing may read outside its input, and
// what is accepted must keep its invariants.
#include <gtest/gtest.h>
#include <random>

#include "host/pairing/host_pairing.h"
#include "host/pairing/paired_devices_json.h"
#include "host/pairing/pairing_label.h"

namespace quillspring {
namespace {

// Applies one to four random edits: overwrite a byte, erase up to 8 bytes, insert a
// JSON-significant character, or cut the text at a point. An empty text stops further edits, since
// rng() % size would divide by zero.
std::string Mutate(std::string text, std::mt19937& rng) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
        const size_t at = rng() % text.size();
        switch (rng() % 4) {
        case 0:
            text[at] = static_cast<char>(rng());
            break;
        case 1:
            text.erase(at, 1 + rng() % 8);
            break;
        case 2:
            // rng() % 15 can also pick index 14, the literal's terminating zero, so a NUL byte can
            // be inserted.
            text.insert(at, 1, "{}[],:\"\\u0+-9 "[rng() % 15]);
            break;
        default:
            text.resize(at);
            break;
        }
    }
    return text;
}

bool IsValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<uint8_t>(s[i]);
        // The lead byte gives the sequence length: below 0x80 one, 0xC2 to 0xDF two, 0xE0 to 0xEF
        // three, 0xF0 and up four; 0x80 to 0xC1 give 0 and fail.
        const size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        // A sequence running past the end of the string fails too.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            // Every byte after the lead must have the form 10xxxxxx.
            if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

TEST(PairingFuzz, DamagedDeviceListsParseToListsThatSurviveARoundTrip) {
    std::mt19937 rng(1234);
    std::vector<PairedDevice> devices(3);
    for (size_t i = 0; i < devices.size(); ++i) {
        devices[i].fp = "fp" + std::to_string(i);
        devices[i].pk.fill(static_cast<uint8_t>(i + 1));
        devices[i].label = "dev \"" + std::to_string(i) + "\"\x01\\";
        devices[i].alias = i == 1 ? "alias" : "";
        devices[i].last_seen = static_cast<int64_t>(i) * 1000 - 1;
    }
    // The fixed seed makes the 5000 mutations of this text the same on every run.
    const std::string good = SerializePairedDevices(devices);
    for (int round = 0; round < 5000; ++round) {
        const std::string damaged = Mutate(good, rng);
        const std::vector<PairedDevice> parsed = ParsePairedDevices(damaged);
        ASSERT_LE(parsed.size(), devices.size() + 1) << damaged;
        // Whatever the damaged text yielded must serialize and parse back to the same records, so
        // nothing accepted breaks the writer's own format.
        ASSERT_EQ(ParsePairedDevices(SerializePairedDevices(parsed)), parsed) << damaged;
    }
}

TEST(PairingFuzz, RandomLabelsGiveShortValidNames) {
    std::mt19937 rng(99);
    for (int round = 0; round < 20000; ++round) {
        // Lengths 0 to 64; about a quarter of the bytes fall in 0x10 to 0x13, the rest are
        // uniform.
        std::vector<uint8_t> label(rng() % 65);
        for (auto& b : label) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x10 + rng() % 4 : rng());
        const std::string name = DecodeLabel(label);
        ASSERT_LE(name.size(), kMaxLabelBytes);
        ASSERT_TRUE(IsValidUtf8(name));
        // No byte of the name may be a control character: below 0x20 or 0x7F.
        for (char c : name) ASSERT_TRUE(static_cast<uint8_t>(c) >= 0x20 && c != 0x7F);
        const LabelMetadata meta = DecodeLabelMetadata(label);
        ASSERT_LE(static_cast<int>(meta.kind), 5);
    }
}

TEST(PairingFuzz, RandomClientKeyxValuesAreAcceptedOnlyWhenWellFormed) {
    std::mt19937 rng(7);
    Key32 seed, ephemeral;
    seed.fill(1);
    ephemeral.fill(2);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> value(40 + rng() % 100);
        for (auto& b : value) b = static_cast<uint8_t>(rng());
        // A fresh HostPairing each round, so one rejected value cannot affect the next.
        HostPairing host(seed, ephemeral);
        PairingRequest request;
        const bool accepted = host.AcceptClientKeyx(value, request);
        // Values are 40 to 139 bytes long and random; the test expects acceptance to depend on
        // length alone, 64 to 128 bytes.
        ASSERT_EQ(accepted, value.size() >= 64 && value.size() <= 128) << value.size();
        if (accepted) {
            ASSERT_EQ(request.code.size(), 6u);
            ASSERT_EQ(request.fingerprint.size(), 11u);
            ASSERT_EQ(host.root_key().size(), 32u);
        }
    }
}

} // namespace
} // namespace quillspring
