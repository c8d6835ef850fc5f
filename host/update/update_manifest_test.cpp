/*
 * Tests of the manifest rules, built on two helpers. Entry writes a platform object whose url is
 * the origin plus "download/" and the version, so the address is allowed whenever the version text
 * is plain. Manifest puts that object under "windows", with an optional min_client before it. Case
 * tables check each parser's accept and refuse edges, and the verdict built from whole manifests.
 */
#include "host/update/update_manifest.h"

#include <gtest/gtest.h>
#include <string>

namespace quillspring {
namespace {

const std::string kOrigin = kUpdateDownloadOrigin;

std::string Manifest(std::string_view windows_entry, std::string_view min_client = "") {
    std::string text = "{";
    // min_client goes in unquoted, so a case value such as "\"12\"" or "{}" reaches the reader as
    // a string or an object.
    if (!min_client.empty()) text += "\"min_client\": " + std::string(min_client) + ", ";
    return text + "\"windows\": " + std::string(windows_entry) + "}";
}

std::string Entry(std::string_view version, std::string_view min = "") {
    std::string text = "{\"version\": \"" + std::string(version) + "\", \"url\": \"" + kOrigin +
                       "download/" + std::string(version) + "\"";
    if (!min.empty()) text += ", \"min\": \"" + std::string(min) + "\"";
    return text + "}";
}

TEST(DottedVersion, ParsesOnlyDottedDigits) {
    struct Case {
        const char* text;
        bool ok;
    } const cases[] = {
        {"0", true},        {"1.2.3.4", true},    {"999999.0", true},
        {"1.0.17", true},   {"01.2", true},       {"999999.999999.999999.999999", true},
        {"", false},        {"1..2", false},      {"1.2.", false},
        {".1", false},      {"1.2.3.4.5", false}, {"1.1000000", false},
        {"1000000", false}, {"-1", false},        {"+1", false},
        {"1. 2", false},    {" 1", false},        {"1.2a", false},
    };
    // "1.1000000" and "1000000" fail on the seventh digit; "1. 2" and " 1" fail because no part
    // may start with a space.
    for (const Case& c : cases) EXPECT_EQ(ParseDottedVersion(c.text).has_value(), c.ok) << c.text;
    // Missing parts are filled with 0.
    EXPECT_EQ(*ParseDottedVersion("1.2"), (DottedVersion{1, 2, 0, 0}));
    EXPECT_EQ(*ParseDottedVersion("01.2"), (DottedVersion{1, 2, 0, 0}));
}

TEST(DottedVersion, ComparesPartByPart) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    } const cases[] = {
        {"1.0.17", "1.0.17.0", 0},
        {"1.0.18", "1.0.17", 1},
        {"1.0.17", "1.0.18", -1},
        {"1.2", "1.10", -1},
        {"2", "1.999999", 1},
        {"1.2", "bad", 0},
        {"", "1", 0},
        {"01.2", "1.2", 0},
        {"999999", "999998.999999", 1},
    };
    // Comparison is numeric per part: "1.2" is below "1.10", and "999999" beats "999998.999999" on
    // its first part.
    for (const Case& c : cases) {
        EXPECT_EQ(CompareDottedVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(IsNewerVersion(c.a, c.b), c.order == 1) << c.a << " vs " << c.b;
    }
}

TEST(DownloadUrl, OnlyPrintableAddressesOnTheOrigin) {
    // The bare origin is allowed, and a query and a fragment pass too, being printable ASCII.
    EXPECT_TRUE(IsAllowedDownloadUrl(kOrigin));
    EXPECT_TRUE(IsAllowedDownloadUrl(kOrigin + "download/1.2?from=app#x"));
    // The empty string and the last three cases fail the prefix test; each of the others carries
    // one refused byte.
    const std::string refused[] = {
        "",
        kOrigin + "a b",
        kOrigin + "a\"b",
        kOrigin + "a\\b",
        kOrigin + "a\x7F",
        kOrigin + "a\xC3\xA9",
        kOrigin + "a\tb",
        kOrigin.substr(0, kOrigin.size() - 1),            // the origin without its slash
        kOrigin.substr(0, kOrigin.size() - 1) + ".evil/", // a look-alike host
        "https://example.invalid/",
        "http" + kOrigin.substr(5), // the same host over plain http
    };
    for (const std::string& url : refused) EXPECT_FALSE(IsAllowedDownloadUrl(url)) << url;
}

TEST(UpdateManifest, ReadsThePlatformEntry) {
    const auto entry = ReadPlatformManifestEntry(Manifest(Entry("1.2", "1.1")), "windows");
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, (UpdateManifestEntry{"1.2", kOrigin + "download/1.2", "1.1"}));
    // A min that is no dotted version is dropped, the entry kept.
    const auto bad_min = ReadPlatformManifestEntry(Manifest(Entry("1.2", "1.x")), "windows");
    ASSERT_TRUE(bad_min);
    EXPECT_EQ(bad_min->min, "");

    // Trailing text after the object fails the whole parse, and a version given as a JSON number
    // fails the string check.
    const std::string unusable[] = {
        "",
        "[]",
        "{\"windows\": \"1.2\"}",
        Manifest(Entry("1.2.")),
        Manifest("{\"version\": \"1.2\"}"),                           // no url
        Manifest("{\"version\": 1.2, \"url\": \"" + kOrigin + "\"}"), // version no string
        Manifest("{\"version\": \"1.2\", \"url\": \"https://example.invalid/\"}"),
        Manifest("{\"version\": \"1.2\", \"url\": \"" + kOrigin + "a b\"}"),
        Manifest(Entry("1.2")) + "x",
    };
    for (const std::string& text : unusable) {
        EXPECT_FALSE(ReadPlatformManifestEntry(text, "windows")) << text;
    }
    // A platform key absent from the manifest gives nullopt.
    EXPECT_FALSE(ReadPlatformManifestEntry(Manifest(Entry("1.2")), "android"));
    // An escaped quote or backslash arrives as '?', so it cannot reach the address unseen.
    const auto escaped = ReadPlatformManifestEntry(
        Manifest("{\"version\": \"1.2\", \"url\": \"" + kOrigin + "a\\u0022\\u005c\"}"), "windows");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->url, kOrigin + "a??");
}

TEST(UpdateManifest, ReadsTheClientFloor) {
    struct Case {
        const char* value;
        uint32_t level;
    } const cases[] = {
        {"12", 12},   {"65535", 65535}, {"65536", 0}, {"123456", 0}, {"\"12\"", 0}, {"012", 12},
        {"00000", 0}, {"1.5", 0},       {"-1", 0},    {"1e3", 0},    {"{}", 0},     {"true", 0},
    };
    // "012" reads 12 and "00000" reads 0, since leading zeros are allowed; "65536" has five digits
    // but exceeds 65535, and "123456" fails the length limit.
    for (const Case& c : cases) {
        EXPECT_EQ(ReadMinClientLevel(Manifest(Entry("1.2"), c.value)), c.level) << c.value;
    }
    EXPECT_EQ(ReadMinClientLevel(Manifest(Entry("1.2"))), 0u);
    // The floor is read even when the platform entry is unusable.
    EXPECT_EQ(ReadMinClientLevel(Manifest("{}", "7")), 7u);
    // Broken JSON loses the floor as well, since the whole document must parse.
    EXPECT_EQ(ReadMinClientLevel("{\"min_client\": 7"), 0u);
}

TEST(UpdateManifest, BuildsTheVerdict) {
    struct Case {
        std::string manifest;
        const char* running;
        HandshakeVerdict verdict;
    } const cases[] = {
        {Manifest(Entry("1.0.17.0")), "1.0.17", {0, "", 0}},
        {Manifest(Entry("1.0.18"), "3"), "1.0.17", {1, "1.0.18", 3}},
        {Manifest(Entry("1.0.16")), "1.0.17", {0, "", 0}},
        {Manifest(Entry("1.2", "1.1")), "1.0.17", {2, "1.2", 0}},
        {Manifest(Entry("1.2", "1.0.17")), "1.0.17", {1, "1.2", 0}},
        // A minimum above the version still requires an update, with nothing newer on offer.
        {Manifest(Entry("1.0.17", "1.1")), "1.0.17", {2, "1.0.17", 0}},
        {"not json", "1.0.17", {0, "", 0}},
        {Manifest("{}", "9"), "1.0.17", {0, "", 9}},
        // 27 bytes cannot travel whole in a PeerVersion text: the verdict goes without it.
        {Manifest(Entry("999999.999999.999999.999999")), "1.0.17", {1, "", 0}},
        {Manifest(Entry("99999.999999.999999.999999")), "1.0.17", {1, "", 0}},
        {Manifest(Entry("9999.99999.99999.99999")), "1.0.17", {1, "9999.99999.99999.99999", 0}},
    };
    // Each expected verdict lists the kind, the latest version and the client floor. "1.0.18" over
    // "1.0.17" with floor 3 gives {1, "1.0.18", 3}. A minimum equal to the running version gives
    // 1, not 2, since only a lower running version is held to it.
    for (const Case& c : cases) {
        // The last three cases show that 22 bytes of version text fit and that 26 or 27 do not.
        EXPECT_EQ(BuildHandshakeVerdict(c.manifest, "windows", c.running), c.verdict) << c.manifest;
    }
}

TEST(UpdateAnnouncement, AnnouncesEachVersionOnce) {
    // An empty or unparsable record counts as no announcement, so any valid version is announced.
    EXPECT_TRUE(ShouldAnnounceVersion("1.2", ""));
    EXPECT_TRUE(ShouldAnnounceVersion("1.2", "garbage"));
    EXPECT_TRUE(ShouldAnnounceVersion("1.3", "1.2"));
    // "1.2" and "1.2.0" are the same version, so it is not announced twice.
    EXPECT_FALSE(ShouldAnnounceVersion("1.2", "1.2.0"));
    EXPECT_FALSE(ShouldAnnounceVersion("1.1", "1.2"));
    EXPECT_FALSE(ShouldAnnounceVersion("", ""));
    EXPECT_FALSE(ShouldAnnounceVersion("1.2.", ""));
}

TEST(UpdateAnnouncement, MarkerFileRules) {
    // An empty data folder gives no path at all.
    EXPECT_FALSE(AnnouncedMarkerPath({}));
    EXPECT_EQ(AnnouncedMarkerPath("data")->filename(), "update-announced.txt");
    EXPECT_EQ(AnnouncedMarkerPath("data")->parent_path(), "data");
    // A trailing separator still yields the marker as the file name.
    EXPECT_EQ(AnnouncedMarkerPath("data/")->filename(), "update-announced.txt");

    EXPECT_EQ(FormatAnnouncedMarker("1.2.3"), "1.2.3\n");
    EXPECT_EQ(ParseAnnouncedMarker(FormatAnnouncedMarker("1.2.3")), "1.2.3");
    EXPECT_EQ(ParseAnnouncedMarker("1.2.3"), "1.2.3");
    EXPECT_EQ(ParseAnnouncedMarker("1.2.3\r\n"), "1.2.3"); // written once in text mode
    EXPECT_EQ(ParseAnnouncedMarker("1.2.3\nrest"), "1.2.3");
    // Only a CR is stripped: a space before the line feed spoils the version, and a leading line
    // feed leaves the first line empty.
    EXPECT_EQ(ParseAnnouncedMarker("1.2.3 \n"), "");
    EXPECT_EQ(ParseAnnouncedMarker("\n1.2.3\n"), "");
    EXPECT_EQ(ParseAnnouncedMarker(""), "");
}

TEST(UpdateDelay, KeepsToItsBounds) {
    struct Case {
        std::optional<std::string> text;
        uint32_t seconds;
    } const cases[] = {
        {std::nullopt, 60}, {"", 60},      {"30", 30},
        {"0", 0},           {"abc", 0},    {"-5", 60},
        {"86400", 86400},   {"86401", 60}, {"99999999999999999999", 60},
        {" 12", 12},        {"12s", 12},
    };
    // " 12" gives 12 because strtol skips leading spaces, and "12s" gives 12 because text after
    // the number is ignored. The 20-digit value overflows long, sets ERANGE and falls back to 60.
    for (const Case& c : cases)
        EXPECT_EQ(ParseUpdateDelay(c.text), c.seconds) << c.text.value_or("(unset)");
}

} // namespace
} // namespace quillspring
