/*
 * Checks the mail draft helpers and DraftSupportMail. The first tests compare the string builders
 * against fixed expected texts. The rest run DraftSupportMail against a DraftFake and inspect the
 * address handed to the shell, the logged line and the balloon. Each test makes a fresh fake, and
 * ScopedLogCapture's Contains checks the logged text.
 */
#include "host/support/mail_draft.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host/base/log.h"

namespace quillspring {
namespace {

TEST(MailDraft, PercentEncodesByteByByte) {
    // Covers unreserved bytes kept as they are, reserved and control bytes escaped, multi-byte
    // UTF-8 escaped per byte, and line breaks normalized, so "\r\n" and "\n" alike give one
    // "%0D%0A".
    const std::pair<std::string, std::string> cases[] = {
        {" ", "%20"},
        {"\xE2\x80\x94", "%E2%80%94"},
        {"\n", "%0D%0A"},
        {"\r\n", "%0D%0A"},
        {"a\r\n\nb", "a%0D%0A%0D%0Ab"},
        {"-._~", "-._~"},
        {"AZaz09", "AZaz09"},
        {"%", "%25"},
        {"&", "%26"},
        {"+", "%2B"},
        {"?=#/:@", "%3F%3D%23%2F%3A%40"},
        {std::string(1, '\0'), "%00"},
        {"\xFF", "%FF"},
    };
    // The expected text is streamed on failure so the failing case can be told apart.
    for (const auto& [in, out] : cases) EXPECT_EQ(PercentEncode(in), out) << out;
}

TEST(MailDraft, BuildsTheSubjectBodyAndAddress) {
    EXPECT_EQ(FeedbackSubject("QuillSpring", "1.0.17"), "QuillSpring 1.0.17 \xE2\x80\x94 feedback");
    EXPECT_EQ(JoinMailBody("first", "second"), "first\n\n\n\nsecond");
    EXPECT_EQ(BuildMailtoUrl("help@example.test", FeedbackSubject("QuillSpring", "1.0.17"), "Hi\n"),
              "mailto:help@example.test?subject=QuillSpring%201.0.17%20%E2%80%94%20feedback"
              "&body=Hi%0D%0A");
}

// A fake of everything around the draft: the clipboard's answer, the shell's result, and what
// reached the shell and the balloon.
struct DraftFake {
    bool copied = true;
    // Any value above 32 counts as opened, so 42 makes the default draft succeed.
    intptr_t shell_result = 42;
    // Shaped like FormatAppBlock's output, so the expected address shows how such a block is
    // encoded.
    std::string app_block = "\xE2\x80\x94\nApp: QuillSpring 1.0.17 (build 0)\n";
    std::vector<std::string> opened;
    std::vector<std::pair<uint32_t, std::string>> balloons;

    // The lambdas capture this, so the hooks must not outlive the fake, and they see any change
    // made to it before the draft runs.
    MailDraftHooks Hooks() {
        MailDraftHooks hooks;
        hooks.copy_report = [this] { return copied; };
        hooks.app_summary = [this] { return app_block; };
        // Any id other than kStrMailDescribe yields "Paste it:", which the tests use to spot the
        // paste request.
        hooks.ui_text = [](uint32_t id) {
            return id == kStrMailDescribe ? std::string("Describe:") : std::string("Paste it:");
        };
        hooks.open_address = [this](const std::string& url) {
            opened.push_back(url);
            return shell_result;
        };
        hooks.show_balloon = [this](uint32_t id, const std::string& address) {
            balloons.emplace_back(id, address);
        };
        return hooks;
    }
};

TEST(MailDraft, OpensTheDraftAndTellsWhereToWrite) {
    DraftFake fake;
    ScopedLogCapture log;
    EXPECT_TRUE(DraftSupportMail(fake.Hooks(), "help@example.test"));
    ASSERT_EQ(fake.opened.size(), 1u);
    // The expected body is "Describe:", four encoded line feeds, "Paste it:", four more, then the
    // encoded app block.
    EXPECT_EQ(fake.opened[0],
              "mailto:help@example.test?subject=QuillSpring%201.0.17%20%E2%80%94%20feedback"
              "&body=Describe%3A%0D%0A%0D%0A%0D%0A%0D%0APaste%20it%3A%0D%0A%0D%0A%0D%0A%0D%0A"
              "%E2%80%94%0D%0AApp%3A%20QuillSpring%201.0.17%20%28build%200%29%0D%0A");
    EXPECT_TRUE(log.Contains("[support] mail draft: opened\n"));
    ASSERT_EQ(fake.balloons.size(), 1u);
    EXPECT_EQ(fake.balloons[0],
              std::make_pair(kStrMailDraftOpened, std::string("help@example.test")));
}

// A false copy drops the paste request, so four line feeds and the app block follow the describe
// text directly; 31 is not above 32, so the draft reports failure and the no-mail-app balloon.
TEST(MailDraft, ABusyClipboardLeavesThePasteRequestOut) {
    DraftFake fake;
    fake.copied = false;
    fake.shell_result = 31; // SE_ERR_NOASSOC: no mail program
    ScopedLogCapture log;
    EXPECT_FALSE(DraftSupportMail(fake.Hooks(), "help@example.test"));
    ASSERT_EQ(fake.opened.size(), 1u);
    EXPECT_EQ(fake.opened[0].find("Paste"), std::string::npos);
    EXPECT_NE(fake.opened[0].find("&body=Describe%3A%0D%0A%0D%0A%0D%0A%0D%0A%E2%80%94"),
              std::string::npos);
    EXPECT_TRUE(log.Contains("[support] mail draft: no mail app answered\n"));
    ASSERT_EQ(fake.balloons.size(), 1u);
    EXPECT_EQ(fake.balloons[0].first, kStrMailNoMailApp);
}

TEST(MailDraft, ALongAddressLeavesTheAppBlockOut) {
    DraftFake fake;
    // 900 bytes of 0xE5 encode to 2700 bytes, past kMaxMailtoLength, so the draft is rebuilt
    // without the app block while the paste request stays.
    fake.app_block = std::string(900, '\xE5'); // grows to 2700 bytes when encoded
    ScopedLogCapture log;
    (void)DraftSupportMail(fake.Hooks(), "help@example.test");
    ASSERT_EQ(fake.opened.size(), 1u);
    EXPECT_LE(fake.opened[0].size(), kMaxMailtoLength);
    EXPECT_EQ(fake.opened[0].find("%E5"), std::string::npos);
    EXPECT_NE(fake.opened[0].find("Paste%20it%3A"), std::string::npos);
}

TEST(MailDraft, NoBalloonWithoutATray) {
    DraftFake fake;
    MailDraftHooks hooks = fake.Hooks();
    // A null balloon hook is skipped, and the result and the log line are unaffected.
    hooks.show_balloon = nullptr;
    ScopedLogCapture log;
    EXPECT_TRUE(DraftSupportMail(hooks, "help@example.test"));
    EXPECT_TRUE(log.Contains("[support] mail draft: opened\n"));
}

} // namespace
} // namespace quillspring
