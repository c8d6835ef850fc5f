// Starting another program from its command line, for the host's actions on its surroundings:
// the editor of a file without an association, and the restarted host. The child inherits none
// of the host's handles, so it holds no log file, socket or pipe of this process, and it is not
// waited for: its handles are closed as soon as it has started.
//
// Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quillspring {

enum class ChildWindow {
    Normal,    // as the program shows itself (an editor)
    NoConsole, // CREATE_NO_WINDOW: a console program gets no console window (the restarted host)
};

struct ProcessStart {
    bool started = false;
    uint32_t pid = 0;   // when started
    uint32_t error = 0; // the system's error when not started
};

// The command line's program, searched for as CreateProcessW searches for it.
ProcessStart StartProcess(std::wstring_view command_line, ChildWindow window);

// StartProcess, or a stand-in that tests hand to the callers.
using ProcessRunner =
    std::function<ProcessStart(const std::wstring& command_line, ChildWindow window)>;

} // namespace quillspring
