/*
 * Drives the watcher with scripted poll results and a fake wait, and checks which names are
 * recorded, logged and announced, and which waits the watcher asks for.
 */
#include "host/stream/foreground_app.h"

#include <gtest/gtest.h>

#include "host/base/log.h"
#include "host/stream/host_messages.h"

namespace quillspring {
namespace {

TEST(ForegroundApp, WatcherRecordsEachChangeOfANonEmptyName) {
    ScopedLogCapture log;
    ForegroundAppState state;
    EXPECT_EQ(state.ChangeCount(), 0u);
    // What the foreground lookup gives at each poll: failures give empty names.
    const std::vector<std::string> polls = {"", "explorer.exe", "explorer.exe",
                                            "", "krita.exe",    "explorer.exe"};
    // Index of the next scripted poll result; it is also read by the fake wait to decide when to
    // quit.
    size_t next = 0;
    std::vector<std::chrono::milliseconds> waits;
    RunForegroundAppWatcher(
        state, [&] { return polls[next++]; },
        [&](std::chrono::milliseconds wait) {
            waits.push_back(wait);
            // Quits only after the last scripted poll has been taken.
            return next == polls.size(); // quitting after the last poll
        });
    EXPECT_EQ(next, polls.size());
    // Three changes: explorer.exe, krita.exe, explorer.exe. The repeated name and both empty names
    // are dropped.
    EXPECT_EQ(state.ChangeCount(), 3u);
    EXPECT_EQ(state.Current(), "explorer.exe");
    EXPECT_EQ(log.Text(), "[fg] foreground app: explorer.exe\n"
                          "[fg] foreground app: krita.exe\n"
                          "[fg] foreground app: explorer.exe\n");
    // One zero wait before the first poll, plus one 250 ms wait after each of the 6 polls, makes
    // 7.
    ASSERT_EQ(waits.size(), polls.size() + 1);
    EXPECT_EQ(waits.front(), std::chrono::milliseconds(0)); // a look before the first poll
    EXPECT_EQ(waits.back(), std::chrono::milliseconds(250));
    EXPECT_EQ(ForegroundAppAnnouncement(state), MakeForegroundAppMessage("explorer.exe"));
}

TEST(ForegroundApp, WatcherThatIsToldToQuitAtOnceNeverPolls) {
    ForegroundAppState state;
    int polls = 0;
    RunForegroundAppWatcher(
        state, [&] { return std::string(polls++ ? "b" : "a"); },
        [](std::chrono::milliseconds) { return true; });
    // The first zero wait already says quit, so currentAppName is never called.
    EXPECT_EQ(polls, 0);
}

} // namespace
} // namespace quillspring
