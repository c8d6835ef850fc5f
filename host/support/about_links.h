// The About section's links: the table the settings page lists (key, label, address) and what a
// click on one does. The page sends only a key; this table decides what opens, so the page can
// open nothing else. "feedback" drafts the support mail and never reaches the shell as an address.
//
// Tray thread. The portable half is the table and the key dispatch over hooks; the Windows half
// (about_links_win.h) loads the labels and opens addresses through the one shell seam.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quillspring {

struct AboutLink {
    const char* key;
    uint32_t label_id; // 0: the label is the maker's domain
    const char* url;
};

inline constexpr uint32_t kStrAboutPrivacy = 1608;
inline constexpr uint32_t kStrAboutFeedback = 1609;
inline constexpr uint32_t kStrAboutHelp = 1610;

// The key of the encoder banner's "Learn more", accepted though not listed.
inline constexpr std::string_view kEncoderHelpKey = "help-encoder";

// "site", "privacy", "help", "feedback", in the page's order.
std::span<const AboutLink> AboutLinks();
const AboutLink* FindAboutLink(std::string_view key);
std::string EncoderHelpAddress();

// The address as the user's language reads it: addresses on the product's site get the help
// site's language segment; any other address, mailto: included, stays as it is.
std::string LocalizeAboutUrl(std::string_view address, std::string_view language_tag);

struct AboutLinkHooks {
    std::function<void(const std::string& url)> open_address; // the shell's open
    std::function<void()> draft_mail;                         // DraftSupportMail
    std::function<std::string()> language_tag;                // string 100 of the UI language
};

// The page's "U" message: opens the key's address and logs "[bridge] about: opened <address>";
// "feedback" drafts the mail instead; an unknown key is logged (made safe) and opens nothing.
void OpenAboutLink(std::string_view key, const AboutLinkHooks& hooks);

} // namespace quillspring
