#include "host/update/json_reader.h"

#include <gtest/gtest.h>
#include <string>

namespace quillspring {
namespace {

bool Parses(std::string_view text) {
    JsonValue value;
    return JsonReader(text).ParseDocument(value);
}

struct AcceptCase {
    const char* text;
    bool accepted;
};

TEST(JsonReader, AcceptsAndRefusesDocuments) {
    const AcceptCase cases[] = {
        {"{}", true},
        {" \t[ \n ]\r ", true},
        {"{} x", false}, // fails at the letter
        {"", false},
        {" \n\t ", false},
        {"\v{}\f", true},          // vertical tab and form feed are white space here
        {"\xEF\xBB\xBF{}", false}, // a byte order mark is not
        {"1e5", true},
        {"-0.5", true},
        {"1-2", true}, // the number grammar is lenient; the manifest reader checks what it takes
        {"-", true},
        {"true", true},
        {"false", true},
        {"null", true},
        {"tru", false}, // a literal cut by the end of the text
        {"[t", false},
        {"nul", false},
        {"[1,]", false},
        {"{\"a\" 1}", false},
        {"{\"a\":1,}", false},
        {"{a:1}", false},
        {"[1 2]", false},
        {"\"tab\there\"", false},
        {"\"\\x\"", false},
        {"\"\\", false},    // a backslash at the very end
        {"\"\\u12", false}, // a \u with too few digits left
        {"\"\\u12\"", false},
        {"\"\\u12g4\"", false},
        {"\"\xC3\xA9\xFF\"", true}, // bytes above 0x7F pass as they are
        {"\"unterminated", false},
        {"[1]]", false},
    };
    for (const AcceptCase& c : cases) {
        EXPECT_EQ(Parses(c.text), c.accepted) << '"' << c.text << '"';
    }
}

TEST(JsonReader, BuildsObjectsStringsAndNumbers) {
    JsonValue root;
    ASSERT_TRUE(JsonReader(R"({"a": {"b": 1}, "k": "x", "k": "y", "s": "q\"\\\/\b\f\n\r\t\u00e9!",
                              "list": [1, {"hidden": 2}], "t": true})")
                    .ParseDocument(root));
    ASSERT_TRUE(root.isObject);
    const JsonValue* a = root.Member("a");
    ASSERT_NE(a, nullptr);
    const JsonValue* b = a->Member("b");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->isNumber);
    EXPECT_FALSE(b->isString);
    EXPECT_EQ(b->text, "1");
    EXPECT_EQ(a->Member("c"), nullptr);
    EXPECT_EQ(b->Member("b"), nullptr); // a number has no members

    ASSERT_NE(root.Member("k"), nullptr);
    EXPECT_EQ(root.Member("k")->text, "y"); // a repeated key keeps the last value
    ASSERT_NE(root.Member("s"), nullptr);
    EXPECT_TRUE(root.Member("s")->isString);
    EXPECT_EQ(root.Member("s")->text, "q\"\\/\b\f\n\r\t?!");

    // Arrays and literals are checked but keep nothing.
    const JsonValue* list = root.Member("list");
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->isObject || list->isString || list->isNumber);
    EXPECT_TRUE(list->members.empty());
    const JsonValue* t = root.Member("t");
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->isObject || t->isString || t->isNumber);
}

std::string Nested(int arrays, std::string_view inner) {
    return std::string(arrays, '[') + std::string(inner) + std::string(arrays, ']');
}

TEST(JsonReader, LimitsDepthWithoutDeepRecursion) {
    EXPECT_TRUE(Parses(Nested(16, "1")));  // the number sits at level 16
    EXPECT_FALSE(Parses(Nested(17, "1"))); // one level more
    EXPECT_TRUE(Parses(Nested(17, "")));   // an empty array at level 16 holds no value
    EXPECT_FALSE(Parses(Nested(18, "")));

    std::string objects;
    for (int i = 0; i < 16; ++i) objects += "{\"a\":";
    EXPECT_TRUE(Parses(objects + "1" + std::string(16, '}')));
    EXPECT_FALSE(Parses(objects + "{\"a\":1}" + std::string(16, '}')));

    // Far beyond the limit is refused at the limit: no stack grows with the input.
    const std::string brackets(60000, '[');
    JsonReader deep(brackets);
    JsonValue value;
    EXPECT_FALSE(deep.ParseDocument(value));
    EXPECT_EQ(deep.Offset(), 17u);
}

TEST(JsonReader, RefusesDocumentsOverTheDownloadLimit) {
    std::string text = "\"" + std::string(kJsonMaxDocumentBytes - 2, 'a') + "\"";
    EXPECT_TRUE(Parses(text));
    text.insert(1, "a");
    EXPECT_FALSE(Parses(text));
}

} // namespace
} // namespace quillspring
