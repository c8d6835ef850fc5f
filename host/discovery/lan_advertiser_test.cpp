/*
 * Tests the TXT and instance-name helpers, then drives LanAdvertiser over FakeDnsSd. Each test
 * checks the recorded register and deregister calls, the log lines, and the watch and cancel
 * counters. The fixture's address list and logger share one mutex, because the watcher thread
 * reads the list and the advertiser logs from it.
 */
#include "host/discovery/lan_advertiser.h"

#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "host/discovery/dns_sd_records.h"
#include "host/discovery/testing/fake_dns_sd.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeDnsSd;
using ::testing::HasSubstr;

TEST(DnsSdRecords, TxtRecordsInOrder) {
    const TxtRecords expected_default = {{"v", "1"},      {"pv", "1"},   {"enc", "0"},
                                         {"caps", "0x1"}, {"busy", "0"}, {"os", "win"}};
    // Default records come in a fixed order, and the boolean argument only sets busy to "1".
    EXPECT_EQ(MakeDefaultTxtRecords(false), expected_default);
    EXPECT_EQ(FindTxtValue(MakeDefaultTxtRecords(true), "busy"), "1");

    // Passing true as the second argument sets enc to "1" and appends fp last, giving seven
    // records. Without a fingerprint there are six.
    const TxtRecords with_fp = MakeTxtRecords(false, true, "Qp4tWm2XzLa");
    ASSERT_EQ(with_fp.size(), 7u);
    EXPECT_EQ(FindTxtValue(with_fp, "enc"), "1");
    EXPECT_EQ(with_fp.back(), (TxtRecord{"fp", "Qp4tWm2XzLa"}));
    EXPECT_EQ(MakeTxtRecords(false, false, "").size(), 6u);

    const std::vector<std::string> five = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4",
                                           "10.0.0.5"};
    // Only the first four of five addresses reach ip4, and the record goes after fp. An empty list
    // appends nothing.
    const TxtRecords with_ip = AppendIp4TxtRecord(with_fp, five);
    ASSERT_EQ(with_ip.size(), 8u);
    EXPECT_EQ(with_ip[6].key, "fp");
    EXPECT_EQ(with_ip[7], (TxtRecord{"ip4", "10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4"}));
    EXPECT_EQ(AppendIp4TxtRecord(with_fp, {}), with_fp);
}

TEST(DnsSdRecords, InstanceNameCarriesTheFingerprintHash) {
    // FNV-1a of "Qp4tWm2XzLa" is 0x8147d9a3.
    EXPECT_EQ(Fnv1aLow16("Qp4tWm2XzLa"), 0xd9a3);
    // The suffix is the low 16 bits of the hash in lowercase hex. An empty fingerprint leaves the
    // host name bare.
    EXPECT_EQ(MakeInstanceName("PC-7", "Qp4tWm2XzLa"), "PC-7 (d9a3)");
    EXPECT_EQ(MakeInstanceName("PC-7", ""), "PC-7");
    EXPECT_EQ(Fnv1aLow16(""), 0x9DC5); // the offset basis alone
}

// The advertiser over the fake registrar, with an address list and a watch the test drives.
class AdvertiserTest : public ::testing::Test {
protected:
    // watch_works sets what watch_addresses answers. The on_change callback is dropped, so tests
    // call OnUnicastIpAddressChange directly.
    LanAdvertiserSystem System(bool watch_works = true) {
        LanAdvertiserSystem system;
        system.registrar = dns_.Registrar();
        system.list_addresses = [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return addresses_;
        };
        system.host_name = [] { return std::string("PC-7"); };
        system.watch_addresses = [this, watch_works](std::function<void()>) {
            watches_++;
            return watch_works;
        };
        system.cancel_watch = [this] { cancels_++; };
        return system;
    }
    std::function<void(const std::string&)> Logger() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        };
    }
    void SetAddresses(std::vector<std::string> addresses) {
        std::lock_guard<std::mutex> lock(mutex_);
        addresses_ = std::move(addresses);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    FakeDnsSd dns_;
    std::mutex mutex_;
    // One address by default, so a test that never calls SetAddresses still gets an ip4 record.
    std::vector<std::string> addresses_ = {"192.168.1.7"};
    std::vector<std::string> lines_;
    std::atomic<int> watches_{0};
    std::atomic<int> cancels_{0};
};

TEST_F(AdvertiserTest, RegistersThenWithdrawsOnStop) {
    // Five addresses: the TXT record carries the first four, while the log line lists all five.
    SetAddresses({"192.168.1.7", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"});
    LanAdvertiser advertiser(System(), Logger());
    ASSERT_TRUE(advertiser.Start(27185, MakeTxtRecords(false, true, "Qp4tWm2XzLa"), ""));
    auto events = dns_.events();
    ASSERT_EQ(events.size(), 1u);
    const DnsSdServiceSpec& spec = events[0].spec;
    EXPECT_EQ(spec.instance_name, "PC-7 (d9a3)._quillspring._tcp.local");
    EXPECT_EQ(spec.target_host, "PC-7.local");
    EXPECT_EQ(spec.port, 27185);
    ASSERT_EQ(spec.txt.size(), 8u);
    EXPECT_EQ(spec.txt[6].key, "fp");
    EXPECT_EQ(spec.txt[7], (TxtRecord{"ip4", "192.168.1.7,10.0.0.2,10.0.0.3,10.0.0.4"}));
    EXPECT_THAT(Lines(), ElementsAre("advertising \"PC-7 (d9a3)._quillspring._tcp.local\" on "
                                     ":27185 ip4=192.168.1.7,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5"));
    // One watch request after a successful register.
    EXPECT_EQ(watches_, 1);

    advertiser.Stop();
    events = dns_.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].call, FakeDnsSd::Call::Deregister);
    // The watch succeeded, so Stop cancels it exactly once before deregistering.
    EXPECT_EQ(cancels_, 1);
    advertiser.Stop(); // safe when stopped
    // The second Stop finds no state and makes no call.
    EXPECT_EQ(dns_.events().size(), 2u);
}

TEST_F(AdvertiserTest, CallerInstanceNameAndNoAddresses) {
    SetAddresses({});
    LanAdvertiser advertiser(System(/*watch_works=*/false), Logger());
    ASSERT_TRUE(advertiser.Start(4000, MakeDefaultTxtRecords(false), "Desk"));
    const DnsSdServiceSpec spec = dns_.events().at(0).spec;
    EXPECT_EQ(spec.instance_name, "Desk._quillspring._tcp.local");
    // No addresses give no ip4 record, so the default six entries remain.
    EXPECT_EQ(FindTxtValue(spec.txt, "ip4"), "");
    EXPECT_EQ(spec.txt.size(), 6u);
    EXPECT_THAT(Lines(), ElementsAre(HasSubstr("on :4000 ip4=(none)"),
                                     "address-change watch unavailable \xE2\x80\x94 ip4 is fixed "
                                     "at start"));
    advertiser.Stop();
    // watch_addresses answered false, so watching stayed false and cancel_watch is never called.
    EXPECT_EQ(cancels_, 0); // nothing to cancel
}

TEST_F(AdvertiserTest, FailuresLeaveItStopped) {
    struct Case {
        FakeDnsSd::Behaviour behaviour;
        std::string line;
        // A refused register makes one call. A failed status makes two, because Register
        // deregisters what it stored.
        size_t calls; // register and deregister calls made
    };
    FakeDnsSd::Behaviour construct_fails;
    construct_fails.construct_fails = true;
    FakeDnsSd::Behaviour refused;
    refused.register_answer = 87;
    FakeDnsSd::Behaviour failed_status;
    failed_status.register_status = 1460;
    const Case cases[] = {
        {construct_fails,
         "DnsServiceConstructInstance failed \xE2\x80\x94 running without discovery", 0},
        {refused, "DnsServiceRegister returned 87 \xE2\x80\x94 no discovery", 1},
        {failed_status,
         "publish FAILED status=1460 (is the Windows DNS-SD/mDNS responder available?)", 2},
    };
    for (const Case& c : cases) {
        FakeDnsSd dns;
        dns.Set(c.behaviour);
        LanAdvertiserSystem system = System();
        system.registrar = dns.Registrar();
        std::vector<std::string> lines;
        LanAdvertiser advertiser(system, [&](const std::string& l) { lines.push_back(l); });
        // Each case builds its own fake and logger so the counts start from zero. The fixture's
        // watches_ stays 0 because failure comes before the watch.
        EXPECT_FALSE(advertiser.Start(27185, MakeDefaultTxtRecords(false), ""));
        EXPECT_THAT(lines, ElementsAre(c.line));
        EXPECT_EQ(dns.events().size(), c.calls) << c.line;
        // No record is still referenced once Start has failed and the fake's completers have
        // released theirs.
        EXPECT_EQ(dns.live_records(), 0u) << c.line;
        EXPECT_EQ(watches_, 0) << "no watch after a failed start";
    }
}

TEST_F(AdvertiserTest, WithoutTheSystemApiStartSaysSoAndFails) {
    LanAdvertiserSystem system = System();
    // An empty registrar fails available(), so Start logs and returns before constructing
    // anything.
    system.registrar = {};
    LanAdvertiser advertiser(system, Logger());
    EXPECT_FALSE(advertiser.Start(27185, MakeDefaultTxtRecords(false), ""));
    EXPECT_THAT(
        Lines(),
        ElementsAre("DnsServiceRegister unavailable \xE2\x80\x94 running without discovery"));
    EXPECT_EQ(watches_, 0);
}

TEST_F(AdvertiserTest, LateCompletionsTouchNothingFreed) {
    // The register completion comes long after its wait gave up and after the advertiser is
    // gone; the deregister completion likewise. Under the sanitizers a use after free fails here.
    FakeDnsSd::Behaviour late;
    late.register_delay = 300ms;
    late.deregister_delay = 300ms;
    dns_.Set(late);
    {
        // The register wait of 50ms ends before the 300ms completion, so the status is
        // kDnsStatusNotCompleted. The deregister wait of 20ms also gives up, and the advertiser is
        // destroyed with both completions still pending.
        LanAdvertiser advertiser(System(), Logger(), {50ms, 20ms, 2000ms});
        EXPECT_FALSE(advertiser.Start(27185, MakeDefaultTxtRecords(false), ""));
    }
    EXPECT_THAT(Lines(), ElementsAre(HasSubstr("publish FAILED status=4294967295")));
    // The completer threads still hold the record after the advertiser has released it.
    EXPECT_EQ(dns_.live_records(), 1u) << "the system still holds the record";
    // Both the register and the deregister call were recorded.
    ASSERT_TRUE(dns_.WaitForEvents(2, 1s));

    FakeDnsSd::Behaviour never;
    // The fake keeps this completion and record forever, and Start must still give up after its
    // 20ms wait.
    never.register_never_completes = true;
    dns_.Set(never);
    LanAdvertiser advertiser(System(), Logger(), {20ms, 20ms, 2000ms});
    EXPECT_FALSE(advertiser.Start(27185, MakeDefaultTxtRecords(false), ""));
}

TEST_F(AdvertiserTest, AddressChangesSettleIntoOneRegistration) {
    // A 200ms settling time keeps the test short while still measurable.
    LanAdvertiser advertiser(System(), Logger(), {5000ms, 3000ms, 200ms});
    ASSERT_TRUE(advertiser.Start(27185, MakeDefaultTxtRecords(false), ""));
    ASSERT_EQ(dns_.registrations(), 1u);

    SetAddresses({"192.168.1.7", "10.0.0.9"});
    const auto first_change = std::chrono::steady_clock::now();
    advertiser.OnUnicastIpAddressChange();
    // The second notification lands before or during the first pass's settling time, and the
    // watcher clears dirty after it. So the fake sees one deregister and one register, not two
    // pairs.
    advertiser.OnUnicastIpAddressChange();  // folded into the same pass
    ASSERT_TRUE(dns_.WaitForEvents(3, 5s)); // deregister, register
    auto events = dns_.events();
    EXPECT_EQ(events[1].call, FakeDnsSd::Call::Deregister);
    EXPECT_EQ(events[2].call, FakeDnsSd::Call::Register);
    // The deregister cannot start before the settling time has passed since the first
    // notification.
    EXPECT_GE(events[1].at - first_change, 200ms);
    EXPECT_EQ(FindTxtValue(events[2].spec.txt, "ip4"), "192.168.1.7,10.0.0.9");

    // A change that leaves the list as it was registers nothing.
    advertiser.OnUnicastIpAddressChange();
    // The list equals what is registered, so the pass ends without a call. 600ms covers the 200ms
    // settle with margin.
    EXPECT_FALSE(dns_.WaitForEvents(4, 600ms));
    advertiser.Stop();
    // Stop adds the one deregister, and the completers have dropped every record.
    EXPECT_EQ(dns_.events().size(), 4u); // the final deregister
    EXPECT_EQ(dns_.live_records(), 0u);
}

TEST_F(AdvertiserTest, StopDuringTheSettlingTimeEndsPromptly) {
    // A 10s settling time: Stop has to cut the wait short rather than outlast it.
    LanAdvertiser advertiser(System(), Logger(), {5000ms, 3000ms, 10000ms});
    ASSERT_TRUE(advertiser.Start(27185, MakeDefaultTxtRecords(false), ""));
    SetAddresses({"10.1.1.1"});
    advertiser.OnUnicastIpAddressChange();
    const auto before = std::chrono::steady_clock::now();
    advertiser.Stop();
    // stop wakes wait_for at once, so Stop returns long before the settling time would end.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    // The watcher ended during the settling time, so the new address was never registered.
    EXPECT_EQ(dns_.registrations(), 1u);
}

} // namespace
} // namespace quillspring
