/*
 * Pins down the exact text SerializePairedDevices writes and how ParsePairedDevices reads
 * ordinary, escaped and damaged text. Device builds a record whose key is 32 copies of one byte
 * and whose fingerprint is "fp" plus that byte's number, so the tables can name the records they
 * expect by fp alone. ExactText and the round trip check both directions, the tolerant-reader
 * table also checks the intact flag, and the escape table checks the reader's string dialect.
 */
#include "host/pairing/paired_devices_json.h"

#include <gtest/gtest.h>

#include "host/pairing/base64.h"

namespace quillspring {
namespace {

// Every one of the 32 bytes is fill, so keys built from different fills never compare equal.
std::array<uint8_t, 32> Key(uint8_t fill) {
    std::array<uint8_t, 32> k;
    k.fill(fill);
    return k;
}

// device_id, kind and alias stay empty, so the writer leaves those members out of the text.
PairedDevice Device(uint8_t fill, std::string label, int64_t last_seen) {
    PairedDevice d;
    d.fp = "fp" + std::to_string(fill);
    d.pk = Key(fill);
    d.label = std::move(label);
    d.last_seen = last_seen;
    return d;
}

const std::string kPk1 = Base64Encode(Key(1)); // "AQEB...AQE="
const std::string kPk2 = Base64Encode(Key(2));
const std::string kPk3 = Base64Encode(Key(3));

TEST(PairedDevicesJson, ExactText) {
    // A negative lastSeen and all three optional members set show the order the writer uses:
    // deviceId, kind, alias, each after label and before lastSeen.
    PairedDevice full = Device(2, "Tab", -5);
    full.device_id = "0123456789abcdef";
    full.kind = "android";
    full.alias = "Desk";
    const std::pair<std::vector<PairedDevice>, std::string> cases[] = {
        {{}, "[]"},
        {{Device(1, "Pixel", 1700000000)},
         "[{\"fp\":\"fp1\",\"pk\":\"" + kPk1 + "\",\"label\":\"Pixel\",\"lastSeen\":1700000000}]"},
        {{Device(1, "a", 0), full},
         "[{\"fp\":\"fp1\",\"pk\":\"" + kPk1 +
             "\",\"label\":\"a\",\"lastSeen\":0},"
             "{\"fp\":\"fp2\",\"pk\":\"" +
             kPk2 +
             "\",\"label\":\"Tab\",\"deviceId\":\"0123456789abcdef\","
             "\"kind\":\"android\",\"alias\":\"Desk\",\"lastSeen\":-5}]"},
        {{Device(1, "q\"b\\c\x01\t\n\r\x7f\xC3\xA9", INT64_MIN)},
         "[{\"fp\":\"fp1\",\"pk\":\"" + kPk1 +
             "\",\"label\":\"q\\\"b\\\\c\\u0001\\t\\n\\r\x7f\xC3\xA9\",\"lastSeen\":"
             "-9223372036854775808}]"},
    };
    // Each case runs both ways, and the parse must equal the input in every field through the
    // defaulted operator==.
    for (const auto& [devices, text] : cases) {
        EXPECT_EQ(SerializePairedDevices(devices), text);
        EXPECT_EQ(ParsePairedDevices(text), devices) << text;
    }
    // 32 bytes make 11 base64 groups of 4 characters, the last padded, so 44 characters.
    EXPECT_EQ(kPk1.size(), 44u);
}

TEST(PairedDevicesJson, RoundTripKeepsEveryByteOfEveryField) {
    std::vector<PairedDevice> devices;
    // Fills 1 to 31 give 31 distinct keys; last_seen i * 1000003 - 7000000 is negative up to i = 6
    // (6000018 - 7000000) and positive from i = 7 (21).
    for (int i = 1; i < 32; ++i) {
        PairedDevice d = Device(static_cast<uint8_t>(i), "", i * 1000003LL - 7000000);
        // Codes (i * 7 + j * 13) % 0x80 reach control characters as well as printable ASCII, for
        // example 7 for i = 1, j = 0.
        for (int j = 0; j < 24; ++j) d.label += static_cast<char>((i * 7 + j * 13) % 0x80);
        // alias is empty when i is a multiple of 3 and kind when i is even, so records mix present
        // and absent optional members.
        d.alias = i % 3 ? "\"\\" + std::to_string(i) : "";
        d.kind = i % 2 ? "ipad" : "";
        devices.push_back(d);
    }
    // The largest int64 checks the upper end of lastSeen.
    devices.back().last_seen = INT64_MAX;
    const std::string text = SerializePairedDevices(devices);
    EXPECT_EQ(ParsePairedDevices(text), devices);
    // The labels hold raw control characters, so finding none in the text shows they were all
    // escaped.
    EXPECT_EQ(text.find_first_of("\n\r\t"), std::string::npos) << "one line, controls escaped";
}

// The reader keeps every good record read before the first structural error, and says whether the
// text held anything it gave up.
TEST(PairedDevicesJson, TolerantReaderKeepsWhatIsValid) {
    const std::string r1 =
        "{\"fp\":\"fp1\",\"pk\":\"" + kPk1 + "\",\"label\":\"a\",\"lastSeen\":1}";
    const std::string r2 =
        "{\"fp\":\"fp2\",\"pk\":\"" + kPk2 + "\",\"label\":\"b\",\"lastSeen\":2}";
    const std::string r3 =
        "{\"fp\":\"fp3\",\"pk\":\"" + kPk3 + "\",\"label\":\"c\",\"lastSeen\":3}";
    // 31 bytes do not fill the 32-byte key, so this record is dropped while the records around it
    // are still read.
    const std::string short_pk = "{\"fp\":\"bad\",\"pk\":\"" +
                                 Base64Encode(std::vector<uint8_t>(31, 9)) + "\",\"lastSeen\":4}";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> fps;
        bool intact; // nothing was given up: writing the list back loses nothing
    };
    // A value that is neither string nor integer, such as true, ends reading at that record, so
    // later records are lost. A known key with an integer value, like label 5, is skipped like an
    // unknown member and leaves the field empty. A lastSeen too large to read only drops its
    // record. Text that is not a list, or that continues after the closing bracket, keeps what was
    // read but is not intact.
    const std::vector<Case> cases = {
        {"empty text", "", {}, true},
        {"empty list", "[]", {}, true},
        {"not a list", "{}", {}, false},
        {"three", "[" + r1 + "," + r2 + "," + r3 + "]", {"fp1", "fp2", "fp3"}, true},
        {"31-byte key dropped", "[" + r1 + "," + short_pk + "," + r3 + "]", {"fp1", "fp3"}, false},
        {"missing key dropped",
         "[" + r1 + ",{\"fp\":\"x\",\"lastSeen\":1}," + r3 + "]",
         {"fp1", "fp3"},
         false},
        {"cut in the third", "[" + r1 + "," + r2 + "," + r3.substr(0, 30), {"fp1", "fp2"}, false},
        {"cut in a string", "[" + r1 + ",{\"fp\":\"unterminated", {"fp1"}, false},
        {"boolean stops reading",
         "[" + r1 + ",{\"fp\":\"x\",\"seen\":true}," + r3 + "]",
         {"fp1"},
         false},
        {"unknown keys ignored",
         "[{\"n\":12,\"fp\":\"fp1\",\"big\":123456789012345678901234567890,\"pk\":\"" + kPk1 +
             "\",\"x\":\"y\",\"label\":5,\"lastSeen\":+1}]",
         {"fp1"},
         true},
        {"whitespace between tokens",
         " [ \n{ \"fp\" :\t\"fp1\" , \"pk\" : \"" + kPk1 + "\" ,\r\n \"lastSeen\" : 1 } ] ",
         {"fp1"},
         true},
        {"lastSeen of 30 digits dropped",
         "[" + r1 + ",{\"fp\":\"x\",\"pk\":\"" + kPk2 +
             "\",\"lastSeen\":123456789012345678901234567890}," + r3 + "]",
         {"fp1", "fp3"},
         false},
        {"lastSeen not a number",
         "[" + r1 + ",{\"fp\":\"x\",\"pk\":\"" + kPk2 + "\",\"lastSeen\":\"1\"}]",
         {"fp1"},
         false},
        {"missing comma after a record", "[" + r1 + r2 + "]", {"fp1"}, false},
        {"garbage", "\x89PNG\r\n", {}, false},
        {"list never closed", "[" + r1, {"fp1"}, false},
        {"text after the list", "[" + r1 + "] x", {"fp1"}, false},
        {"a record after the list", "[" + r1 + "]" + r2, {"fp1"}, false},
        {"white space after the list", "[" + r1 + "]\r\n", {"fp1"}, true},
        {"white space after an empty list", "[] \n", {}, true},
        {"text after an empty list", "[]" + r1, {}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> fps;
        // Starting from the opposite of the expected value makes the check fail if the parser
        // never writes the flag.
        bool intact = !c.intact;
        for (const PairedDevice& d : ParsePairedDevices(c.text, &intact)) fps.push_back(d.fp);
        EXPECT_EQ(fps, c.fps) << c.what;
        EXPECT_EQ(intact, c.intact) << c.what;
    }
}

TEST(PairedDevicesJson, StringEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"\\u0001", "\x01"},  {"\\u00e9", ""},         {"\\u007F", "\x7f"},  {"\\u12", ""},
        {"\\/\\b\\q", "/bq"}, {"\\n\\r\\t", "\n\r\t"}, {"\\\"\\\\", "\"\\"}, {"\\uzz41x", "x"},
    };
    for (const auto& [escaped, label] : cases) {
        const std::string text =
            "[{\"fp\":\"f\",\"pk\":\"" + kPk1 + "\",\"label\":\"" + escaped + "\",\"lastSeen\":0}]";
        const auto devices = ParsePairedDevices(text);
        // Losing the closing quote loses the whole record, so the list comes back empty.
        if (escaped == "\\u12") {
            EXPECT_TRUE(devices.empty()) << "a short \\u escape swallows the closing quote";
            continue;
        }
        ASSERT_EQ(devices.size(), 1u) << escaped;
        EXPECT_EQ(devices[0].label, label) << escaped;
    }
}

} // namespace
} // namespace quillspring
