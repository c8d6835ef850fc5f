/*
 * Exercises PhoneClaimer and the release functions over FakePnp and FakeClaimStore, through a
 * ClaimFixture whose environment reads a host-wants-USB flag and a clock that the fixture owns.
 * Each test builds fake nodes, runs one or more watcher cycles, and then checks the per-phone
 * records, the fake's call counts and the exact service log lines captured while it ran. The cases
 * cover which devices are candidates, a phone that answers, one that leaves during the probe, a
 * device without the accessory protocol, failed claims and give-backs, and the releases at host
 * quit, service start and uninstall.
 */
#include "service/usb_claim.h"

#include <gtest/gtest.h>

#include "service/service_log.h"
#include "service/testing/fake_pnp.h"

namespace quillspring::keeper {
namespace {

using testing::FakeClaimStore;
using testing::FakeNode;
using testing::FakePnp;

// The tests use these ids only as names of fake nodes and records, and the log expectations spell
// them out in full.
const std::wstring kPhone = L"USB\\VID_18D1&PID_4EE1\\PHONE0001";
const std::wstring kCamera = L"USB\\VID_04A9&PID_3218\\CAMERA0001";

struct ClaimFixture {
    FakePnp pnp;
    FakeClaimStore store;
    // is_usb_wanted reads this on every call, so a test can flip it between cycles to make the
    // host stop wanting USB.
    bool wanted = true;
    uint64_t now = 5000;
    uint64_t slept = 0;
    // The sleep callback moves the fake clock forward by the same amount and adds it to slept. Any
    // wait the claimer does by sleeping and checking tick_ms therefore ends at once, and its total
    // can be checked.
    PhoneClaimEnv env{pnp, store, [this] { return wanted; },
                      [this](uint32_t ms) {
                          slept += ms;
                          now += ms;
                      },
                      [this] { return now; }};
    // The claimer keeps its own copy of env, and the lambdas in it capture this fixture's this, so
    // a fixture must not be copied or moved after construction.
    PhoneClaimer claimer{env};
};

TEST(PhoneCandidates, AreMtpPhonesOnly) {
    struct Case {
        UsbDeviceEntry device;
        bool candidate;
    };
    // Only an entry with the MTP service and the MTP compatible id counts, and the comparison
    // ignores case; an empty instance id or a 512-character one is rejected even when both match.
    const Case cases[] = {
        {{kPhone, L"WUDFWpdMtp", {L"USB\\MS_COMP_MTP"}}, true},
        {{kPhone, L"wudfwpdmtp", {L"usb\\ms_comp_mtp"}}, true},
        {{kPhone, L"WinUSB", {L"USB\\MS_COMP_MTP"}}, false},
        {{kPhone, L"WUDFWpdMtp", {L"USB\\Class_06"}}, false},
        {{L"", L"WUDFWpdMtp", {L"USB\\MS_COMP_MTP"}}, false},
        {{std::wstring(512, L'x'), L"WUDFWpdMtp", {L"USB\\MS_COMP_MTP"}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsPhoneCandidate(c.device), c.candidate);
}

TEST(PhoneClaimer, ClaimsAPhoneThatAnswers) {
    ClaimFixture f;
    // A default FakeNode acts as an MTP phone, while the mouse on HidUsb must never be installed.
    f.pnp.nodes[kPhone] = FakeNode{};
    f.pnp.nodes[L"USB\\VID_046D&PID_C52B\\MOUSE"] = FakeNode{.service = L"HidUsb"};
    ScopedServiceLogCapture capture;
    f.claimer.RunCycle();
    EXPECT_EQ(f.store.Read(kPhone), kClaimAnswered);
    EXPECT_EQ(capture.Text(), "  [usb] bridge wants USB\n"
                              "  [usb] claimed USB\\VID_18D1&PID_4EE1\\PHONE0001 in 0 ms\n"
                              "  [usb] USB\\VID_18D1&PID_4EE1\\PHONE0001 answers AOA\n");
    EXPECT_EQ(f.pnp.Count("install USB\\VID_046D&PID_C52B\\MOUSE"), 0);
    // Now on WinUSB, it is no candidate any more.
    f.claimer.RunCycle();
    // There is still only one install after the second cycle, so the recorded phone, now on
    // WinUSB, is not claimed twice.
    EXPECT_EQ(f.pnp.Count("install USB\\VID_18D1&PID_4EE1\\PHONE0001"), 1);
}

TEST(PhoneClaimer, APhoneSwitchedToAccessoryIsAskedAgainWhenItReturns) {
    ClaimFixture f;
    // leaves_after_install makes the node vanish once WinUSB is installed, so the probe sees it
    // leave and its record becomes pending.
    f.pnp.nodes[kPhone] = FakeNode{.leaves_after_install = true};
    ScopedServiceLogCapture capture;
    f.claimer.RunCycle();
    EXPECT_EQ(f.store.Read(kPhone), kClaimPending);
    EXPECT_TRUE(
        capture.Contains("left before it answered -- switched by the bridge, or unplugged"));
    f.claimer.RunCycle(); // still away: not asked
    EXPECT_EQ(f.pnp.Count("get protocol"), 0);
    // Once the node is back, the next cycle probes the pending phone without a new install, and
    // its answer turns the record into answered.
    f.pnp.nodes[kPhone].present = true;
    f.claimer.RunCycle();
    EXPECT_EQ(f.store.Read(kPhone), kClaimAnswered);
    EXPECT_EQ(f.pnp.Count("install USB\\VID_18D1&PID_4EE1\\PHONE0001"), 1);
}

TEST(PhoneClaimer, ADeviceWithoutAoaIsGivenBackAndNeverClaimedAgain) {
    ClaimFixture f;
    // A protocol answer of 0 counts as no accessory protocol, so the device is recorded as not a
    // phone and handed back to MTP.
    f.pnp.nodes[kCamera] = FakeNode{.protocol = std::optional<uint16_t>(0)};
    ScopedServiceLogCapture capture;
    f.claimer.RunCycle();
    EXPECT_EQ(f.store.Read(kCamera), kClaimNotAPhone);
    EXPECT_TRUE(capture.Contains("took the driver but does not answer AOA -- not a phone"));
    EXPECT_TRUE(capture.Contains("-- file transfer is Windows' again (device does not speak AOA)"));
    EXPECT_EQ(f.pnp.nodes[kCamera].service, L"WUDFWpdMtp"); // MTP again
    EXPECT_EQ(f.slept, 1500u);                              // watched 15 times, 100 ms apart
    // Later cycles skip a device recorded as not a phone, so the install count stays at one.
    f.claimer.RunCycle();
    f.claimer.RunCycle();
    EXPECT_EQ(f.pnp.Count("install USB\\VID_04A9&PID_3218\\CAMERA0001"), 1);
}

TEST(PhoneClaimer, AFailedGiveBackOfANonPhoneStaysClaimedAndIsRetried) {
    ClaimFixture f;
    // uninstall_error makes the give-back fail, and the record then stays answered, so a later
    // release retries it.
    f.pnp.nodes[kCamera] = FakeNode{.protocol = std::optional<uint16_t>(0), .uninstall_error = 5};
    f.claimer.RunCycle();
    EXPECT_EQ(f.store.Read(kCamera), kClaimAnswered);
    f.pnp.nodes[kCamera].uninstall_error = 0;
    // With the error cleared and the host no longer wanting USB, the next cycle gives the device
    // back with the reason bridge stopped and deletes its record.
    f.wanted = false;
    ScopedServiceLogCapture capture;
    f.claimer.RunCycle();
    EXPECT_EQ(f.store.Read(kCamera), kClaimNone);
    EXPECT_TRUE(capture.Contains("(bridge stopped)"));
}

TEST(PhoneClaimer, StopsTryingAfterTwoFailedClaims) {
    ClaimFixture f;
    f.pnp.nodes[kPhone] = FakeNode{.install = InstallResult::Failed, .install_error = 0xE0000203};
    ScopedServiceLogCapture capture;
    // Each failed install counts toward kMaxFailedClaims (2), so of these four cycles only the
    // first two try to install, and no record is ever written.
    for (int i = 0; i < 4; ++i) f.claimer.RunCycle();
    EXPECT_EQ(f.pnp.Count("install USB\\VID_18D1&PID_4EE1\\PHONE0001"), 2);
    EXPECT_EQ(f.store.Read(kPhone), kClaimNone);
    // The log holds both the install error and the no-driver line, and the failed claim is given
    // back with the reason claim failed.
    EXPECT_TRUE(capture.Contains("claim USB\\VID_18D1&PID_4EE1\\PHONE0001: DiInstallDevice "
                                 "err=0xE0000203\n"));
    EXPECT_TRUE(capture.Contains("claim USB\\VID_18D1&PID_4EE1\\PHONE0001: no WinUsb driver "
                                 "installed\n"));
    EXPECT_TRUE(capture.Contains("(claim failed)"));
}

TEST(PhoneClaimer, GivesEveryPhoneBackWithinOneCycleWhenTheHostQuits) {
    ClaimFixture f;
    f.pnp.nodes[kPhone] = FakeNode{};
    // The camera leaves after its install, so when the host quits it is pending and has only a
    // phantom node.
    f.pnp.nodes[kCamera] = FakeNode{.leaves_after_install = true};
    f.claimer.RunCycle();
    ASSERT_EQ(f.store.Read(kPhone), kClaimAnswered);
    ASSERT_EQ(f.store.Read(kCamera), kClaimPending);
    f.wanted = false;
    ScopedServiceLogCapture capture;
    f.claimer.RunCycle();
    // After one cycle every record is gone, the pending device's node is removed entirely, and the
    // phone is back on MTP.
    EXPECT_TRUE(f.store.values.empty());
    EXPECT_TRUE(capture.Contains("  [usb] bridge no longer wants USB\n"));
    // The answered phone goes first; the one that left is restored from its phantom node.
    const std::string log = capture.Text();
    EXPECT_LT(log.find("restored USB\\VID_18D1"), log.find("restored USB\\VID_04A9"));
    EXPECT_FALSE(f.pnp.nodes.count(kCamera));
    EXPECT_EQ(f.pnp.nodes[kPhone].service, L"WUDFWpdMtp");
}

TEST(PhoneClaimer, GivesRecordedPhonesBackAtServiceStartWhenTheHostIsAway) {
    ClaimFixture f;
    f.wanted = false;
    // With the host away, the first cycle releases the answered and pending records but keeps the
    // not-a-phone record.
    f.pnp.nodes[kPhone] = FakeNode{.service = L"WinUSB"};
    f.store.values[kPhone] = kClaimAnswered;
    f.store.values[kCamera] = kClaimPending; // no node at all any more
    f.store.values[L"USB\\OTHER"] = kClaimNotAPhone;
    ScopedServiceLogCapture capture;
    f.claimer.RunCycle();
    EXPECT_TRUE(capture.Contains("restored USB\\VID_18D1&PID_4EE1\\PHONE0001 -- file transfer is "
                                 "Windows' again (service start)"));
    EXPECT_TRUE(capture.Contains("restore USB\\VID_04A9&PID_3218\\CAMERA0001: node is gone "
                                 "already (service start)"));
    EXPECT_EQ(f.store.values, (std::map<std::wstring, uint32_t>{{L"USB\\OTHER", kClaimNotAPhone}}));
    // The second cycle finds nothing left to release, so the phone is uninstalled only once.
    f.claimer.RunCycle();
    EXPECT_EQ(f.pnp.Count("uninstall USB\\VID_18D1&PID_4EE1\\PHONE0001"), 1);
}

TEST(PhoneClaimer, ProbeOutcomes) {
    struct Case {
        const char* name;
        FakeNode node;
        int tries;
        AoaProbeResult result;
    };
    // The node's protocol field follows GetProtocol's two levels: std::nullopt means the interface
    // could not be opened and gives NotAsked, and an empty inner value means the transfer failed
    // and gives NoAoa.
    const Case cases[] = {
        {"answers", {.has_interface = true}, 3, AoaProbeResult::Answers},
        {"no interface", {.has_interface = false}, 3, AoaProbeResult::NotAsked},
        {"cannot open",
         {.protocol = std::nullopt, .has_interface = true},
         3,
         AoaProbeResult::NotAsked},
        {"transfer fails",
         {.protocol = std::optional<uint16_t>(), .has_interface = true},
         3,
         AoaProbeResult::NoAoa},
        {"gone", {.present = false, .has_interface = true}, 3, AoaProbeResult::Left},
    };
    for (const Case& c : cases) {
        ClaimFixture f;
        f.pnp.nodes[kPhone] = c.node;
        f.pnp.nodes[kPhone].service = L"WinUSB";
        EXPECT_EQ(f.claimer.ProbeAccessoryProtocol(kPhone, c.tries), c.result) << c.name;
    }
    ClaimFixture f;
    f.store.values[kPhone] = kClaimPending;
    ScopedServiceLogCapture capture;
    // A NotAsked result for a phone that is already pending returns true and writes nothing to the
    // log.
    EXPECT_TRUE(f.claimer.RecordProbeResult(kPhone, AoaProbeResult::NotAsked));
    EXPECT_EQ(capture.Text(), ""); // said once, when it first became pending
}

TEST(PhoneClaimer, ForgetsTheListAtUninstall) {
    ClaimFixture f;
    f.store.values[kPhone] = kClaimAnswered;
    f.store.values[kCamera] = kClaimNotAPhone;
    ScopedServiceLogCapture capture;
    // Only the answered record is named as still claimed; the not-a-phone record is deleted
    // without a line.
    ForgetClaimList(f.env);
    EXPECT_TRUE(f.store.deleted);
    EXPECT_EQ(capture.Text(), "  [usb] USB\\VID_18D1&PID_4EE1\\PHONE0001 is still claimed and its "
                              "record is being deleted\n");
    ClaimFixture g;
    // delete_error makes DeleteAll fail, and ForgetClaimList logs the error code it hands back.
    g.store.delete_error = 5;
    ScopedServiceLogCapture second;
    ForgetClaimList(g.env);
    EXPECT_EQ(second.Text(), "  [usb] could not delete the claim list err=5\n");
}

} // namespace
} // namespace quillspring::keeper
