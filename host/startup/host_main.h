// The host program's entry and its two ways of running.
//
// HostMain resolves the settings, runs a one-shot command or takes the single-instance mutex, and
// then runs the console mode (the USB pump or the Wi-Fi listener on the main thread) or the tray
// mode (a hidden window, the notification icon and the message loop on the main thread, every
// transport on its own thread). It returns the process's exit code. The quit signal in HostState()
// is the only stop signal; everything HostMain starts is joined before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "host/startup/host_hooks.h"

namespace quillspring {

// args: the command line without the program path, UTF-8.
int HostMain(std::span<const std::string> args, const HostHooks& hooks);
int RunTrayMode(const HostHooks& hooks);

// Waits for each process to end, at most `timeout` each; an id that cannot be opened is skipped.
void WaitForPreviousInstances(std::span<const uint32_t> pids, std::chrono::milliseconds timeout);

// Quit's first steps after the quit signal: the USB session's driver socket, then every socket
// session, so that the transports' threads see the signal and end.
void StopTransports(const HostHooks& hooks);

// This program's full path, however long; empty when the system cannot say.
std::filesystem::path ProgramPath();

void UnbufferedOutput();
void LogSessionId();
// Appends standard output and standard error to the file. False when the file cannot be opened
// for appending (then nothing changed), or when standard output could not be reopened on it
// (then standard output goes to NUL).
[[nodiscard]] bool RedirectOutputToLog(const std::filesystem::path& path);
// Gives up the console window when the log has somewhere to go or nobody shares the console;
// with a log path it then redirects again and returns that result.
bool DetachConsole(const std::filesystem::path& log_path);

} // namespace quillspring
