// The service program's command line: only the first argument counts, compared without regard to
// ASCII case; it picks the action, whether log lines are echoed to the console, and the texts
// printed for a wrong or missing switch.
#pragma once

#include <span>
#include <string>

namespace quillspring::keeper {

enum class KeeperAction {
    RunService, // no argument: hand over to the service control dispatcher
    Install,
    Uninstall,
    Console,
    WintabOn,
    WintabOff,
    WintabRepair,
    WintabServe,
    WintabStatus,
    Usage,
};

struct KeeperCommand {
    KeeperAction action = KeeperAction::Usage;
    bool echo = false;
};

// `args` are the arguments after the program's name.
KeeperCommand ParseKeeperCommandLine(std::span<const std::wstring> args);

inline constexpr char kUsageText[] =
    "usage: QuillSpringKeeper.exe [--install | --uninstall | --console |\n"
    "                           --wintab-on | --wintab-off | --wintab-status |\n"
    "                           --wintab-repair | --wintab-serve]\n";

inline constexpr char kNotUnderScmHint[] =
    "QuillSpringKeeper is a Windows service.\n"
    "Run --install to register it, or --console to run it here.\n";

} // namespace quillspring::keeper
