/*
 * Tests of OpenUpdateDownload that check both the returned outcome and the exact log line. They
 * use a recording opener and a captured log. The Opens helper collects every address the function
 * hands over and answers with a settable result, so a refused address is shown never to reach the
 * shell. EntryAt wraps an address in an entry with a fixed version and no minimum.
 */
#include "host/update/update_download.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host/base/log.h"
#include "host/base/version.h"

namespace quillspring {
namespace {

struct Opens {
    bool answer = true;
    std::vector<std::string> urls;
    // The lambda keeps `this`, so the Opens object must outlive every call of the opener it
    // returns; each test keeps it on the stack around the call.
    DownloadOpener Opener() {
        return [this](const std::string& url) {
            urls.push_back(url);
            return answer;
        };
    }
};

UpdateManifestEntry EntryAt(std::string url) {
    return {"1.0.18", std::move(url), {}};
}

TEST(UpdateDownload, OpensTheAllowedAddressAndSaysSo) {
    // The tail after the origin is printable ASCII with no quote or backslash, so the rule lets it
    // through.
    const std::string url = std::string(kUpdateDownloadOrigin) + "get/quillspring/1.0.18?from=tray";
    Opens opens;
    ScopedLogCapture log;
    EXPECT_EQ(OpenUpdateDownload(EntryAt(url), opens.Opener()), UpdateDownload::Opened);
    EXPECT_EQ(opens.urls, std::vector<std::string>{url});
    EXPECT_EQ(log.Text(), "[update] tray: opened " + url + "\n");

    opens.answer = false; // the shell did not take it
    ScopedLogCapture failed;
    EXPECT_EQ(OpenUpdateDownload(EntryAt(url), opens.Opener()), UpdateDownload::OpenFailed);
    EXPECT_EQ(failed.Text(), "[update] tray: could not open " + url + "\n");
}

TEST(UpdateDownload, NothingKnownOpensNothing) {
    Opens opens;
    ScopedLogCapture log;
    EXPECT_EQ(OpenUpdateDownload(std::nullopt, opens.Opener()), UpdateDownload::NoUpdate);
    EXPECT_TRUE(opens.urls.empty());
    EXPECT_EQ(log.Text(), "[update] tray: no update known - nothing to download\n");
}

// Whatever fails the download rule never reaches the opener, and reaches the log only as one
// line of safe text.
TEST(UpdateDownload, AnAddressThatFailsTheRuleNeverReachesTheOpener) {
    const std::string origin = kUpdateDownloadOrigin;
    struct Case {
        std::string url;
        std::string logged;
    };
    // 300 bytes push the address past the 200 characters the log keeps, so the long case shows the
    // cut and the trailing "...".
    const std::string long_tail(300, 'a');
    for (const Case& c : std::vector<Case>{
             {"https://elsewhere.example/setup.exe", "https://elsewhere.example/setup.exe"},
             {"http://" QS_UPDATE_HOST "/setup.exe", "http://" QS_UPDATE_HOST "/setup.exe"},
             {"https://" QS_UPDATE_HOST ".example/x", "https://" QS_UPDATE_HOST ".example/x"},
             {origin + "a b", origin + "a b"},
             {origin + "a\"b", origin + "a\"b"},
             {origin + "a\\b", origin + "a\\b"},
             {origin + "x\r\n[update] tray: opened y", origin + "x??[update] tray: opened y"},
             {origin + "\xC3\xA4", origin + "\xC3\xA4"},
             {"https://elsewhere.example/" + long_tail,
              ("https://elsewhere.example/" + long_tail).substr(0, 200) + "..."},
             {"", ""},
         }) {
        Opens opens;
        ScopedLogCapture log;
        EXPECT_EQ(OpenUpdateDownload(EntryAt(c.url), opens.Opener()), UpdateDownload::Refused)
            << c.url;
        EXPECT_TRUE(opens.urls.empty()) << c.url;
        EXPECT_EQ(log.Text(), "[update] tray: not opening " + c.logged +
                                  " - not an allowed download address\n");
    }
}

} // namespace
} // namespace quillspring
