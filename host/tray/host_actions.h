// The rules behind the host's actions on its surroundings: the restarted host's command line,
// whether a connection is announced, why a stream is encoded on the CPU and which balloon says
// so, and the start-at-sign-in Run value. Pure functions and one small record of the tray thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillspring {

// The running command line without its --wait-pid=... and --connect-window arguments, with
// " --wait-pid=<pid>" appended, so that the new host waits for this one to end.
std::wstring RestartCommandLine(std::wstring_view command_line, uint32_t own_pid);

// connectNotice "off": never; "always": every device; anything else ("wifi"): Wi-Fi devices.
bool ConnectNoticeWanted(std::string_view setting, bool over_wifi);

enum class CpuEncoderCause : int { None = 0, Portable = 1, NoDriver = 2, Other = 3 };
// Encoder kinds of a driver Hello that mean the CPU: 3 (software) and 4 (none).
bool IsCpuEncoderKind(int kind);
// No hardware adapter is checked before Windows running from a USB drive.
CpuEncoderCause ClassifyCpuEncoderCause(int kind, bool portable, bool hardware_adapter);
const char* CpuEncoderCauseName(CpuEncoderCause cause);  // "" for None
uint32_t CpuEncoderBalloonTextId(CpuEncoderCause cause); // 1218, 1219, else 1220

// A cause is announced once, and again only after another cause was announced in between.
class CpuEncoderAnnouncer {
public:
    bool Note(CpuEncoderCause cause);
    CpuEncoderCause Current() const { return current_; }

private:
    CpuEncoderCause current_ = CpuEncoderCause::None;
    CpuEncoderCause announced_ = CpuEncoderCause::None;
};

// The Run value's data: the program's path in double quotes, then " --tray".
std::wstring StartAtSignInCommand(std::wstring_view program_path);

} // namespace quillspring
