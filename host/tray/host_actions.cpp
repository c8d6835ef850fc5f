/*
 * Builds the restarted host's command line and the start-at-sign-in Run value, decides whether a
 * connection notice is shown, and classifies why a stream is encoded on the CPU, mapping that
 * cause to a log name and a balloon text id. CpuEncoderAnnouncer remembers the last announced
 * cause, so repeated notes of the same cause stay quiet.
 */
#include "host/tray/host_actions.h"

namespace quillspring {
namespace {

// Removes every " <argument>..." up to the next blank (or the end).
void RemoveArgument(std::wstring& line, std::wstring_view argument, bool with_value) {
    // The search resumes at the erase point, so repeated occurrences all go: " --tray
    // --wait-pid=42 --wait-pid=9" becomes " --tray".
    for (size_t at = line.find(argument); at != std::wstring::npos; at = line.find(argument, at)) {
        size_t end = at + argument.size();
        if (with_value) {
            end = line.find(L' ', end);
            if (end == std::wstring::npos) end = line.size();
        } else if (end < line.size() && line[end] != L' ') {
            at = end; // only a whole argument
            continue;
        }
        line.erase(at, end - at);
    }
}

} // namespace

std::wstring RestartCommandLine(std::wstring_view command_line, uint32_t own_pid) {
    std::wstring line(command_line);
    RemoveArgument(line, L" --wait-pid=", true);
    RemoveArgument(line, L" --connect-window", false);
    // Removing before appending means pid 7 turns "host.exe --wait-pid=42" into "host.exe
    // --wait-pid=7".
    return line + L" --wait-pid=" + std::to_wstring(own_pid);
}

bool ConnectNoticeWanted(std::string_view setting, bool over_wifi) {
    if (setting == "off") return false;
    if (setting == "always") return true;
    return over_wifi;
}

bool IsCpuEncoderKind(int kind) {
    return kind == 3 || kind == 4;
}

CpuEncoderCause ClassifyCpuEncoderCause(int kind, bool portable, bool hardware_adapter) {
    if (!IsCpuEncoderKind(kind)) return CpuEncoderCause::None;
    if (!hardware_adapter) return CpuEncoderCause::NoDriver;
    if (portable) return CpuEncoderCause::Portable;
    return CpuEncoderCause::Other;
}

const char* CpuEncoderCauseName(CpuEncoderCause cause) {
    switch (cause) {
    case CpuEncoderCause::Portable:
        return "portable";
    case CpuEncoderCause::NoDriver:
        return "nodriver";
    case CpuEncoderCause::Other:
        return "other";
    case CpuEncoderCause::None:
        break;
    }
    return "";
}

uint32_t CpuEncoderBalloonTextId(CpuEncoderCause cause) {
    switch (cause) {
    case CpuEncoderCause::Portable:
        return 1218;
    case CpuEncoderCause::NoDriver:
        return 1219;
    default:
        return 1220;
    }
}

bool CpuEncoderAnnouncer::Note(CpuEncoderCause cause) {
    current_ = cause;
    // None is never announced and leaves announced_ as it was, so the sequence Portable, None,
    // Portable announces only the first time.
    if (cause == CpuEncoderCause::None || cause == announced_) return false;
    announced_ = cause;
    return true;
}

std::wstring StartAtSignInCommand(std::wstring_view program_path) {
    return L"\"" + std::wstring(program_path) + L"\" --tray";
}

} // namespace quillspring
