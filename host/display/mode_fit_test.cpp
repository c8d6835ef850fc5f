/*
 * Table tests for the mode-fit arithmetic and for how display switch values are judged. M varies
 * only the size and rate of a mode. Each row carries its own name or value, so a failing row is
 * named in the output.
 */
#include "host/display/mode_fit.h"

#include <gtest/gtest.h>
#include <vector>

#include "host/display/mode_switches.h"

namespace quillspring {
namespace {

DisplayMode M(uint32_t w, uint32_t h, uint32_t hz = 60) {
    return {w, h, 32, hz, 0, 0, 0};
}

struct FitCase {
    const char* name;
    std::vector<DisplayMode> modes;
    uint32_t width, height;
    std::optional<size_t> expected;
};

TEST(BestFit, PicksNearestAspectThenNearestAreaThenEarliest) {
    // Aspect is compared first. 1920x864 and 2400x1080 share one aspect, so the first row is
    // settled by area, and the equal-size row shows the earlier mode winning the tie.
    const FitCase cases[] = {
        {"same aspect, nearer area wins", {M(1920, 864), M(2400, 1080)}, 2400, 1080, 1},
        {"aspect beats area", {M(2400, 1080), M(1920, 1080)}, 1920, 1080, 1},
        {"portrait request picks the portrait mode", {M(2400, 1080), M(1080, 2400)}, 1080, 2400, 1},
        {"equal size at two rates keeps the earlier",
         {M(1920, 1080, 60), M(1920, 1080, 120)},
         1920,
         1080,
         0},
        {"zero-sized modes are skipped", {M(0, 1080), M(1280, 720)}, 1920, 1080, 1},
        {"no modes", {}, 1920, 1080, std::nullopt},
        {"zero request", {M(1920, 1080)}, 0, 1080, std::nullopt},
    };
    for (const FitCase& c : cases) {
        EXPECT_EQ(BestFitIndex(c.modes, c.width, c.height), c.expected) << c.name;
    }
}

TEST(BestFit, RefreshCapAndCandidates) {
    EXPECT_EQ(CapRefresh(3840, 2160, 120), 60u);
    EXPECT_EQ(CapRefresh(2560, 976, 120), 120u); // 2,498,560 pixels
    EXPECT_EQ(CapRefresh(3840, 2160, 50), 50u);
    EXPECT_FALSE(IsPlausibleRefresh(0));
    EXPECT_FALSE(IsPlausibleRefresh(1001));
    EXPECT_TRUE(IsPlausibleRefresh(1000));
    EXPECT_EQ(RefreshCandidates(120, 60), (std::vector<uint32_t>{120, 60}));
    EXPECT_EQ(RefreshCandidates(60, 60), (std::vector<uint32_t>{60}));
}

TEST(BestFit, PanelModeMatchingByNearestRational) {
    // 143.98 rounds to 144 and 59.94 to 60, so fractional panel rates meet the integer rates of a
    // mode list.
    EXPECT_EQ(NearestRational(143980, 1000), 144u);
    EXPECT_EQ(NearestRational(59940, 1000), 60u);
    EXPECT_EQ(NearestRational(60, 0), 0u);
    const std::vector<DisplayMode> both{M(1280, 720, 60), M(1920, 1080, 60), M(1920, 1080, 144)};
    EXPECT_EQ(FindModeIndex(both, 1920, 1080, 144), 2u);
    const std::vector<DisplayMode> sixty{M(1920, 1080, 75), M(1920, 1080, 60)};
    EXPECT_EQ(FindModeIndex(sixty, 1920, 1080, 144), 1u) << "the lowest rate when none matches";
    EXPECT_EQ(FindModeIndex(sixty, 2560, 1440, 60), std::nullopt);
}

TEST(DisplaySwitches, JudgedAsThroughAnEightByteBuffer) {
    struct Case {
        std::optional<std::string_view> value;
        bool allow;
        bool defaultOn;
    };
    // Unset and empty leave the allow switch off but a default-on switch on. "0", "0ff" and the
    // eight-character "12345678" turn both off. The seven-character "1234567", "yes" and "1" turn
    // both on.
    const Case cases[] = {
        {std::nullopt, false, true}, {"", false, true},       {"0", false, false},
        {"yes", true, true},         {"1234567", true, true}, {"12345678", false, false},
        {"0ff", false, false},       {"1", true, true},
    };
    for (const Case& c : cases) {
        const std::string shown(c.value.value_or("(unset)"));
        EXPECT_EQ(ParseAllowCloneModeset(c.value), c.allow) << shown;
        EXPECT_EQ(ParseDefaultOnSwitch(c.value), c.defaultOn) << shown;
    }
    // The lookup answers only two names. clone_panel_native comes out on although it gets no
    // value, mode_diag is off from "0", and "on" allows cloned mode sets.
    const DisplaySwitches read =
        ReadDisplaySwitches([](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "QUILLSPRING_MODE_DIAG") return "0";
            if (std::string_view(name) == "QUILLSPRING_ALLOW_CLONE_MODESET") return "on";
            return std::nullopt;
        });
    EXPECT_TRUE(read.allow_clone_modeset);
    EXPECT_TRUE(read.clone_panel_native);
    EXPECT_FALSE(read.mode_diag);
}

} // namespace
} // namespace quillspring
