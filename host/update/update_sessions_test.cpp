// The checker's verdict as running sessions see it: a stored change reaches a session's stream as
// a new host PeerVersion, and a session judged after it holds apps to the new floor.
#include <gtest/gtest.h>
#include <string>

#include "host/stream/host_splice.h"
#include "host/stream/peer_version_gate.h"
#include "host/stream/stream_sniffer.h"
#include "host/stream/testing/stream_builders.h"
#include "host/update/update_checker.h"

namespace quillspring {
namespace {

const UpdateCheckerConfig kConfig{0, "http://127.0.0.1:1/m.json", "1.0.17"};

std::string ManifestFor(std::string_view version, int min_client) {
    return "{\"min_client\": " + std::to_string(min_client) + ", \"windows\": {\"version\": \"" +
           std::string(version) + "\", \"url\": \"" + kUpdateDownloadOrigin + "dl\"}}";
}

// The host PeerVersion inserted into one chunk of frames, if any.
std::optional<PeerVersionInfo> NextAnnouncement(HostMessageSplicer& splicer,
                                                RelayStreamSniffer& sniffer) {
    const stream_testing::Bytes frames =
        stream_testing::Cat({stream_testing::VideoFrame(10, 1), stream_testing::VideoFrame(10, 2)});
    sniffer.Feed(frames);
    const SplicedChunk spliced = splicer.Splice(frames, sniffer.TakeMarks());
    if (spliced.insert.empty()) return std::nullopt;
    const auto payload = std::span(spliced.insert).subspan(kFrameHeaderSize);
    return DecodePeerVersion(payload);
}

TEST(UpdateVerdictInSessions, EachChangeReachesARunningSession) {
    UpdateState state;
    OutboundQueue queue;
    ForegroundAppState foreground;
    RelayStreamSniffer sniffer("USB", SnifferHooks{});
    HostMessageSplicer splicer(queue, foreground, state.VerdictSource());
    EXPECT_FALSE(NextAnnouncement(splicer, sniffer));

    ApplyManifest(ManifestFor("1.0.18", 5), kConfig, {}, state);
    auto told = NextAnnouncement(splicer, sniffer);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->level2, 5u);
    EXPECT_EQ(told->kind2, 1u);
    EXPECT_EQ(told->text2, "1.0.18");

    // The same manifest a day later tells nothing new.
    ApplyManifest(ManifestFor("1.0.18", 5), kConfig, {}, state);
    EXPECT_FALSE(NextAnnouncement(splicer, sniffer));

    // A version too long for the text goes without it, never cut to another version.
    ApplyManifest(ManifestFor("999999.999999.999999.999999", 6), kConfig, {}, state);
    told = NextAnnouncement(splicer, sniffer);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->level2, 6u);
    EXPECT_EQ(told->kind2, 1u);
    EXPECT_EQ(told->text2, "");
}

TEST(UpdateVerdictInSessions, AnAppWithoutAVersionIsSentAwayOnceAFloorIsKnown) {
    UpdateState state;
    ApplyManifest(ManifestFor("1.0.17", 5), kConfig, {}, state);
    uint64_t now = 0;
    int ended = 0;
    PeerVersionGateHooks hooks;
    hooks.on_end = [&ended] { ++ended; };
    PeerVersionGate gate(
        "USB", [&now] { return now; }, state.VerdictSource(), hooks);
    gate.OnClientMode();
    EXPECT_EQ(ended, 1);

    // With no verdict yet, the same app passes.
    UpdateState empty;
    PeerVersionGate early(
        "USB", [&now] { return now; }, empty.VerdictSource(), hooks);
    early.OnClientMode();
    EXPECT_EQ(ended, 1);
}

} // namespace
} // namespace quillspring
