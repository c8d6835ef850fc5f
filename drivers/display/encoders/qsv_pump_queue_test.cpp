/*
 * Tests the pump queue's bookkeeping with plain ints, and shared pointers in the last test, as
 * samples, driven through a scripted Port instead of a transform. Each test builds fresh stats, a
 * queue and a ScriptedTransform, then calls Submit and AddCredit in the order the transform's
 * events would come. It then checks what was fed, what waits, the credits, the counters and the
 * time stamps handed to outputs. The script's answers decide, input by input, whether an input is
 * accepted, rejected or put back as not accepting.
 */
#include "drivers/display/encoders/qsv_pump_queue.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

// A transform that answers each input from a script and records what it was fed.
struct ScriptedTransform {
    std::vector<HResult> answers; // consumed in order; kHrOk when exhausted
    // Samples in the order processInput saw them, leaving out those answered with
    // kHrMfNotAccepting, since the queue puts those back and offers them again.
    std::vector<int> fed;
    // Counts forceKeyFrame calls; the queue makes one before each processInput of an entry that
    // asked for a key frame, a retried entry included.
    int forcedKeyFrames = 0;

    // Both callbacks capture this, so the transform must outlive every Port it hands out; each
    // test keeps it on the stack for its whole body.
    QsvPumpQueue<int>::Port Port() {
        return {[this] { ++forcedKeyFrames; },
                [this](int& sample) {
                    const HResult hr = answers.empty() ? kHrOk : answers.front();
                    if (!answers.empty()) answers.erase(answers.begin());
                    if (hr != kHrMfNotAccepting) fed.push_back(sample);
                    return hr;
                }};
    }
};

// Four submits without credits: the fourth finds three waiting and drops the oldest (1), so 2, 3
// and 4 wait and drop reads 1.
TEST(QsvPumpQueue, WithoutCreditsKeepsTheNewestThreeAndFeedsOldestFirst) {
    QsvPumpStats stats;
    QsvPumpQueue<int> queue(stats);
    ScriptedTransform transform;
    for (int i = 1; i <= 4; ++i) queue.Submit(i, i * 100, false, transform.Port());
    EXPECT_EQ(stats.drop.load(), 1u);
    EXPECT_EQ(queue.Pending(), 3u);
    EXPECT_TRUE(transform.fed.empty());

    // One credit feeds only the head, 2; each of the others waits for a credit of its own.
    queue.AddCredit(transform.Port());
    EXPECT_EQ(transform.fed, std::vector<int>{2});
    queue.AddCredit(transform.Port());
    queue.AddCredit(transform.Port());
    EXPECT_EQ(transform.fed, (std::vector<int>{2, 3, 4}));
    // needIn counts credits and procIn accepted inputs: three of each here.
    EXPECT_EQ(stats.needIn.load(), 3u);
    EXPECT_EQ(stats.procIn.load(), 3u);
    // Outputs take the accepted inputs' time stamps in order, then 0.
    EXPECT_EQ(queue.TakeOutputTimestamp(), 200);
    EXPECT_EQ(queue.TakeOutputTimestamp(), 300);
    EXPECT_EQ(queue.TakeOutputTimestamp(), 400);
    EXPECT_EQ(queue.TakeOutputTimestamp(), 0);
}

// The credit comes first so that the submit feeds at once; Feed asks for the key frame, gets
// kHrMfNotAccepting, puts 7 back at the front and keeps the credit. The second submit feeds 7
// again, the script now exhausted so kHrOk, which spends the credit and leaves 8 waiting.
TEST(QsvPumpQueue, NotAcceptingPutsTheInputBackAndKeepsTheCredit) {
    QsvPumpStats stats;
    QsvPumpQueue<int> queue(stats);
    ScriptedTransform transform;
    transform.answers = {kHrMfNotAccepting};
    queue.AddCredit(transform.Port());
    queue.Submit(7, 70, true, transform.Port());
    EXPECT_EQ(queue.Pending(), 1u);
    EXPECT_EQ(queue.Credits(), 1u);
    EXPECT_EQ(transform.forcedKeyFrames, 1);
    queue.Submit(8, 80, false, transform.Port());
    EXPECT_EQ(transform.fed, std::vector<int>{7}); // the put-back entry goes first
    EXPECT_EQ(transform.forcedKeyFrames, 2);       // and still asks for its key frame
    EXPECT_EQ(queue.Pending(), 1u);
}

// Each round gives one credit and one input, so each input is fed at once. A rejection still
// spends its credit but leaves no time stamp. The fourth input is accepted, resets inFail and is
// the only one with a time stamp.
TEST(QsvPumpQueue, CountsRejectsInARowAndResetsOnSuccess) {
    QsvPumpStats stats;
    QsvPumpQueue<int> queue(stats);
    ScriptedTransform transform;
    const HResult kRejected = static_cast<HResult>(0x80004005u);
    transform.answers = {kRejected, kRejected, kRejected, kHrOk};
    for (int i = 0; i < 3; ++i) {
        queue.AddCredit(transform.Port());
        queue.Submit(i, i, false, transform.Port());
    }
    EXPECT_EQ(stats.inFail.load(), 3u);
    EXPECT_EQ(stats.lastHr.load(), 0x80004005u);
    EXPECT_EQ(queue.TakeOutputTimestamp(), 0); // rejected inputs leave no time stamp
    queue.AddCredit(transform.Port());
    queue.Submit(9, 900, false, transform.Port());
    EXPECT_EQ(stats.inFail.load(), 0u);
    EXPECT_EQ(queue.TakeOutputTimestamp(), 900);
}

TEST(QsvPumpQueue, StoppedQueueReleasesInputsAndFeedsNothing) {
    QsvPumpStats stats;
    // Shared pointers let a weak_ptr watch whether Stop releases a waiting sample.
    QsvPumpQueue<std::shared_ptr<int>> queue(stats);
    auto sample = std::make_shared<int>(1);
    std::weak_ptr<int> watch = sample;
    // forceKeyFrame is left empty, which Feed checks before calling it; processInput fails the
    // test if the stopped queue feeds at all.
    QsvPumpQueue<std::shared_ptr<int>>::Port port{nullptr, [](std::shared_ptr<int>&) {
                                                      ADD_FAILURE() << "fed after stop";
                                                      return kHrOk;
                                                  }};
    // With no credit yet the sample only waits, so Stop has something to release.
    queue.Submit(std::move(sample), 1, false, port);
    queue.Stop();
    EXPECT_TRUE(watch.expired());
    // After Stop, AddCredit still counts the credit, but Feed returns at once, and Submit returns
    // before queueing, so nothing waits.
    queue.AddCredit(port);
    queue.Submit(std::make_shared<int>(2), 2, false, port);
    EXPECT_EQ(queue.Pending(), 0u);
}

} // namespace
} // namespace quillspring
