// A small JSON reader for the update manifest: it builds a tree of objects, strings and numbers
// (numbers kept as their source text) and checks arrays and literals for syntax only.
//
// Its dialect is deliberately lenient where the manifest reader validates what it takes: any run
// of digits, '.', 'e', 'E', '+' and '-' is a number, vertical tab and form feed count as white
// space, and a \u escape leaves a single '?'. It is strict about depth (17 levels, checked before
// descending, so hostile nesting costs no stack) and size (64 KiB, the download limit). It never
// throws; a failed parse leaves a partly filled tree that the caller drops.
//
// Portable; one reader is used by one thread. The text must outlive the reader.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/text_kit.h"

namespace quillspring {

inline constexpr size_t kJsonMaxDocumentBytes = 65536;
inline constexpr int kJsonMaxLevel = 16;

struct JsonValue {
    bool isString = false;
    bool isObject = false;
    bool isNumber = false;
    std::string text; // a string's contents (escapes resolved) or a number's source text
    std::map<std::string, std::unique_ptr<JsonValue>, std::less<>> members;

    // The member stored under exactly this key; null when this is no object or has no such key.
    const JsonValue* Member(std::string_view key) const;
};

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text), cursor_(text) {}

    // One value at level 0 and nothing but white space after it.
    [[nodiscard]] bool ParseDocument(JsonValue& value);
    [[nodiscard]] bool ParseValue(JsonValue& value, int level);
    [[nodiscard]] bool ParseString(std::string& out);
    [[nodiscard]] bool ParseNumber(std::string& out);

    // Where the reader stopped: the fault's offset after a failure.
    size_t Offset() const { return cursor_.Offset(); }

private:
    void Skip();
    [[nodiscard]] bool ParseObject(JsonValue& value, int level);
    [[nodiscard]] bool ParseArray(int level);
    [[nodiscard]] bool ParseLiteral(std::string_view word);

    std::string_view text_;
    JsonCursor cursor_;
};

} // namespace quillspring
