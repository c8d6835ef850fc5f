/*
 * Checks that the quit signal wakes a waiting thread and stays set, that readers of live settings
 * racing a writer never see a torn value, that a startup line is both logged and kept, and that a
 * blocked settings save is refused with its log message.
 */
#include "host/startup/host_state.h"

#include <gtest/gtest.h>
#include <thread>

#include "host/base/log.h"

namespace quillspring {
namespace {

TEST(QuitSignal, WakesAWaiterAndStaysSet) {
    QuitSignal quit;
    EXPECT_FALSE(quit.IsSet());
    EXPECT_FALSE(quit.WaitFor(std::chrono::milliseconds(1)));
    std::thread waiter([&] { quit.Wait(); });
    quit.Set();
    waiter.join(); // a waiter that was never woken would hang the test here
    EXPECT_TRUE(quit.IsSet());
    // Once the signal is set, even an hour's timeout returns true at once, and the Wait below must
    // not block.
    EXPECT_TRUE(quit.WaitFor(std::chrono::hours(1)));
    quit.Wait();
}

TEST(LiveSettings, ReadersSeeWholeValues) {
    LiveSettings live;
    std::atomic<bool> stop{false};
    const std::string a(200, 'a'), b(300, 'b');
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            live.Update([&](HostSettings& s) {
                s.injectDisplay = i % 2 ? a : b;
                s.audio = i % 2;
            });
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string text = live.Get(&HostSettings::injectDisplay);
        ASSERT_TRUE(text.empty() || text == a || text == b);
        const HostSettings copy = live.Snapshot();
        // The writer sets audio true exactly when it writes a (odd i), so a snapshot pairing a
        // with false, or b with true, would be a torn update.
        ASSERT_TRUE(copy.injectDisplay.empty() || copy.audio == (copy.injectDisplay == a));
    }
    stop.store(true);
    writer.join();
}

TEST(NoteStartupLine, PrintsAndKeepsTheLine) {
    ScopedLogCapture capture;
    // The record is shared across the process and other tests may have added notes, so the check
    // compares against the earlier contents.
    const std::string before = HostState().startup_notes.Get();
    NoteStartupLine("[bridge] language: de-DE (settings)");
    EXPECT_EQ(capture.Text(), "[bridge] language: de-DE (settings)\n");
    EXPECT_EQ(HostState().startup_notes.Get(), before + "[bridge] language: de-DE (settings)\n");
}

// A settings file that could not be used at start and could not be copied is never saved over.
TEST(SaveLiveSettingsFile, RefusesWhileTheUsersFileWouldBeLost) {
    HostProcessState& state = HostState();
    state.settings_save_blocked.store(true);
    ScopedLogCapture capture;
    EXPECT_FALSE(SaveLiveSettingsFile());
    // Reset because the flag is process-wide and later saves would otherwise be refused.
    state.settings_save_blocked.store(false);
    EXPECT_TRUE(capture.Contains("[bridge] settings: not saving over "));
    EXPECT_TRUE(capture.Contains(": it could not be used at start and no copy of it was kept\n"));
}

} // namespace
} // namespace quillspring
