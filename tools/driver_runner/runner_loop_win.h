// The frame of a driver runner (screen_runner, pen_runner): a program that loads a driver on a
// simulated framework and runs it until standard input ends, a line "quit" comes, or Ctrl+C.
//
// Standard output is written by every thread of a runner (the driver's, the framework's, its own),
// so each piece goes out whole and flushed. The stop is one event for the process, as Ctrl+C's
// handler is: a program runs one driver. Standard input is read by a plain system thread that is
// never joined: it may stay blocked in its read until the process ends (a detached std::thread
// that ends at once can crash the C runtime's next thread start).
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillspring::runner {

// Writes text to standard output whole, and flushes it.
void Print(std::string_view text);
void PrintLine(std::string_view line);

// Loads the driver and finds its FxDriverEntryUm; null after "[runner] cannot load the driver ..."
// on standard error.
FARPROC LoadDriverEntry(const std::wstring& path);

// The same, as the entry's type on the runner's framework.
template <typename Entry> Entry LoadDriverEntryAs(const std::wstring& path) {
    // The export has the entry's type; FARPROC goes through void* to say so.
    return reinterpret_cast<Entry>(reinterpret_cast<void*>(LoadDriverEntry(path)));
}

// Creates the stop event and sets it on Ctrl+C. The first thing a runner does.
void TakeStopRequests();
// Set once the run is to stop; for the runner's own waits.
HANDLE StopEvent();

// Reads standard input line by line until it ends or says "quit", then sets the stop event; every
// other line goes to `command`, on the reading thread. False (the error set) when the thread did
// not start.
[[nodiscard]] bool WatchStandardInput(std::function<void(std::string_view line)> command);

void WaitForStop();

// One line "[runner] framework rule broken: ..." for each rule the driver broke.
void PrintViolations(const std::vector<std::string>& violations);

} // namespace quillspring::runner
