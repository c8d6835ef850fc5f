/*
 * Checks the page-strings code: the escapes JsStringLiteral produces, the name table's size,
 * uniqueness and ends, and script building with some or all texts missing. It also checks that
 * only the first marker is replaced. ScopedLogCapture is used to compare the exact HostLog lines
 * these calls write.
 */
#include "host/settings_window/page_strings.h"

#include <gtest/gtest.h>
#include <map>
#include <set>

#include "host/base/log.h"

namespace quillspring {
namespace {

struct LiteralCase {
    std::string in;
    std::string out;
};

TEST(JsStringLiteral, EscapesWhatCouldEndTheStringOrTheScript) {
    // Each case pairs raw bytes with the expected literal, quotes included. The three-byte case is
    // built with an explicit length because its leading NUL would end a C string. 0x7f is expected
    // to pass through unescaped.
    const LiteralCase cases[] = {
        {"", "\"\""},
        {"a\tb\nc\rd", "\"a\\tb\\nc\\rd\""},
        {"say \"hi\" \\ ok", "\"say \\\"hi\\\" \\\\ ok\""},
        {"</script><b>", "\"\\u003c/script>\\u003cb>\""},
        {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
        {"é", "\"é\""},
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         "\"a\\u2028b\\u2029\""},
        // A lone E2 80, or a separator cut at the end, is copied as it is.
        {"\xE2\x80", "\"\xE2\x80\""},
        {"x\xE2\x80", "\"x\xE2\x80\""},
    };
    // Streaming c.in names the failing case in the test output.
    for (const LiteralCase& c : cases) EXPECT_EQ(JsStringLiteral(c.in), c.out) << c.in;
}

TEST(PageStrings, NamesAndIdsAreUniqueAndInTheTableOrder) {
    const auto names = PageStringNames();
    ASSERT_EQ(names.size(), 104u);
    std::set<std::string> seen_names;
    std::set<uint32_t> seen_ids;
    for (const PageStringName& n : names) {
        EXPECT_TRUE(seen_names.insert(n.name).second) << n.name;
        EXPECT_TRUE(seen_ids.insert(n.id).second) << n.id;
    }
    // Pinning the first and last entries shows up a reordered or cut table.
    EXPECT_STREQ(names.front().name, "IDS_SETTINGS_TITLE");
    EXPECT_EQ(names.front().id, 1600u);
    EXPECT_STREQ(names.back().name, "IDS_SET_ABOUT_TITLE");
    EXPECT_EQ(names.back().id, 3159u);
}

TEST(PageStrings, ScriptLeavesOutMissingNamesAndCountsThemOnce) {
    // Every text but the first name's, and only the "one" and "other" plural members.
    const auto lookup = [](uint32_t id) -> std::string {
        // The two single ids are tested before the range rule, so of 8041..8046 only 8042 (_ONE)
        // and 8046 (_OTHER) keep a text.
        if (id == 1600) return "";
        if (id == 8042) return "%1 is Public";
        if (id == 8046) return "%1 are Public";
        if (id > 8040 && id < 8047) return "";
        // Id 3000 carries quotes and "</script>" to show escaping inside the built script. Every
        // other id gets "t" plus its number, for example 101 gives "t101".
        return id == 3000 ? "Host \"settings\"</script>" : "t" + std::to_string(id);
    };
    ScopedLogCapture log;
    const PageStringsScript built = BuildPageStringsScript("en-US", lookup);
    EXPECT_EQ(built.missing, 1);
    EXPECT_TRUE(log.Contains("[settings] 1 page string(s) missing from the STRINGTABLE\n"));
    const std::string& s = built.script;
    // rfind at position 0 tests that the script starts with this text. With 1600 missing, the
    // object opens straight at IDS_LIST_SEP.
    EXPECT_EQ(s.rfind("window.QS_I18N={\"lang\":\"en-US\",\"s\":{\"IDS_LIST_SEP\":\"t101\",", 0),
              0u)
        << s.substr(0, 80);
    EXPECT_NE(s.find("\"IDS_SET_BRAND_SUB\":\"Host \\\"settings\\\"\\u003c/script>\""),
              std::string::npos);
    // The two plural pairs come last, in suffix order, just before the closing "}};".
    EXPECT_NE(s.find(",\"IDS_SET_NETBANNER_N_ONE\":\"%1 is Public\","
                     "\"IDS_SET_NETBANNER_N_OTHER\":\"%1 are Public\"}};"),
              std::string::npos);
    EXPECT_EQ(s.find("_ZERO"), std::string::npos);
    EXPECT_EQ(s.find("IDS_SETTINGS_TITLE"), std::string::npos);
}

TEST(PageStrings, AllMissingGivesAnEmptyTableAndOneLine) {
    ScopedLogCapture log;
    const PageStringsScript built =
        BuildPageStringsScript("ja-JP", [](uint32_t) { return std::string(); });
    // 104 missing names and no plural members leave an empty "s" object.
    EXPECT_EQ(built.script, "window.QS_I18N={\"lang\":\"ja-JP\",\"s\":{}};");
    EXPECT_EQ(built.missing, 104);
    EXPECT_EQ(log.Text(), "[settings] 104 page string(s) missing from the STRINGTABLE\n");
}

TEST(PageStrings, OnlyTheFirstMarkerIsReplaced) {
    // Only the first marker is replaced; the second stays as it was.
    EXPECT_EQ(InsertStringsScript("<script>/*@QS_I18N@*/</script>/*@QS_I18N@*/", "X=1;"),
              "<script>X=1;</script>/*@QS_I18N@*/");
    ScopedLogCapture log;
    EXPECT_EQ(InsertStringsScript("<p>no marker</p>", "X=1;"), "<p>no marker</p>");
    EXPECT_EQ(log.Text(),
              "[settings] page has no /*@QS_I18N@*/ marker -- it will show string keys\n");
}

} // namespace
} // namespace quillspring
