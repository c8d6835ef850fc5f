/*
 * Unit tests of the tray's notice rules. Each test drives one record with explicit clock values
 * and checks the boundary where its answer flips.
 */
#include "host/tray/tray_notices.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

TEST(TrayNotices, ConnectNoticesOfOneDeviceAreQuietFor30Seconds) {
    DeviceNoticeThrottle throttle;
    EXPECT_TRUE(throttle.Allow("Pixel 8", true, 1000));
    // A rejected call is not recorded, so the Wi-Fi key still holds 1000 after this.
    EXPECT_FALSE(throttle.Allow("Pixel 8", true, 11000)) << "10 s later";
    EXPECT_TRUE(throttle.Allow("Pixel 8", false, 11000)) << "USB has its own key";
    // 30999 - 1000 = 29999 is below kQuietMs, so the notice stays quiet. On the next call 31000 -
    // 1000 = 30000 is not below it, so the notice passes.
    EXPECT_FALSE(throttle.Allow("Pixel 8", true, 30999));
    EXPECT_TRUE(throttle.Allow("Pixel 8", true, 31000));
}

TEST(TrayNotices, ThrottleForgetsEverythingPast64Devices) {
    DeviceNoticeThrottle throttle;
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(throttle.Allow("d" + std::to_string(i), true, 5));
    EXPECT_EQ(throttle.Size(), 64u);
    // The 65th key makes the size 65, which is over kMaxKeys, so the map is cleared.
    EXPECT_TRUE(throttle.Allow("d64", true, 5));
    EXPECT_EQ(throttle.Size(), 0u) << "the new key goes too";
    EXPECT_TRUE(throttle.Allow("d0", true, 6));
}

TEST(TrayNotices, AppTooOldShowsOncePerTenMinutesEvenRightAfterBoot) {
    RateLimitedNotice notice(600000);
    EXPECT_TRUE(notice.Allow(5 * 60 * 1000)) << "uptime 5 min: never shown before";
    EXPECT_FALSE(notice.Allow(6 * 60 * 1000));
    // This is 599999 ms after the first balloon, one short of the 600000 ms period.
    EXPECT_FALSE(notice.Allow(5 * 60 * 1000 + 599999));
    EXPECT_TRUE(notice.Allow(5 * 60 * 1000 + 600000));
}

TEST(TrayNotices, WintabBalloonOnlyWhenTheSlotTurnsTaken) {
    WintabTakenWatch watch;
    const std::optional<std::string> taken = "taken", on = "on";
    EXPECT_TRUE(watch.TurnedTaken(taken));
    EXPECT_FALSE(watch.TurnedTaken(taken));
    EXPECT_FALSE(watch.TurnedTaken(std::nullopt)) << "a missing status changes nothing";
    // The missing status left last_ at "taken", so another "taken" is not a turn.
    EXPECT_FALSE(watch.TurnedTaken(taken));
    EXPECT_FALSE(watch.TurnedTaken(on));
    EXPECT_TRUE(watch.TurnedTaken(taken));
}

TEST(TrayNotices, BalloonClickActsOnceAndOnlyForTheCurrentBalloon) {
    BalloonClickState click;
    click.Shown(BalloonClickAction::DownloadUpdate);
    click.Shown(BalloonClickAction::None); // a connect notice replaced it
    EXPECT_EQ(click.Clicked(), BalloonClickAction::None);
    click.Shown(BalloonClickAction::Settings);
    EXPECT_EQ(click.Clicked(), BalloonClickAction::Settings);
    EXPECT_EQ(click.Clicked(), BalloonClickAction::None);
    click.Shown(BalloonClickAction::NetworkBlockedWindow);
    click.Hidden();
    EXPECT_EQ(click.Clicked(), BalloonClickAction::None);
}

TEST(TrayNotices, TickRunsEachCheckOnItsOwnBeat) {
    TrayTickSchedule schedule;
    std::string network, charging, wintab;
    for (int tick = 1; tick <= 11; ++tick) {
        const TickChecks checks = schedule.Next();
        if (checks.public_networks) network += std::to_string(tick) + " ";
        if (checks.charging_only) charging += std::to_string(tick) + " ";
        if (checks.wintab_status) wintab += std::to_string(tick) + " ";
    }
    // Each counter is incremented before its test. Network fires where the count mod 5 is 2 (ticks
    // 2 and 7), charging where mod 3 is 1, and wintab where mod 5 is 3 (ticks 3 and 8).
    EXPECT_EQ(network, "2 7 ");
    EXPECT_EQ(charging, "1 4 7 10 ");
    EXPECT_EQ(wintab, "3 8 ");
}

TEST(TrayNotices, TickRateAndReAdd) {
    RelayRate rate;
    EXPECT_DOUBLE_EQ(rate.Next(10240), 10.0);
    // The counter grew by 512 bytes since the last call, and 512 / 1024 gives 0.5.
    EXPECT_DOUBLE_EQ(rate.Next(10240 + 512), 0.5);

    EXPECT_FALSE(ShouldReAddIcon(false, 100000, 0));
    EXPECT_FALSE(ShouldReAddIcon(true, 4999, 0));
    EXPECT_TRUE(ShouldReAddIcon(true, 5000, 0));
    // In 32 bits, 2000 - 0xfffff000 wraps to 4096 + 2000 = 6096, which is over 4999.
    EXPECT_TRUE(ShouldReAddIcon(true, 2000, 0xfffff000)) << "across the 32-bit wrap";
}

TEST(TrayNotices, EncoderLoadAndConnectTexts) {
    // With no flags set, the low byte 3 is the active count and the next byte 4 is the ceiling.
    EXPECT_EQ(EncoderLoadNoticeText(3 | (4 << 8)), (EncoderLoadText{8016, true, 3, 4}));
    EXPECT_EQ(EncoderLoadNoticeText(2 | (4 << 8) | (0x2 << 16)),
              (EncoderLoadText{1208, false, 0, 0}));
    EXPECT_EQ(EncoderLoadNoticeText(2 | (0x3 << 16)), (EncoderLoadText{1209, false, 0, 0}));
    // Flag 0x1 without 0x2 keeps the plural form, and the empty ceiling byte comes through as 0.
    EXPECT_EQ(EncoderLoadNoticeText(2 | (0x1 << 16)), (EncoderLoadText{8016, true, 2, 0}))
        << "bit 16 alone is not a falling-behind notice";
    EXPECT_EQ(ConnectNoticeTextId(true), 1224u);
    EXPECT_EQ(ConnectNoticeTextId(false), 1225u);
}

} // namespace
} // namespace quillspring
