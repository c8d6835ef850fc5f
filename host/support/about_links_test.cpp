/*
 * Tests the About links against a fake that records opened addresses, mail drafts and a settable
 * language tag: the table's order, labels and addresses, that only table addresses and the
 * encoder-help key open, that "feedback" drafts and opens nothing, how unknown keys are logged,
 * and which addresses take a language segment.
 */
#include "host/support/about_links.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host/base/log.h"
#include "host/base/version.h"

namespace quillspring {
namespace {

struct LinkFake {
    std::string tag = "en-US";
    std::vector<std::string> opened;
    int drafts = 0;

    // Each call returns fresh hooks that capture this, so the fake must outlive every
    // OpenAboutLink call that uses them.
    AboutLinkHooks Hooks() {
        AboutLinkHooks hooks;
        hooks.open_address = [this](const std::string& url) { opened.push_back(url); };
        hooks.draft_mail = [this] { ++drafts; };
        hooks.language_tag = [this] { return tag; };
        return hooks;
    }
};

TEST(AboutLinks, TableInThePagesOrder) {
    const auto links = AboutLinks();
    ASSERT_EQ(links.size(), 4u);
    EXPECT_STREQ(links[0].key, "site");
    EXPECT_EQ(links[0].label_id, 0u);
    EXPECT_STREQ(links[0].url, kMakerSiteUrl);
    EXPECT_STREQ(links[1].key, "privacy");
    EXPECT_EQ(links[1].label_id, 1608u);
    EXPECT_EQ(std::string(links[1].url), std::string(kMakerSiteUrl) + "privacy/");
    EXPECT_STREQ(links[2].key, "help");
    EXPECT_EQ(links[2].label_id, 1610u);
    EXPECT_EQ(std::string(links[2].url),
              std::string(kProductSiteUrl) + "wiki/help/troubleshooting/");
    EXPECT_STREQ(links[3].key, "feedback");
    EXPECT_EQ(links[3].label_id, 1609u);
    EXPECT_EQ(std::string(links[3].url), std::string("mailto:") + kSupportMailAddress);
    for (const AboutLink& link : links) {
        const std::string url = link.url;
        EXPECT_TRUE(url.rfind("https://", 0) == 0 || url.rfind("mailto:", 0) == 0) << url;
    }
    EXPECT_EQ(FindAboutLink("Help"), nullptr);
}

TEST(AboutLinks, OpensOnlyTheTablesAddresses) {
    LinkFake fake;
    ScopedLogCapture log;
    OpenAboutLink("site", fake.Hooks());
    // With the default en-US tag the encoder help address gains no language segment, only its
    // anchor.
    OpenAboutLink("help-encoder", fake.Hooks());
    const std::vector<std::string> expected = {
        kMakerSiteUrl,
        std::string(kProductSiteUrl) + "wiki/help/troubleshooting/#no-hardware-encoder"};
    EXPECT_EQ(fake.opened, expected);
    EXPECT_TRUE(log.Contains(std::string("[bridge] about: opened ") + kMakerSiteUrl + "\n"));
}

TEST(AboutLinks, FeedbackDraftsTheMailAndNeverOpensTheAddress) {
    LinkFake fake;
    OpenAboutLink("feedback", fake.Hooks());
    EXPECT_EQ(fake.drafts, 1);
    EXPECT_TRUE(fake.opened.empty());
}

TEST(AboutLinks, AnUnknownKeyIsLoggedSafelyAndOpensNothing) {
    LinkFake fake;
    ScopedLogCapture log;
    // A newline and an over-long key: the expected text below is the 20 cleaned bytes plus 44 'x',
    // 64 bytes in all.
    OpenAboutLink("javascript:\nalert(1)" + std::string(100, 'x'), fake.Hooks());
    // An empty key is unknown as well and is logged with empty parentheses.
    OpenAboutLink("", fake.Hooks());
    EXPECT_TRUE(fake.opened.empty());
    EXPECT_EQ(fake.drafts, 0);
    const std::string expected =
        "[bridge] about: ignored an unknown link key (javascript:?alert(1)" +
        std::string(64 - 20, 'x') + ")\n";
    EXPECT_TRUE(log.Contains(expected)) << log.Text();
    EXPECT_TRUE(log.Contains("[bridge] about: ignored an unknown link key ()\n"));
}

// With de-DE, addresses on the product's site gain "de/" after the site root, and the maker's
// pages stay unchanged.
TEST(AboutLinks, HelpFollowsTheLanguageAndTheMakersPagesDoNot) {
    LinkFake fake;
    fake.tag = "de-DE";
    for (const char* key : {"site", "privacy", "help", "help-encoder"}) {
        OpenAboutLink(key, fake.Hooks());
    }
    const std::vector<std::string> expected = {
        kMakerSiteUrl,
        std::string(kMakerSiteUrl) + "privacy/",
        std::string(kProductSiteUrl) + "de/wiki/help/troubleshooting/",
        std::string(kProductSiteUrl) + "de/wiki/help/troubleshooting/#no-hardware-encoder",
    };
    EXPECT_EQ(fake.opened, expected);
    // A mailto: address stays as it is in any language.
    EXPECT_EQ(LocalizeAboutUrl(std::string("mailto:") + kSupportMailAddress, "ja-JP"),
              std::string("mailto:") + kSupportMailAddress);
}

} // namespace
} // namespace quillspring
