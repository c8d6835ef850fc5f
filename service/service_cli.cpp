/*
 * Maps the first command-line argument to a KeeperCommand by searching a fixed switch table
 * without regard to ASCII case. No argument means running under the service dispatcher. An
 * unmatched first argument gives Usage with echo off.
 */
#include "service/service_cli.h"

#include <string_view>

namespace quillspring::keeper {
namespace {

struct SwitchEntry {
    std::wstring_view name;
    KeeperAction action;
    bool echo;
};

// --wintab-status keeps the console for its own report.
constexpr SwitchEntry kSwitches[] = {
    {L"--install", KeeperAction::Install, true},
    {L"--uninstall", KeeperAction::Uninstall, true},
    {L"--console", KeeperAction::Console, true},
    {L"--wintab-on", KeeperAction::WintabOn, true},
    {L"--wintab-off", KeeperAction::WintabOff, true},
    {L"--wintab-repair", KeeperAction::WintabRepair, true},
    {L"--wintab-serve", KeeperAction::WintabServe, true},
    {L"--wintab-status", KeeperAction::WintabStatus, false},
};

// Only A to Z are folded, so other letters, including non-ASCII ones, must match exactly.
wchar_t AsciiLower(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c;
}

bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

} // namespace

KeeperCommand ParseKeeperCommandLine(std::span<const std::wstring> args) {
    if (args.empty()) return {KeeperAction::RunService, false};
    for (const SwitchEntry& entry : kSwitches) {
        // Later arguments are ignored. For example, {L"--INSTALL", L"x"} lowers to --install and
        // returns Install with echo on.
        if (EqualsIgnoringAsciiCase(args[0], entry.name)) return {entry.action, entry.echo};
    }
    return {KeeperAction::Usage, false};
}

} // namespace quillspring::keeper
