// The feedback mail draft: the support report goes to the clipboard, and the user's mail program
// opens a new message to the support address with a subject and a short body holding the app
// block. Runs on the tray thread (the settings page's "feedback" link).
//
// The portable half builds the mailto: address and runs the draft against hooks; the Windows half
// (support_report_win.h) hands in the clipboard copy, the strings, the shell and the tray balloon.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quillspring {

inline constexpr uint32_t kStrMailDescribe = 1611;    // "Describe what happened:"
inline constexpr uint32_t kStrMailPasteReport = 1612; // "The support report is on your ..."
inline constexpr uint32_t kStrMailNoMailApp = 1215;   // balloon when no mail program answered
inline constexpr uint32_t kStrMailDraftOpened = 1221; // balloon when the shell took the address

// Mail programs on Windows cut longer mailto: addresses; past it the app block stays out of the
// body (the report is on the clipboard anyway).
inline constexpr size_t kMaxMailtoLength = 2000;

// Letters, digits and "-._~" stay; a carriage return is dropped and a line feed becomes "%0D%0A";
// every other byte becomes "%" and two upper-case hex digits.
std::string PercentEncode(std::string_view text);
// product + " " + version + " — feedback".
std::string FeedbackSubject(std::string_view product, std::string_view version);
// first + four line feeds + second.
std::string JoinMailBody(std::string_view first, std::string_view second);
// "mailto:" + address (as it is) + "?subject=" + encoded subject + "&body=" + encoded body.
std::string BuildMailtoUrl(std::string_view address, std::string_view subject,
                           std::string_view body);

struct MailDraftHooks {
    std::function<bool()> copy_report;            // true when the report reached the clipboard
    std::function<std::string()> app_summary;     // the report's app block
    std::function<std::string(uint32_t)> ui_text; // a string of the UI language, UTF-8
    // Opens the address with the shell; the shell's result (above 32: it was taken).
    std::function<intptr_t(const std::string& url)> open_address;
    // The tray's information balloon with the text id and the support address as %1, whose click
    // does nothing; empty without a tray window.
    std::function<void(uint32_t text_id, const std::string& address)> show_balloon;
};

// Copies the report, opens the draft, logs "[support] mail draft: ..." and shows the balloon.
// Returns whether a mail program took the address.
bool DraftSupportMail(const MailDraftHooks& hooks, std::string_view support_address);

} // namespace quillspring
