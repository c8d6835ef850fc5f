/*
 * Reads JSON text by recursive descent over text_, with cursor_ marking the position.
 * ParseDocument checks the size, reads one value and accepts only whitespace after it. ParseValue
 * picks a parser by the first non-space character; ParseObject and ParseArray call back into it
 * one level deeper, so depth is bounded by kJsonMaxLevel. Strings, numbers and objects are kept in
 * JsonValue, objects owning their members through unique_ptr, while arrays and the literals true,
 * false and null are only checked and set no flag.
 */
#include "host/update/json_reader.h"

namespace quillspring {
namespace {

bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

char SimpleEscape(char c) {
    switch (c) {
    case '"':
        return '"';
    case '/':
        return '/';
    case '\\':
        return '\\';
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return '\0';
    }
}

} // namespace

// Returns nullptr both for a non-object and for a missing key, so lookups can be chained with one
// null check each.
const JsonValue* JsonValue::Member(std::string_view key) const {
    if (!isObject) return nullptr;
    const auto found = members.find(key);
    return found == members.end() ? nullptr : found->second.get();
}

void JsonReader::Skip() {
    while (!cursor_.AtEnd() && IsJsonSpace(cursor_.Peek())) cursor_.Consume(cursor_.Peek());
}

bool JsonReader::ParseDocument(JsonValue& value) {
    if (text_.size() > kJsonMaxDocumentBytes) return false;
    if (!ParseValue(value, 0)) return false;
    Skip();
    // Text after the value is refused, so "{} x" fails.
    return cursor_.AtEnd();
}

bool JsonReader::ParseValue(JsonValue& value, int level) {
    // The top value is level 0, so at most kJsonMaxLevel + 1 containers nest; with a limit of 0,
    // "[]" passes but "[[]]" does not.
    if (level > kJsonMaxLevel) return false;
    Skip();
    if (cursor_.AtEnd()) return false;
    switch (cursor_.Peek()) {
    case '"':
        value.isString = true;
        return ParseString(value.text);
    case '{':
        value.isObject = true;
        return ParseObject(value, level);
    case '[':
        return ParseArray(level);
    case 't':
        return ParseLiteral("true");
    case 'f':
        return ParseLiteral("false");
    case 'n':
        return ParseLiteral("null");
    // Any other first character is tried as a number; "x" consumes nothing, so ParseNumber fails.
    default:
        value.isNumber = true;
        return ParseNumber(value.text);
    }
}

bool JsonReader::ParseObject(JsonValue& value, int level) {
    cursor_.Consume('{');
    Skip();
    if (cursor_.Consume('}')) return true;
    for (;;) {
        Skip();
        std::string key;
        if (!ParseString(key)) return false;
        Skip();
        if (!cursor_.Consume(':')) return false;
        auto member = std::make_unique<JsonValue>();
        if (!ParseValue(*member, level + 1)) return false;
        // With duplicate keys the last one wins: {"a":1,"a":2} keeps "2".
        value.members.insert_or_assign(std::move(key), std::move(member));
        Skip();
        // After a comma the loop demands a key, so a trailing comma as in {"a":1,} fails in
        // ParseString.
        if (cursor_.Consume(',')) continue;
        return cursor_.Consume('}');
    }
}

bool JsonReader::ParseArray(int level) {
    cursor_.Consume('[');
    Skip();
    if (cursor_.Consume(']')) return true;
    for (;;) {
        JsonValue element;
        if (!ParseValue(element, level + 1)) return false;
        Skip();
        if (cursor_.Consume(',')) continue;
        // "[1,]" fails because ']' goes to ParseNumber, which consumes nothing.
        return cursor_.Consume(']');
    }
}

bool JsonReader::ParseLiteral(std::string_view word) {
    for (const char c : word) {
        if (!cursor_.Consume(c)) return false;
    }
    return true;
}

bool JsonReader::ParseString(std::string& out) {
    if (!cursor_.Consume('"')) return false;
    while (!cursor_.AtEnd()) {
        const char c = cursor_.Peek();
        // Raw control characters are refused, a raw newline included; they must be escaped.
        if (static_cast<unsigned char>(c) < 0x20) return false;
        cursor_.Consume(c);
        if (c == '"') return true;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (cursor_.AtEnd()) return false;
        const char escape = cursor_.Peek();
        if (escape == 'u') {
            cursor_.Consume('u');
            for (int i = 0; i < 4; ++i) {
                const char digit = cursor_.Peek(); // '\0' at the end, which is no digit
                if (HexDigitValue(digit) < 0) return false;
                cursor_.Consume(digit);
            }
            out.push_back('?');
            continue;
        }
        const char resolved = SimpleEscape(escape);
        // '\0' serves as "unknown escape", since none of the eight known escapes resolves to it.
        if (resolved == '\0') return false;
        cursor_.Consume(escape);
        out.push_back(resolved);
    }
    return false;
}

bool JsonReader::ParseNumber(std::string& out) {
    const size_t start = cursor_.Offset();
    // Takes an optional minus, then any run of digits, '.', 'e', 'E', '+' and '-'; "1.5e3" is
    // stored as its text.
    cursor_.Consume('-');
    while (!cursor_.AtEnd() && IsNumberChar(cursor_.Peek())) cursor_.Consume(cursor_.Peek());
    out.assign(text_.substr(start, cursor_.Offset() - start));
    return cursor_.Offset() > start;
}

} // namespace quillspring
