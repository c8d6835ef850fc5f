#include "host/discovery/lan_advertiser_win.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host/discovery/lan_adapters.h"

namespace quillspring {
namespace {

// Wine's dnsapi.dll has no DNS-SD calls: the advertiser must notice that before calling anything
// (an import of them would end the process) and run without discovery. On Windows 10 1809 and
// later the calls are there and this test only checks that Start and Stop return.
TEST(WindowsLanAdvertiser, RunsWithoutDiscoveryWhenTheSystemLacksIt) {
    const LanAdvertiserSystem system = WindowsLanAdvertiserSystem();
    std::vector<std::string> lines;
    LanAdvertiser advertiser(system, [&](const std::string& line) { lines.push_back(line); },
                             {std::chrono::milliseconds(200), std::chrono::milliseconds(200),
                              std::chrono::milliseconds(2000)});
    const bool registered = advertiser.Start(27185, MakeDefaultTxtRecords(false), "");
    if (!system.registrar.available()) {
        EXPECT_FALSE(registered);
        EXPECT_THAT(lines, ::testing::ElementsAre(
                               "DnsServiceRegister unavailable \xE2\x80\x94 running without "
                               "discovery"));
    }
    advertiser.Stop();
}

TEST(WindowsLanAdvertiser, AdaptersAndHostNameAreReadable) {
    const std::vector<LanAdapter> adapters = ReadLanAdapters();
    EXPECT_FALSE(adapters.empty());
    EXPECT_FALSE(GetDnsHostName().empty());
}

} // namespace
} // namespace quillspring
