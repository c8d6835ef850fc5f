/*
 * Holds the About links in one table built on first use, with each address string in a
 * function-static, so the url pointers stay valid for the whole program. OpenAboutLink resolves a
 * key in a fixed order: the unlisted encoder-help key first, then the table, where "feedback"
 * drafts a mail instead of opening anything. Any other key is logged in a shortened, control-free
 * form and opens nothing. Every opened address first passes through LocalizeAboutUrl with the tag
 * the language_tag hook returns.
 */
#include "host/support/about_links.h"

#include <array>

#include "common/text_kit.h"
#include "host/base/log.h"
#include "host/base/version.h"
#include "host/i18n/locale.h"

namespace quillspring {
namespace {

// Built from the version header's constants, so that the page, the mail and the links agree.
const std::string& PrivacyUrl() {
    // Kept static because AboutLinks stores this string's c_str(); a temporary would leave a
    // dangling pointer.
    static const std::string url = std::string(kMakerSiteUrl) + "privacy/";
    return url;
}
const std::string& HelpUrl() {
    static const std::string url = std::string(kProductSiteUrl) + "wiki/help/troubleshooting/";
    return url;
}
const std::string& FeedbackUrl() {
    static const std::string url = std::string("mailto:") + kSupportMailAddress;
    return url;
}

// An unknown key comes from the page: its control bytes go and it is cut before the log.
std::string SafeKeyText(std::string_view key) {
    // Control bytes become '?' and the text is cut to 64 bytes: "javascript:\nalert(1)" plus 100
    // 'x' logs as the 20 bytes "javascript:?alert(1)" followed by 44 'x'.
    std::string text = LogSafeText(key);
    CutAtUtf8Boundary(text, 64);
    return text;
}

} // namespace

std::span<const AboutLink> AboutLinks() {
    static const std::array<AboutLink, 4> links = {{
        {"site", 0, kMakerSiteUrl},
        {"privacy", kStrAboutPrivacy, PrivacyUrl().c_str()},
        {"help", kStrAboutHelp, HelpUrl().c_str()},
        {"feedback", kStrAboutFeedback, FeedbackUrl().c_str()},
    }};
    return links;
}

const AboutLink* FindAboutLink(std::string_view key) {
    for (const AboutLink& link : AboutLinks()) {
        // An exact, case-sensitive match: "Help" finds nothing.
        if (key == link.key) return &link;
    }
    return nullptr;
}

// The anchor goes on the help address before localizing, so the language segment lands in the path
// and the anchor stays at the end.
std::string EncoderHelpAddress() {
    return HelpUrl() + "#no-hardware-encoder";
}

std::string LocalizeAboutUrl(std::string_view address, std::string_view language_tag) {
    return LocalizeHelpUrl(address, kProductSiteUrl, language_tag);
}

void OpenAboutLink(std::string_view key, const AboutLinkHooks& hooks) {
    // With no language_tag hook the tag is empty; it is read even for keys that open nothing.
    const std::string tag = hooks.language_tag ? hooks.language_tag() : std::string();
    std::string address;
    // Checked before the table because this key is not listed there.
    if (key == kEncoderHelpKey) {
        address = LocalizeAboutUrl(EncoderHelpAddress(), tag);
    } else if (const AboutLink* link = FindAboutLink(key)) {
        // Returns before any address is built or logged; with no draft_mail hook, "feedback" does
        // nothing at all.
        if (key == "feedback") {
            if (hooks.draft_mail) hooks.draft_mail();
            return;
        }
        address = LocalizeAboutUrl(link->url, tag);
    } else {
        HostLog("[bridge] about: ignored an unknown link key (%s)\n", SafeKeyText(key).c_str());
        return;
    }
    // The log line is written even when no open_address hook is set, and it shows the localized
    // address.
    if (hooks.open_address) hooks.open_address(address);
    HostLog("[bridge] about: opened %s\n", address.c_str());
}

} // namespace quillspring
