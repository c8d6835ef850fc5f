#include "host/settings_window/window_layout.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

TEST(SettingsWindowLayout, OpensCentredInTheWorkArea) {
    EXPECT_EQ(InitialSettingsWindowRect({0, 0, 1280, 1024}), (LayoutRect{170, 182, 1110, 842}));
    // A monitor left of the primary one has a negative origin.
    EXPECT_EQ(InitialSettingsWindowRect({-1920, 0, 0, 1040}), (LayoutRect{-1430, 190, -490, 850}));
    // Smaller than the window: pinned to the top-left corner, never above or left of it.
    EXPECT_EQ(InitialSettingsWindowRect({10, 20, 810, 620}), (LayoutRect{10, 20, 950, 680}));
}

TEST(SettingsWindowLayout, ScalesWithTheDpiAndKeepsToTheWorkArea) {
    EXPECT_EQ(ScaledSettingsWindowRect({0, 0, 1280, 1024}, 96), (LayoutRect{170, 182, 1110, 842}));
    EXPECT_EQ(ScaledSettingsWindowRect({0, 0, 2560, 1440}, 144),
              (LayoutRect{575, 225, 1985, 1215}));
    // 940 x 660 at 200 % does not fit 1280 x 720: exactly the work area.
    EXPECT_EQ(ScaledSettingsWindowRect({0, 0, 1280, 720}, 192), (LayoutRect{0, 0, 1280, 720}));
    EXPECT_EQ(ScaledSettingsWindowRect({-1280, 40, 0, 760}, 192), (LayoutRect{-1280, 40, 0, 760}));
    EXPECT_EQ(ScaledSettingsWindowRect({0, 0, 1280, 1024}, 0), (LayoutRect{170, 182, 1110, 842}));
}

} // namespace
} // namespace quillspring
