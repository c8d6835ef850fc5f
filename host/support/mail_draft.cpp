/*
 * Builds the feedback mailto: address from a percent-encoded subject and body, and runs the draft
 * through the MailDraftHooks callbacks. DraftSupportMail copies the report, assembles the body
 * from UI strings and the app block, opens the address, logs the outcome and shows the balloon.
 * The free helpers are plain string builders that it combines.
 */
#include "host/support/mail_draft.h"

#include "common/version.h"
#include "host/base/log.h"

namespace quillspring {
namespace {

// Joins two body parts with three blank lines between them.
constexpr std::string_view kFourFeeds = "\n\n\n\n";

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

} // namespace

// Encodes byte by byte, so each byte of a UTF-8 character is escaped on its own; for example a
// space gives "%20", and "a\r\nb" gives "a%0D%0Ab" because the carriage return is dropped and only
// the line feed is expanded.
std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) {
            out += ch;
        } else if (c == '\r') {
            continue;
        } else if (c == '\n') {
            out += "%0D%0A";
        } else {
            out += '%';
            // High nibble, then low nibble; for example 0x26 gives "%26".
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string FeedbackSubject(std::string_view product, std::string_view version) {
    std::string out(product);
    out += ' ';
    out += version;
    out += " \xE2\x80\x94 feedback";
    return out;
}

std::string JoinMailBody(std::string_view first, std::string_view second) {
    std::string out(first);
    out += kFourFeeds;
    out += second;
    return out;
}

std::string BuildMailtoUrl(std::string_view address, std::string_view subject,
                           std::string_view body) {
    std::string out = "mailto:";
    out += address;
    out += "?subject=" + PercentEncode(subject);
    out += "&body=" + PercentEncode(body);
    return out;
}

bool DraftSupportMail(const MailDraftHooks& hooks, std::string_view support_address) {
    // The copy runs first because the paste request joins the body only when it succeeded; a
    // missing hook counts as not copied.
    const bool copied = hooks.copy_report && hooks.copy_report();
    auto text = [&hooks](uint32_t id) { return hooks.ui_text ? hooks.ui_text(id) : std::string(); };
    std::string body = text(kStrMailDescribe);
    if (copied) body = JoinMailBody(body, text(kStrMailPasteReport));
    const std::string subject = FeedbackSubject("QuillSpring", kHostVersionText);
    const std::string app_block = hooks.app_summary ? hooks.app_summary() : std::string();
    std::string url = BuildMailtoUrl(support_address, subject, JoinMailBody(body, app_block));
    // Long translations grow about nine times when encoded; the report holds the app block too.
    if (url.size() > kMaxMailtoLength) url = BuildMailtoUrl(support_address, subject, body);

    // Without an open_address hook the result is 0, which counts as not opened.
    const intptr_t result = hooks.open_address ? hooks.open_address(url) : 0;
    const bool opened = result > 32;
    HostLog("[support] mail draft: %s\n", opened ? "opened" : "no mail app answered");
    if (hooks.show_balloon) {
        hooks.show_balloon(opened ? kStrMailDraftOpened : kStrMailNoMailApp,
                           std::string(support_address));
    }
    return opened;
}

} // namespace quillspring
