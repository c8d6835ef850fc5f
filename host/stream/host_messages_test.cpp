/*
 * Pins the host's message builders, the checks that read driver and device bytes, the name
 * sanitizers and the tray notice posting to exact bytes and values. Each builder output shown here
 * is a type byte, a 4-byte little-endian payload length and the payload, so any change to a layout
 * or a limit shows up as a byte mismatch. The tray tests replace the real window with FakeTray,
 * which records what is posted and can refuse it. That lets them check who frees a notice record
 * and when nothing is posted at all.
 */
#include "host/stream/host_messages.h"

#include <gtest/gtest.h>

#include "common/stream_messages.h"
#include "host/stream/stream_notices.h"
#include "host/stream/testing/stream_builders.h"

namespace quillspring {
namespace {

using stream_testing::Bytes;
using stream_testing::Cat;
using stream_testing::Frame;
using stream_testing::Text;

TEST(HostMessages, GoldenBytes) {
    EXPECT_EQ(MakeByeMessage(), (Bytes{0x09, 0, 0, 0, 0}));
    EXPECT_EQ(MakeDriverStatusMessage(kDriverStatusUnreachable),
              (Bytes{26, 4, 0, 0, 0, /*value*/ 4, 0, 0, 0}));
    EXPECT_EQ(MakeDriverStatusMessage(kDriverStatusBack), (Bytes{26, 4, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(MakeHostTransportsMessage(2), (Bytes{27, 4, 0, 0, 0, 2, 0, 0, 0}));
    // The length 8 is the byte count of "code.exe", and the text follows the 5-byte header
    // unchanged.
    EXPECT_EQ(MakeForegroundAppMessage("code.exe"), Cat({Bytes{13, 8, 0, 0, 0}, Text("code.exe")}));
}

TEST(HostMessages, SizelessHelloAnnouncesAStreamWithoutSizeOrEncoder) {
    const Bytes expected = {
        0x01, 0x20, 0x00, 0x00, 0x00, // Hello, 32 bytes
        0x02, 0x00, 0x01, 0x00,       // version 2, h264, placeholder flag, encoder not announced
        0x00, 0x00, 0x00, 0x00,       // width 0
        0x00, 0x00, 0x00, 0x00,       // height 0
        0x3C, 0x00, 0x00, 0x00,       // 60 /
        0x01, 0x00, 0x00, 0x00,       //   1 fps
        0x00, 0x00, 0x00, 0x00,       // bitrate 0
        0x80, 0x96, 0x98, 0x00, 0x00, 0x00, 0x00, 0x00, // 10 MHz performance counter
    };
    // The last eight bytes hold the argument 10,000,000 as a little-endian 64-bit value, while
    // width, height and bitrate stay zero.
    EXPECT_EQ(MakeSizelessHello(10'000'000), expected);
    const Bytes peerVersion = {32, 1, 0, 0, 0, 0x55};
    // The intro is this same sizeless Hello followed byte for byte by the peer's version message,
    // with nothing between them.
    EXPECT_EQ(MakeDriverDownIntro(10'000'000, peerVersion), Cat({expected, peerVersion}));
}

TEST(HostMessages, ForegroundAppNameIsCutOnACharacterBoundary) {
    // 62 ASCII bytes and a 2-byte character: 64 bytes, and a cut at 63 would split it.
    const std::string name = std::string(62, 'a') + "\xC3\xA9";
    const Bytes message = MakeForegroundAppMessage(name);
    // 62 ASCII bytes plus the 2-byte character make 64, but only 63 are allowed, so the whole
    // character goes and the payload is 62 bytes, as the length byte confirms.
    ASSERT_EQ(message.size(), 5u + 62u);
    EXPECT_EQ(message[1], 62);
}

TEST(HostMessages, HostTransportsValue) {
    // The first flag alone gives 1 whatever the second says; only the second gives 2, and neither
    // gives 0.
    EXPECT_EQ(HostTransportsValue(true, true), 1);
    EXPECT_EQ(HostTransportsValue(true, false), 1);
    EXPECT_EQ(HostTransportsValue(false, true), 2);
    EXPECT_EQ(HostTransportsValue(false, false), 0);
}

TEST(HostMessages, ShortByeFrameIsExactlyOneWholeBye) {
    struct Case {
        Bytes read;
        bool bye;
    };
    // A short Bye is type 9 with a payload of at most 4 bytes, read so that it ends exactly at
    // that payload's end. A missing byte, an extra byte, a 5-byte payload, another type or an
    // empty read all fail.
    const Case cases[] = {
        {{9, 0, 0, 0, 0}, true},
        {{9, 1, 0, 0, 0, 3}, true}, // with a reason byte
        {{9, 4, 0, 0, 0, 1, 2, 3, 4}, true},
        {{9, 5, 0, 0, 0, 1, 2, 3, 4, 5}, false}, // too long for a Bye
        {{9, 1, 0, 0, 0}, false},                // incomplete: the reason is still to come
        {{9, 0, 0, 0, 0, 7}, false},             // something after it
        {{9, 0, 0, 0}, false},
        {{8, 0, 0, 0, 0}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsShortByeFrame(c.read), c.bye) << ::testing::PrintToString(c.read);
    }
}

TEST(HostMessages, FindsAClientModeBehindOtherMessages) {
    const Bytes mode = BuildClientModeMessage({2560, 1600, 120});
    const Bytes name = Frame(StreamMessageType::ClientName, Text("Tab"));
    // The mode frame is found on its own or behind another whole frame, but never inside a frame
    // of another type.
    EXPECT_TRUE(FindClientModeFrame(mode));
    EXPECT_TRUE(FindClientModeFrame(Cat({name, mode})));
    EXPECT_FALSE(FindClientModeFrame(name));
    // Incomplete, and one with an 8-byte payload.
    EXPECT_FALSE(FindClientModeFrame(std::span(mode).first(mode.size() - 1)));
    EXPECT_FALSE(FindClientModeFrame(Frame(StreamMessageType::ClientMode, Bytes(8, 1))));
    EXPECT_FALSE(
        FindClientModeFrame(Cat({Frame(StreamMessageType::Input, Bytes(4)), Bytes{19, 12, 0}})));
}

TEST(HostMessages, SanitizeDeviceName) {
    struct Case {
        std::string in;
        std::string out;
    };
    // 60 letters and 40 spaces: the cut at 63 bytes keeps 3 spaces, which the trimming of trailing
    // spaces then removes.
    const std::string hundred = std::string(60, 'x') + std::string(40, ' ');
    // Tab and DEL become spaces, hence the two spaces in "Tab  S9", and the final newline does not
    // survive. The euro sign's three bytes fit after 60 letters (63 bytes) but not after 61 (64
    // bytes).
    const Case cases[] = {
        {"Pixel\t8", "Pixel 8"},
        {"Tab\x7F S9\n", "Tab  S9"},
        {hundred, std::string(60, 'x')}, // cut at 63, then the spaces go
        {std::string(80, 'n'), std::string(63, 'n')},
        {std::string(61, 'a') + "\xE2\x82\xAC", std::string(61, 'a')}, // € would be split
        {std::string(60, 'a') + "\xE2\x82\xAC", std::string(60, 'a') + "\xE2\x82\xAC"},
        {"Jörg's iPad", "Jörg's iPad"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SanitizeDeviceName(Text(c.in)), c.out) << c.in;
    }
}

TEST(HostMessages, SanitizeAppName) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Each result is the last path part after either kind of slash, trimmed of surrounding spaces,
    // with control bytes removed and ASCII letters lowered. It is then cut to 63 bytes on a
    // character boundary, so 62 letters plus a 2-byte É lose the É and the ".exe" after it. An
    // empty last part gives "".
    const Case cases[] = {
        {"C:\\Program Files\\Tools\\My Tool.EXE", "my tool.exe"},
        {"/usr/bin/Krita", "krita"},
        {"C:\\a/b\\Paint.exe", "paint.exe"},
        {"C:\\x\\ Spaced .exe  ", "spaced .exe"},
        {"C:\\x\\ta\x01"
         "b\x7F.exe",
         "tab.exe"}, // control bytes dropped, not replaced
        {"C:\\x\\   ", ""},
        {"C:\\x\\", ""},
        {std::string(80, 'Q'), std::string(63, 'q')},
        {std::string(62, 'z') + "\xC3\x89.exe", std::string(62, 'z')}, // É kept whole or not at all
        {"C:\\Übersicht\\ÄPP.EXE", "Äpp.exe"},                         // only A-Z are lowered
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SanitizeAppName(c.in), c.out) << c.in;
    }
}

TEST(HostMessages, EncoderKindNames) {
    // Codes 1 to 4 each have their own text; 0 and any other value share the not-announced text.
    EXPECT_STREQ(EncoderKindName(1), "NVENC (hardware)");
    EXPECT_STREQ(EncoderKindName(2), "hardware");
    EXPECT_STREQ(EncoderKindName(3), "CPU (software, no hardware encoder took the stream)");
    EXPECT_STREQ(EncoderKindName(4), "none (no encoder: no picture)");
    EXPECT_STREQ(EncoderKindName(0), "not announced (driver older than s674)");
    EXPECT_STREQ(EncoderKindName(9), "not announced (driver older than s674)");
}

// ---- Tray notices

struct PostedMessage {
    uint32_t message;
    intptr_t lparam;
};

// window says whether a tray window exists, accept whether posts succeed, and posted keeps every
// accepted message with its lparam.
struct FakeTray {
    bool window = true;
    bool accept = true;
    std::vector<PostedMessage> posted;

    // The first function reports the window; the second records the post and returns true, or
    // returns false without recording. Both capture this, so the FakeTray must outlive the poster.
    TrayPoster Poster() {
        return TrayPoster{[this] { return window; },
                          [this](uint32_t message, intptr_t lparam) {
                              if (!window || !accept) return false;
                              posted.push_back({message, lparam});
                              return true;
                          }};
    }
};

TEST(TrayNotices, ConnectNoticeIsHandedOverOrFreedByTheSender) {
    FakeTray tray;
    PostConnectNotice(tray.Poster(), "Tab S9", true);
    ASSERT_EQ(tray.posted.size(), 1u);
    EXPECT_EQ(tray.posted[0].message, kTrayConnectNotice);
    // The receiver owns the record.
    std::unique_ptr<ConnectNotice> notice(reinterpret_cast<ConnectNotice*>(tray.posted[0].lparam));
    EXPECT_EQ(notice->device_name, "Tab S9");
    EXPECT_TRUE(notice->over_wifi);

    // A failed post frees the record here (the leak checker of the native build watches).
    tray.accept = false;
    PostConnectNotice(tray.Poster(), "Pixel", false);
    tray.window = false;
    PostConnectNotice(tray.Poster(), "Pixel", false);
    EXPECT_EQ(tray.posted.size(), 1u);
}

TEST(TrayNotices, EncoderLoadIsPostedWhenItsFlagsChangeToNonZero) {
    struct Case {
        std::vector<uint8_t> flags;
        size_t posts;
    };
    // Only the low two bits of flags count, and a post happens when that value differs from the
    // one remembered and is not zero. For example, {1, 0, 1} posts for the first 1 and again after
    // the 0, {2, 3, 3, 0, 0, 3} posts three times, and 0xF5 masks to 1.
    const Case cases[] = {
        {{1, 0, 1}, 2},          {{1, 1}, 1}, {{0}, 0},
        {{2, 3, 3, 0, 0, 3}, 3}, {{0xF5}, 1}, // only the two low bits count
    };
    for (const Case& c : cases) {
        FakeTray tray;
        std::atomic<uint8_t> last{0};
        for (const uint8_t flags : c.flags) {
            PostEncoderLoadNotice(tray.Poster(), last, AdvisoryMessage{3, 2, 4, flags});
        }
        EXPECT_EQ(tray.posted.size(), c.posts) << ::testing::PrintToString(c.flags);
    }

    FakeTray tray;
    std::atomic<uint8_t> last{0};
    PostEncoderLoadNotice(tray.Poster(), last, AdvisoryMessage{3, 9, 4, 0xF5});
    ASSERT_EQ(tray.posted.size(), 1u);
    EXPECT_EQ(tray.posted[0].message, kTrayEncoderLoadNotice);
    // The expected lparam packs the first field, 3, into bits 0 to 7 and the third field, 4, into
    // bits 8 to 15. The masked flags, 1, go from bit 16 up, and the second field, 9, is not
    // carried.
    EXPECT_EQ(tray.posted[0].lparam, 3 | (4 << 8) | (1 << 16)); // no threshold

    // Without a tray window nothing is posted and nothing is remembered.
    FakeTray none;
    none.window = false;
    std::atomic<uint8_t> untouched{0};
    PostEncoderLoadNotice(none.Poster(), untouched, AdvisoryMessage{1, 1, 1, 2});
    // Without a window the remembered flags stay 0, so a later post with a window still sees a
    // change.
    EXPECT_EQ(untouched.load(), 0);
}

TEST(TrayNotices, ClientTooOldOnlyWithAWindow) {
    FakeTray tray;
    PostClientTooOldNotice(tray.Poster());
    tray.window = false;
    PostClientTooOldNotice(tray.Poster());
    ASSERT_EQ(tray.posted.size(), 1u);
    EXPECT_EQ(tray.posted[0].message, kTrayClientTooOldNotice);
    // A default TrayPoster holds no functions, and posting through it has to do nothing.
    PostClientTooOldNotice(TrayPoster{}); // no poster wired: nothing
}

} // namespace
} // namespace quillspring
