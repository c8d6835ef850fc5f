// The allow-device prompt: a small window that asks the PC's owner whether a device pairing for
// the first time may use this PC, or, without a tray, the same question on the console.
//
// ApproveNewDevice runs on the LAN connection thread that pairs the device and blocks it; the
// prompt window belongs to that thread and runs its own message loop, so the tray thread never
// waits on it. Prompts are shown one at a time. A prompt ends with the owner's answer, when the
// device hangs up, after 110 s, when the same device dials again, or when the host quits.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "host/windows/allow_prompt.h"

namespace quillspring {

inline constexpr wchar_t kAllowDeviceClass[] = L"QuillSpringAllowDevice";

struct AllowPromptEnvironment {
    std::function<uint32_t()> tick = [] { return static_cast<uint32_t>(GetTickCount()); };
    PromptTimings timings;
    std::function<bool()> quitting = [] { return false; };
    // True when the host runs in the tray: the window asks; otherwise the console does.
    std::function<bool()> tray_mode = [] { return true; };
    // The socket of the pairing exchange on this thread, watched for a hang-up.
    std::function<SOCKET()> device_socket = [] { return INVALID_SOCKET; };
    // The next line typed on the console, waiting at most the limit and giving up at quit.
    std::function<ConsoleLineQueue::Result(std::chrono::milliseconds,
                                           const std::function<bool()>& quitting)>
        console_line; // empty: standard input
};

// True when the owner allowed the device. UTF-8 texts; the label may be empty.
bool ApproveNewDevice(const std::string& code, const std::string& fingerprint,
                      const std::string& label, const AllowPromptEnvironment& environment);

// Shows the prompt on this thread until it closes; true when "Allow" was chosen. withdrawn, when
// given, says whether the prompt closed by itself (hang-up, time-out, quit). superseded, when
// given, closes the prompt as soon as it is set.
bool ShowAllowDevicePrompt(const std::string& code, const std::string& fingerprint,
                           const std::string& name, SOCKET device_socket, bool* withdrawn,
                           const AllowPromptEnvironment& environment,
                           const std::atomic<bool>* superseded = nullptr);

// Lines typed on standard input, read by one system thread started on first use. That thread may
// stay blocked in its read until the process ends (a read of standard input cannot be woken).
ConsoleLineQueue& StandardInputLines();

} // namespace quillspring
