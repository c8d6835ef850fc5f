// The About links and the feedback mail on Windows: labels from the string tables, addresses in
// the UI language, and the one shell seam every address goes through. Tray thread (COM is set up
// there, which some mail handlers need).
//
// Tests never reach the real shell: under Wine it hands web and mailto: addresses to the Linux
// desktop, and an address over about 1010 characters crashes the caller. They build the hooks
// with a recording opener instead.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/support/about_links.h"
#include "host/support/mail_draft.h"

namespace quillspring {

// Opens the address with ShellExecuteW("open", SW_SHOWNORMAL); the shell's result.
using AddressOpener = std::function<intptr_t(const std::string& url)>;
intptr_t ShellOpenAddress(const std::string& url);

// The entry's label in the UI language; the maker's domain for the site.
std::string AboutLinkLabel(const AboutLink& entry);
// The address with the help site's language segment of the UI language.
std::string AboutLinkUrl(std::string_view address);

// The settings page's "U" message and the feedback action, through the shell.
void OpenAboutLink(std::string_view key);
bool DraftSupportMail();

// The same with another opener: the clipboard, the strings and the balloon are the real ones.
MailDraftHooks SystemMailDraftHooks(AddressOpener opener);
AboutLinkHooks SystemAboutLinkHooks(AddressOpener opener);

} // namespace quillspring
