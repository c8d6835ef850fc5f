/*
 * Connects the portable About and mail hooks to Windows: addresses go to ShellOpen as UTF-16,
 * labels and the language tag come from the UI string tables, the report is copied through
 * CopySupportReport, and notices appear as tray balloons. Each hook set takes an AddressOpener, so
 * the feedback mail's own opening goes through the same opener as the links; the two no-argument
 * entry points pass ShellOpenAddress.
 */
#include "host/support/about_links_win.h"

#include "common/ui_strings.h"
#include "host/base/version.h"
#include "host/shell/shell_opener_win.h"
#include "host/support/support_report_win.h"
#include "host/tray/tray_window_win.h"

namespace quillspring {

intptr_t ShellOpenAddress(const std::string& url) {
    return ShellOpen(Utf8ToUtf16(url));
}

std::string AboutLinkLabel(const AboutLink& entry) {
    // A label id of 0 marks the site entry, whose label is the maker's domain rather than a
    // string-table entry.
    if (entry.label_id == 0) return kMakerDomain;
    return Utf16ToUtf8(LoadUiString(entry.label_id));
}

std::string AboutLinkUrl(std::string_view address) {
    return LocalizeAboutUrl(address, Utf16ToUtf8(LoadUiString(kStrLanguageTag)));
}

MailDraftHooks SystemMailDraftHooks(AddressOpener opener) {
    MailDraftHooks hooks;
    hooks.copy_report = [] { return CopySupportReport(); };
    hooks.app_summary = BuildAppSummary;
    hooks.ui_text = [](uint32_t id) { return Utf16ToUtf8(LoadUiString(id)); };
    hooks.open_address = std::move(opener);
    // The address is the only argument substituted into the string text_id.
    hooks.show_balloon = [](uint32_t text_id, const std::string& address) {
        const std::wstring argument = Utf8ToUtf16(address);
        (void)ShowTrayInfoBalloon(
            FormatUiString(text_id, std::span<const std::wstring>(&argument, 1)),
            BalloonClickAction::None);
    };
    return hooks;
}

AboutLinkHooks SystemAboutLinkHooks(AddressOpener opener) {
    AboutLinkHooks hooks;
    // The opener's result is dropped; OpenAboutLink logs "opened" whatever the shell returns.
    hooks.open_address = [opener](const std::string& url) { (void)opener(url); };
    // The mail draft is built on the same opener, so a test opener also sees the address the mail
    // opens.
    hooks.draft_mail = [opener] {
        (void)DraftSupportMail(SystemMailDraftHooks(opener), kSupportMailAddress);
    };
    hooks.language_tag = [] { return Utf16ToUtf8(LoadUiString(kStrLanguageTag)); };
    return hooks;
}

void OpenAboutLink(std::string_view key) {
    OpenAboutLink(key, SystemAboutLinkHooks(ShellOpenAddress));
}

bool DraftSupportMail() {
    return DraftSupportMail(SystemMailDraftHooks(ShellOpenAddress), kSupportMailAddress);
}

} // namespace quillspring
