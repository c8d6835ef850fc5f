// Mutated manifests and random bytes through the JSON reader, to be run under the sanitizers:
// nothing may read outside the text, and every proper prefix of a valid document is refused.
#include <gtest/gtest.h>
#include <random>
#include <string>

#include "host/update/json_reader.h"

namespace quillspring {
namespace {

const std::string kManifest = R"({"min_client": 3,
  "windows": {"version": "1.2.0", "url": "https://example.invalid/get/quillspring/",
              "min": "1.0", "notes": ["a", 1.5e3, true, null, {"x": "\u00e9\n"}]},
  "android": {"version": "4.1"}})";

bool Parses(const std::string& text) {
    JsonValue value;
    return JsonReader(text).ParseDocument(value);
}

TEST(JsonReaderFuzz, EveryProperPrefixOfAManifestIsRefused) {
    ASSERT_TRUE(Parses(kManifest));
    for (size_t n = 0; n < kManifest.size(); ++n) {
        // A copy of exactly n bytes, so that the sanitizer sees any read past the end.
        EXPECT_FALSE(Parses(kManifest.substr(0, n))) << n;
    }
}

TEST(JsonReaderFuzz, MutatedManifestsAreReadSafely) {
    std::mt19937 random(24);
    const std::string pieces =
        "{}[],:\"\\ \t\r\n\v\fu0123456789abcdefABCDEFtruefalsenull+-.eE\x80\xFF";
    for (int round = 0; round < 30000; ++round) {
        std::string text = kManifest;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            switch (random() % 3) {
            case 0:
                text.erase(at, 1 + random() % 8);
                break;
            case 1:
                text.insert(at, 1, pieces[random() % pieces.size()]);
                break;
            default:
                text[at] = static_cast<char>(random());
                break;
            }
        }
        JsonValue value;
        if (JsonReader(text).ParseDocument(value) && value.isObject) {
            // Whatever was accepted can be walked.
            for (const auto& [key, member] : value.members) ASSERT_NE(member, nullptr) << key;
        }
    }
}

TEST(JsonReaderFuzz, RandomBytesAreRefusedOrParsed) {
    std::mt19937 random(41);
    for (int round = 0; round < 30000; ++round) {
        std::string text(random() % 48, '\0');
        for (char& c : text) c = static_cast<char>(random());
        if (round % 3 == 1) text.insert(0, "{\"");
        if (round % 3 == 2) text.insert(0, std::string(random() % 24, '['));
        (void)Parses(text);
    }
}

} // namespace
} // namespace quillspring
