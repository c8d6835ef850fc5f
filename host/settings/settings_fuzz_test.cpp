// Random and mutated settings.json texts through the parser, to be run under the sanitizers:
// nothing may read outside the text, a rejected text changes nothing, and what is accepted comes
// back unchanged through the writer.
#include <gtest/gtest.h>
#include <random>

#include "host/settings/host_settings.h"

namespace quillspring {
namespace {

void CheckText(const std::string& text, const HostSettings& base) {
    std::string error;
    const HostSettings parsed = ParseSettingsJson(text, base, error);
    if (!error.empty()) {
        ASSERT_TRUE(SettingsEqual(parsed, base)) << text;
        return;
    }
    std::string again_error;
    const HostSettings again = ParseSettingsJson(SerializeSettingsJson(parsed), {}, again_error);
    ASSERT_EQ(again_error, "") << text;
    ASSERT_TRUE(SettingsEqual(again, parsed)) << text;
}

TEST(SettingsJsonFuzz, MutatedFilesAreParsedSafely) {
    std::mt19937 random(7);
    HostSettings base;
    base.tray = true;
    base.language = "ja-JP";
    HostSettings written;
    written.injectDisplay = "\\\\.\\DISPLAY3 \"x\"\t\x01";
    written.wifiPort = 12345;
    const std::string valid = SerializeSettingsJson(written);
    const std::string pieces =
        "{}[],:\"\\ \t\r\nu0123456789abcdefABCDEFtruefalsenull\xEF\xBB\xBF\xC3\xA9";
    for (int round = 0; round < 20000; ++round) {
        std::string text = valid;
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
        CheckText(text, base);
        // A file cut anywhere before its closing brace is refused as a whole.
        if (round < 500) {
            const std::string cut = valid.substr(0, random() % (valid.size() - 2));
            std::string error;
            ASSERT_TRUE(SettingsEqual(ParseSettingsJson(cut, base, error), base));
            ASSERT_NE(error, "") << cut;
        }
    }
}

TEST(SettingsJsonFuzz, RandomBytesAreRefusedOrParsed) {
    std::mt19937 random(11);
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 64, '\0');
        for (char& c : text) c = static_cast<char>(random());
        if (round % 2) text.insert(0, "{");
        CheckText(text, HostSettings{});
    }
}

} // namespace
} // namespace quillspring
