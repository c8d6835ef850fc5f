#include "host/power/power_requests_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "host/base/log.h"

namespace quillspring {
namespace {

// Wine has no power requests (error 120); Windows sets and clears them. Either way the sessions
// go on and at most one failure line is logged.
TEST(SystemPowerRequests, SessionsRunWhateverTheSystemAllows) {
    ScopedLogCapture log;
    const auto power = MakeSystemPowerRequests();
    KeepAwakeState state(*power, nullptr);
    { KeepAwakeSessionGuard first(state); }
    { KeepAwakeSessionGuard second(state); }
    EXPECT_EQ(state.Sessions(), 0);
    const std::string text = log.Text();
    if (text.find("failed") != std::string::npos) {
        EXPECT_EQ(text, "[power] PowerCreateRequest failed (120) — PC may sleep mid-session\n");
    } else {
        EXPECT_EQ(text, "[power] keep-awake ON (system required; display sleep/lock left alone)\n"
                        "[power] keep-awake OFF (no sessions)\n"
                        "[power] keep-awake ON (system required; display sleep/lock left alone)\n"
                        "[power] keep-awake OFF (no sessions)\n");
    }
}

} // namespace
} // namespace quillspring
