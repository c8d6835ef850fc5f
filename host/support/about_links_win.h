// The About links and the feedback mail on Windows: labels from the string tables, addresses in
// the UI language, and the one shell seam every address goes through. Tray thread (COM is set up
// there, which some mail handlers need).
//
// Every address goes to the host's one opener (host/shell/shell_opener_win.h), which test
// programs link as a recorder; tests may also build the hooks with an opener of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/support/about_links.h"
#include "host/support/mail_draft.h"

namespace quillspring {

// The address (UTF-8) through the one opener; the shell's result.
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
