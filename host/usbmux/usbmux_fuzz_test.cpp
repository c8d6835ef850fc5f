// Random and mutated replies through every reader of the service's bytes. Built natively with
// AddressSanitizer and UndefinedBehaviorSanitizer, so an out-of-bounds read or an overflow fails
// here even when the result looks right. The seed is fixed, so a failure repeats.
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/usbmux/testing/scripted_usbmux_service.h"
#include "host/usbmux/testing/usbmux_replies.h"
#include "host/usbmux/usbmux_client.h"
#include "host/usbmux/usbmux_packet.h"

namespace quillspring {
namespace {

// Rounds per test; every round draws from the same fixed-seed generator, so a run repeats exactly.
constexpr int kRounds = 20000;

// Fragments that Mutate inserts: the plist keys and tags the readers look for, a sign, long digit
// runs, a newline and a control character.
const char* const kTokens[] = {
    "<key>DeviceID</key>",
    "<key>SerialNumber</key>",
    "<key>ConnectionType</key>",
    "<key>Number</key>",
    "<integer>",
    "</integer>",
    "<string>",
    "</string>",
    "<plist",
    "</plist>",
    "-",
    "2147483648",
    "\n",
    "\x01",
    "99999999999999999999",
};

// Well-formed starting texts: both list layouts over USB and Network devices, and Connect results
// 0 and 3.
std::vector<std::string> Seeds() {
    using testing::DeviceListLayout;
    const std::vector<testing::ListedDevice> devices = {
        {1, "AAA", "USB"}, {2, "BBB", "Network"}, {3, "CCC", "USB"}};
    return {testing::DeviceListPlist(devices, DeviceListLayout::Flat),
            testing::DeviceListPlist(devices, DeviceListLayout::Nested),
            testing::ConnectResultPlist(0), testing::ConnectResultPlist(3)};
}

// Applies 1 to 8 random edits. The position at lies in 0..size, so every insert, erase and resize
// stays in range, and an overwrite skips at == size.
std::string Mutate(std::string text, std::mt19937& rng) {
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < edits; ++i) {
        const size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
        switch (rng() % 5) {
        case 0:
            if (!text.empty() && at < text.size()) text[at] = static_cast<char>(rng());
            break;
        case 1:
            text.insert(at, kTokens[rng() % std::size(kTokens)]);
            break;
        case 2:
            text.erase(at, rng() % 64);
            break;
        case 3:
            text.resize(at);
            break;
        case 4:
            // Copies up to 199 bytes from a random start back into the text; substr clips the
            // count at the end.
            text.insert(at, text.substr(rng() % (text.size() + 1), rng() % 200));
            break;
        }
    }
    return text;
}

// Up to 599 random bytes.
std::string RandomBytes(std::mt19937& rng) {
    std::string bytes(rng() % 600, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    return bytes;
}

// Counts overlapping matches, since each search restarts one past the previous hit.
size_t Count(std::string_view text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// Invariants for any text: no more devices than DeviceID keys, one record per id, no control
// characters in a serial or type, and a Connect result within -1..3.
void CheckReaders(const std::string& text) {
    const auto devices = ParseUsbmuxDeviceList(text);
    if (devices) {
        ASSERT_LE(devices->size(), Count(text, "<key>DeviceID</key>"));
        std::set<int32_t> ids;
        for (const UsbmuxDevice& d : *devices) {
            ASSERT_TRUE(ids.insert(d.deviceId).second) << "one record per id";
            for (const std::string* field : {&d.serialNumber, &d.connectionType}) {
                for (char c : *field) ASSERT_GE(static_cast<unsigned char>(c), 0x20);
            }
        }
    }
    const int number = ParseUsbmuxConnectResult(text);
    ASSERT_TRUE(number >= -1 && number <= 3) << number;
}

// Checks ReadUsbmuxFrame's status against the byte count. Complete must use exactly the announced
// total, within the input. NeedMore is allowed only while the header or the announced total is
// incomplete, and Invalid only once a full header is present.
void CheckFrame(const std::string& bytes) {
    const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()),
                                        bytes.size());
    const UsbmuxFrame frame = ReadUsbmuxFrame(span);
    switch (frame.status) {
    case UsbmuxFrameStatus::Complete:
        ASSERT_EQ(frame.used, frame.header.totalLength);
        ASSERT_LE(frame.used, bytes.size());
        ASSERT_EQ(frame.payload.size(), frame.used - kUsbmuxHeaderSize);
        break;
    case UsbmuxFrameStatus::NeedMore:
        ASSERT_TRUE(bytes.size() < kUsbmuxHeaderSize || bytes.size() < frame.header.totalLength);
        break;
    case UsbmuxFrameStatus::Invalid:
        ASSERT_GE(bytes.size(), kUsbmuxHeaderSize);
        break;
    }
    // The same bytes then go through a real listing; the single scripted step keeps the service
    // reachable, so kUsbmuxServiceAbsent counts as a failure.
    testing::ScriptedUsbmuxService service;
    service.Answer(std::vector<uint8_t>(span.begin(), span.end()));
    std::vector<UsbmuxDevice> devices;
    const int listed = ListUsbmuxDevices(service.Factory(), devices);
    ASSERT_TRUE(listed == kUsbmuxOk || listed == kUsbmuxMalformedReply ||
                listed == kUsbmuxTransportError)
        << listed;
}

TEST(UsbmuxFuzz, MutatedRepliesNeverBreakTheReaders) {
    std::mt19937 rng(20240611);
    const std::vector<std::string> seeds = Seeds();
    for (int round = 0; round < kRounds; ++round) {
        const std::string text = Mutate(seeds[round % seeds.size()], rng);
        ASSERT_NO_FATAL_FAILURE(CheckReaders(text)) << "round " << round;
    }
}

// Even rounds use purely random bytes; odd rounds mutate a seed and then its packet, header
// included, so both lengths and payloads go wrong.
TEST(UsbmuxFuzz, RandomBytesNeverBreakTheFraming) {
    std::mt19937 rng(7);
    const std::vector<std::string> seeds = Seeds();
    for (int round = 0; round < kRounds; ++round) {
        std::string bytes;
        if (round % 2 == 0) {
            bytes = RandomBytes(rng);
        } else {
            const std::vector<uint8_t> packet =
                testing::ReplyPacket(Mutate(seeds[round % seeds.size()], rng), 1);
            bytes = Mutate(std::string(packet.begin(), packet.end()), rng);
        }
        ASSERT_NO_FATAL_FAILURE(CheckFrame(bytes)) << "round " << round;
        ASSERT_NO_FATAL_FAILURE(CheckReaders(bytes)) << "round " << round;
    }
}

} // namespace
} // namespace quillspring
