// The periodic check over fake network and firewall answers and a fake clock.
#include "host/netcheck/public_network_check.h"

#include <gtest/gtest.h>

#include "host/base/log.h"

namespace quillspring {
namespace {

// Counts overlapping hits by restarting each search one character past the last one; e.g. "aa" in
// "aaa" counts 2. The tests use it to prove a log line was written exactly once.
size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// Wires every seam to a member, so each test steers the check by assigning fields between Run
// calls. The one check object lives through the whole test, so what it remembers from earlier runs
// is what gets tested.
class PublicNetworkCheckTest : public ::testing::Test {
protected:
    PublicNetworkCheckTest() {
        seams.listener_up = [this] { return listener; };
        // The error text is written on every call, even when it is empty, so clearing
        // category_error makes the next run a success.
        seams.public_networks = [this](std::string& error) {
            error = category_error;
            return networks;
        };
        // Counts each firewall query and records its port. A non-empty firewall_error makes the
        // query fail without setting blocks.
        seams.firewall_blocks_port = [this](uint16_t port, bool& blocks, std::string& error) {
            ++firewall_queries;
            asked_port = port;
            if (!firewall_error.empty()) {
                error = firewall_error;
                return false;
            }
            blocks = firewall_blocks;
            return true;
        };
        // A fixed port that the firewall query and the log lines are expected to carry.
        seams.wifi_port = [] { return uint16_t{27185}; };
        seams.tick = [this] { return now; };
    }

    // from_tick defaults to true. Passing false is the make-private path, where the list still
    // changes but announce stays false.
    PublicNetworkCheckResult Run(bool from_tick = true) { return check.Run(seams, from_tick); }

    PublicNetworkSeams seams;
    PublicNetworkCheck check;
    ScopedLogCapture log;
    bool listener = true;
    std::vector<std::string> networks;
    std::string category_error;
    std::string firewall_error;
    bool firewall_blocks = true;
    int firewall_queries = 0;
    uint16_t asked_port = 0;
    // Ticks are milliseconds, as the 30000 step described as 30 s shows; tests advance the clock
    // by hand.
    uint32_t now = 1000;
};

// announce is true only when a network appears that was not in the last list. Home first
// announces, the same Home 5 s later is silent, adding Cafe announces, Home alone again changes
// the list without announcing, and after the list empties Home counts as new once more.
TEST_F(PublicNetworkCheckTest, OneBalloonPerNewNetworkNotEveryFiveSeconds) {
    networks = {"Home"};
    PublicNetworkCheckResult r = Run();
    EXPECT_TRUE(r.list_changed);
    EXPECT_TRUE(r.announce);
    EXPECT_EQ(check.List(), networks);
    EXPECT_EQ(asked_port, 27185);
    EXPECT_TRUE(log.Contains("[network] \"Home\" is set to Public -- Windows Firewall drops Wi-Fi "
                             "devices here (P15)\n"));
    now += 5000;
    r = Run();
    EXPECT_FALSE(r.list_changed);
    EXPECT_FALSE(r.announce);

    networks = {"Cafe", "Home"};
    r = Run();
    EXPECT_TRUE(r.announce) << "Cafe is new";
    networks = {"Home"};
    r = Run();
    EXPECT_TRUE(r.list_changed);
    EXPECT_FALSE(r.announce) << "a network left; none is new";

    networks.clear();
    r = Run();
    EXPECT_TRUE(r.list_changed);
    EXPECT_TRUE(log.Contains("[network] no Public LAN network any more -- Wi-Fi devices can "
                             "reach this PC\n"));
    networks = {"Home"};
    EXPECT_TRUE(Run().announce) << "Public again: the balloon returns";
}

TEST_F(PublicNetworkCheckTest, NoBalloonAfterAMakePrivateResult) {
    networks = {"Home"};
    const PublicNetworkCheckResult r = Run(false);
    EXPECT_TRUE(r.list_changed);
    EXPECT_FALSE(r.announce);
}

// At 0xFFFFF000 the first run asks, and +29999 stays under 30 s. Adding Cafe forces a query. A
// further +30000 crosses the 32-bit wrap, and the third query is still expected, so the elapsed
// time must hold across the wrap.
TEST_F(PublicNetworkCheckTest, FirewallIsAskedOnAListChangeOrAfter30Seconds) {
    networks = {"Home"};
    now = 0xFFFFF000u; // the 32-bit tick wraps during this test
    Run();
    EXPECT_EQ(firewall_queries, 1);
    now += 29999;
    Run();
    EXPECT_EQ(firewall_queries, 1) << "same list within 30 s";
    networks = {"Cafe", "Home"};
    Run();
    EXPECT_EQ(firewall_queries, 2) << "the list changed";
    now += 30000;
    Run();
    EXPECT_EQ(firewall_queries, 3) << "30 s passed, across the wrap";
    // An empty list needs no firewall answer.
    networks.clear();
    Run();
    EXPECT_EQ(firewall_queries, 3) << "never asked for an empty list";
}

// When the firewall lets the port in, Home is kept off the list and nothing counts as changed. A
// second query 30 s later must not repeat the log line.
TEST_F(PublicNetworkCheckTest, AllowedByTheFirewallMeansNoWarningLoggedOnce) {
    networks = {"Home"};
    firewall_blocks = false;
    EXPECT_FALSE(Run().list_changed);
    EXPECT_TRUE(check.List().empty());
    now += 30000;
    Run();
    EXPECT_EQ(Count(log.Text(), "but the firewall lets this host in on port 27185 - no warning"),
              1u);
    EXPECT_TRUE(log.Contains("[network] \"Home\" is set to Public, but the firewall"));
}

// A failing query counts as blocked, so Home is listed. The first query plus three 30 s steps make
// four queries, yet the same error is logged once; a different error text is logged again.
TEST_F(PublicNetworkCheckTest, AFailedFirewallQueryMeansBlockedLoggedOncePerError) {
    networks = {"Home"};
    firewall_error = "get_FirewallEnabled failed (0x80004001)";
    EXPECT_TRUE(Run().list_changed);
    EXPECT_EQ(check.List(), networks);
    for (int i = 0; i < 3; ++i) {
        now += 30000;
        Run();
    }
    EXPECT_EQ(firewall_queries, 4);
    EXPECT_EQ(Count(log.Text(), "[network] firewall query failed (get_FirewallEnabled failed "
                                "(0x80004001)) - assuming blocked\n"),
              1u);
    firewall_error = "NetFwPolicy2 failed (0x80040154)";
    now += 30000;
    Run();
    EXPECT_TRUE(log.Contains("firewall query failed (NetFwPolicy2 failed"));
}

// Category errors are logged once per text. Three identical failures log once, a success in
// between resets this, and the same text then logs a second time.
TEST_F(PublicNetworkCheckTest, ACategoryErrorIsLoggedOncePerDistinctText) {
    category_error = "GetNetworks failed (0x80004005)";
    for (int i = 0; i < 3; ++i) Run();
    EXPECT_EQ(Count(log.Text(), "[network] category query failed: GetNetworks failed"), 1u);
    category_error.clear();
    Run();
    category_error = "GetNetworks failed (0x80004005)";
    Run();
    EXPECT_EQ(Count(log.Text(), "[network] category query failed: GetNetworks failed"), 2u);
    EXPECT_TRUE(check.List().empty());
}

// With the listener down, no network is listed even though Home is still Public.
TEST_F(PublicNetworkCheckTest, AListenerThatIsDownEmptiesTheList) {
    networks = {"Home"};
    Run();
    listener = false;
    EXPECT_TRUE(Run().list_changed);
    EXPECT_TRUE(check.List().empty());
}

// The duplicate A is dropped and the rest sorted. The log names the first two networks and counts
// the rest.
TEST_F(PublicNetworkCheckTest, NamesAreSortedAndUniqueAndThreeAreNamedTwoAndOneMore) {
    networks = {"C", "A", "B", "A"};
    Run();
    EXPECT_EQ(check.List(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(log.Contains("[network] \"A\", \"B\" and 1 more are set to Public"));
}

// Exit code 0 with both flags set is the only Done. Any other exit code fails, kStillActive
// included, which is logged as its number. With the first flag clear, the error code picks the
// message. The first flag set with the second clear gives NotLaunched and no log line.
TEST(MakePrivateOutcome, FromLaunchWaitAndExitCode) {
    using R = MakePrivateResult;
    struct Case {
        MakePrivateRun run;
        MakePrivateOutcome outcome;
    };
    const Case kCases[] = {
        {{true, true, 0, 0}, {R::Done, "[network] make-private: helper exited 0\n"}},
        {{true, true, 1, 0}, {R::Failed, "[network] make-private: helper exited 1\n"}},
        {{true, true, 3, 0}, {R::Failed, "[network] make-private: helper exited 3\n"}},
        {{true, true, kStillActive, 0}, {R::Failed, "[network] make-private: helper exited 259\n"}},
        {{false, false, 1, 1223},
         {R::NotLaunched, "[network] make-private: UAC prompt declined (1223)\n"}},
        {{false, false, 1, 2},
         {R::NotLaunched, "[network] make-private: elevated launch failed (2)\n"}},
        {{true, false, 1, 0}, {R::NotLaunched, ""}},
    };
    for (const Case& c : kCases) EXPECT_EQ(DecideMakePrivateOutcome(c.run), c.outcome);
}

// Only Public networks on a gateway adapter are switched: Office is already Private, and Link's
// adapter is not a gateway. Bad's "{g}" is switched, so the id match ignores case. The failure on
// Bad does not stop the walk, and -1 carries the first failure's code.
TEST(MakeGatewayNetworksPrivate, SwitchesPublicGatewayNetworksAndReportsTheFirstFailure) {
    ScopedLogCapture log;
    const std::vector<ConnectedNetwork> walk = {
        {"Home", kNetworkPublic, {"{G}"}}, {"Office", kNetworkPrivate, {"{G}"}},
        {"Link", kNetworkPublic, {"{X}"}}, {"Bad\x1b", kNetworkPublic, {"{g}"}},
        {"Cafe", kNetworkPublic, {"{G}"}},
    };
    std::vector<std::string> set;
    MakePrivateSeams seams;
    seams.gateway_adapter_ids = [] { return std::vector<std::string>{"{G}"}; };
    // The fake walk stops when visit returns false, so the Cafe entry in set shows visit keeps
    // returning true after a failure.
    seams.walk_networks = [&](const NetworkVisitor& visit, std::string&) {
        for (const ConnectedNetwork& n : walk) {
            if (!visit(n, [&] {
                    set.push_back(n.name);
                    return n.name == "Bad\x1b" ? static_cast<int32_t>(0x80004001u) : 0;
                })) {
                break;
            }
        }
        return true;
    };
    std::string error;
    EXPECT_EQ(MakeGatewayNetworksPrivate(seams, error), -1);
    EXPECT_EQ(error, "SetCategory failed (0x80004001)");
    EXPECT_EQ(set, (std::vector<std::string>{"Home", "Bad\x1b", "Cafe"})) << "every one is tried";
    EXPECT_TRUE(log.Contains("[network] \"Home\" -> Private\n"));
    // The escape byte in the name is logged as "?".
    EXPECT_TRUE(log.Contains("[network] \"Bad?\" -> Private FAILED (0x80004001)\n"));

    // Only Link now matches and succeeds. The call returns 1 and clears the error left by the call
    // before.
    seams.gateway_adapter_ids = [] { return std::vector<std::string>{"{X}"}; };
    set.clear();
    EXPECT_EQ(MakeGatewayNetworksPrivate(seams, error), 1);
    EXPECT_EQ(error, "");

    // A walk that fails passes its own error text through, and the call returns -1.
    seams.walk_networks = [](const NetworkVisitor&, std::string& e) {
        e = "NetworkListManager failed (0x80040154)";
        return false;
    };
    EXPECT_EQ(MakeGatewayNetworksPrivate(seams, error), -1);
    EXPECT_EQ(error, "NetworkListManager failed (0x80040154)");
}

} // namespace
} // namespace quillspring
