/*
 * Drives RunUpdateChecks with FakeNetwork hooks. Queued answers stand in for fetches, and a wait
 * budget ends the loop after a set number of waits, while the URLs, waits and posts are recorded.
 * The tests cover quitting before any request, the logging and retry of failures, storing and
 * posting a newer version, and the floor generations a VerdictSource observes. They also cover an
 * unusable entry and resolving the configuration from the environment.
 */
#include "host/update/update_checker.h"

#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "host/base/log.h"

namespace quillspring {
namespace {

const std::string kOrigin = kUpdateDownloadOrigin;

// The version and min_client are inserted without escaping, and the URL lies under
// kUpdateDownloadOrigin.
std::string ManifestFor(std::string_view version, int min_client) {
    return "{\"min_client\": " + std::to_string(min_client) + ", \"windows\": {\"version\": \"" +
           std::string(version) + "\", \"url\": \"" + kOrigin + "dl\"}}";
}

// Answers each request from a queue and lets the checker run for a set number of waits.
struct FakeNetwork {
    struct Answer {
        bool ok;
        std::string body_or_error;
    };
    std::deque<Answer> answers;
    std::vector<std::string> urls;
    std::vector<uint32_t> waits;
    size_t waits_allowed = 0;
    int posts = 0;

    UpdateCheckerHooks Hooks() {
        UpdateCheckerHooks hooks;
        hooks.http_get = [this](const std::string& url, std::string& body, std::string& error) {
            urls.push_back(url);
            // front() on an empty deque is undefined, so each test queues one answer for every
            // request its wait budget lets run.
            const Answer answer = answers.front();
            answers.pop_front();
            (answer.ok ? body : error) = answer.body_or_error;
            return answer.ok;
        };
        hooks.wait_seconds = [this](uint32_t seconds) {
            waits.push_back(seconds);
            // The k-th wait returns true while k <= waits_allowed, so a budget of n lets n
            // requests run and ends at wait n+1; a budget of zero ends at the initial delay.
            return waits.size() <= waits_allowed;
        };
        hooks.post_update_available = [this] { ++posts; };
        return hooks;
    }
};

// A 15-second initial delay and running version 1.0.17, which the manifests below compare against.
const UpdateCheckerConfig kConfig{15, "http://127.0.0.1:1/get/quillspring/latest.json", "1.0.17"};

TEST(UpdateChecker, QuitDuringTheDelayMakesNoRequest) {
    FakeNetwork net;
    UpdateState state;
    RunUpdateChecks(kConfig, net.Hooks(), state);
    // With waits_allowed at 0, only the initial 15-second wait happens.
    EXPECT_EQ(net.waits, std::vector<uint32_t>{15});
    EXPECT_TRUE(net.urls.empty());
    EXPECT_FALSE(state.VerdictReady());
}

TEST(UpdateChecker, AFailureIsLoggedOnceAndRetriedADayLater) {
    FakeNetwork net;
    // The second error carries a newline and a forged "[update]" prefix; the expected log shows
    // the newline as '?' inside one line.
    net.answers = {{false, "HTTP 404"}, {false, "request failed 12029\n[update] forged"}};
    net.waits_allowed = 2;
    UpdateState state;
    ScopedLogCapture log;
    RunUpdateChecks(kConfig, net.Hooks(), state);
    // The initial 15 seconds, then one day after each of the two failures; the third wait ends the
    // run.
    EXPECT_EQ(net.waits, (std::vector<uint32_t>{15, 86400, 86400}));
    EXPECT_EQ(net.urls, std::vector<std::string>(2, kConfig.manifest_url));
    EXPECT_EQ(log.Text(), "[update] check failed (HTTP 404) - will retry tomorrow\n"
                          "[update] check failed (request failed 12029?[update] forged) - will "
                          "retry tomorrow\n");
    // Generation stays 0 because no verdict was stored.
    EXPECT_EQ(state.Generation(), 0u);
    EXPECT_FALSE(state.AvailableUpdate());
    EXPECT_EQ(net.posts, 0);
}

TEST(UpdateChecker, ANewVersionIsStoredAndPostedOnEachCheck) {
    FakeNetwork net;
    net.answers = {{true, ManifestFor("1.0.18", 4)}, {true, ManifestFor("1.0.18", 4)}};
    net.waits_allowed = 2;
    UpdateState state;
    ScopedLogCapture log;
    RunUpdateChecks(kConfig, net.Hooks(), state);
    const std::string available = "[update] 1.0.18 available (running 1.0.17): " + kOrigin + "dl\n";
    // The same manifest twice: the verdict is stored and logged once, the update posted twice.
    EXPECT_EQ(log.Text(), "[update] handshake verdict: host update 1 1.0.18, min_client 4\n" +
                              available + available);
    EXPECT_EQ(state.Generation(), 1u);
    // The host update flag is 1 because 1.0.18 is newer than 1.0.17.
    EXPECT_EQ(state.Verdict(), (HandshakeVerdict{1, "1.0.18", 4}));
    ASSERT_TRUE(state.AvailableUpdate());
    EXPECT_EQ(state.AvailableUpdate()->version, "1.0.18");
    EXPECT_EQ(net.posts, 2);
}

TEST(UpdateChecker, AChangedFloorReachesRunningSessions) {
    FakeNetwork net;
    net.answers = {{true, ManifestFor("1.0.17", 0)},
                   {true, ManifestFor("1.0.17", 5)},
                   {false, "request failed 10060"},
                   {true, ManifestFor("1.0.17", 6)}};
    net.waits_allowed = 4;
    UpdateState state;
    const HandshakeVerdictSource source = state.VerdictSource();
    std::vector<std::pair<uint64_t, uint32_t>> seen;
    UpdateCheckerHooks hooks = net.Hooks();
    // Keeps the fake's wait, so the wrapper can sample the source and still consume the wait
    // budget.
    const auto wait = hooks.wait_seconds;
    hooks.wait_seconds = [&](uint32_t seconds) {
        // Sampled at each wait: before the first check and after each check. The floor-0 manifest
        // leaves generation 0, floor 5 makes it 1, the failed fetch keeps it, and floor 6 makes 2.
        seen.emplace_back(source.Generation(), source.Current().minClient);
        return wait(seconds);
    };
    ScopedLogCapture log;
    RunUpdateChecks(kConfig, hooks, state);
    // Nothing to tell after an up-to-date manifest with no floor; each new floor is a generation;
    // a failed check keeps what was held.
    EXPECT_EQ(seen,
              (std::vector<std::pair<uint64_t, uint32_t>>{{0, 0}, {0, 0}, {1, 5}, {1, 5}, {2, 6}}));
    EXPECT_TRUE(log.Contains("[update] up to date (running 1.0.17, latest 1.0.17)\n"));
    EXPECT_TRUE(log.Contains("[update] handshake verdict: host update 0, min_client 5\n"));
    EXPECT_EQ(net.posts, 0);
}

TEST(UpdateChecker, AnUnusableEntryKeepsTheFloorAndOffersNothing) {
    FakeNetwork net;
    // Version 2.0 is newer than 1.0.17, but the log shows the entry refused, so only the floor of
    // 3 is stored and nothing is posted.
    net.answers = {{true, "{\"min_client\": 3, \"windows\": {\"version\": \"2.0\", \"url\": "
                          "\"https://example.invalid/\"}}"}};
    net.waits_allowed = 1;
    UpdateState state;
    ScopedLogCapture log;
    RunUpdateChecks(kConfig, net.Hooks(), state);
    EXPECT_EQ(log.Text(), "[update] handshake verdict: host update 0, min_client 3\n"
                          "[update] manifest unreadable or has no usable windows entry\n");
    EXPECT_FALSE(state.AvailableUpdate());
    EXPECT_EQ(net.posts, 0);
}

TEST(UpdateChecker, TakesTheAddressAndDelayFromTheEnvironment) {
    std::map<std::string, std::string> vars;
    const auto env = [&vars](const char* name, std::string& value) {
        const auto found = vars.find(name);
        if (found == vars.end()) return false;
        value = found->second;
        return true;
    };
    UpdateCheckerConfig config = ResolveUpdateCheckerConfig(env, "1.0.17");
    EXPECT_EQ(config.manifest_url, kUpdateManifestUrl);
    // With no variables set: the built-in address and a 60-second delay.
    EXPECT_EQ(config.initial_delay_seconds, 60u);
    EXPECT_EQ(config.running_version, "1.0.17");

    vars = {{"QUILLSPRING_UPDATE_URL", "http://127.0.0.1:8/m.json"},
            {"QUILLSPRING_UPDATE_DELAY_SEC", "0"}};
    config = ResolveUpdateCheckerConfig(env, "1.0.17");
    EXPECT_EQ(config.manifest_url, "http://127.0.0.1:8/m.json");
    EXPECT_EQ(config.initial_delay_seconds, 0u);

    // Empty, or 1024 bytes and more, counts as not set.
    vars = {{"QUILLSPRING_UPDATE_URL", ""},
            {"QUILLSPRING_UPDATE_DELAY_SEC", "1" + std::string(1023, ' ')}};
    // An empty URL and a 1024-byte delay value both count as unset.
    config = ResolveUpdateCheckerConfig(env, "1.0.17");
    EXPECT_EQ(config.manifest_url, kUpdateManifestUrl);
    EXPECT_EQ(config.initial_delay_seconds, 60u);
    // At 1023 bytes the value is taken, and the trailing spaces still parse as 1.
    vars = {{"QUILLSPRING_UPDATE_DELAY_SEC", "1" + std::string(1022, ' ')}};
    EXPECT_EQ(ResolveUpdateCheckerConfig(env, "1.0.17").initial_delay_seconds, 1u);
}

} // namespace
} // namespace quillspring
