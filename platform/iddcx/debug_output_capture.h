// Reads this process's debugger output (OutputDebugStringA) as a debugger would, so the runner can
// copy a loaded driver's log lines to its standard output. Windows raises each debug string as an
// exception that a debugger sees first; a vectored handler sees it too and lets it pass on.
#pragma once

#include <functional>
#include <string_view>

namespace quillspring::iddsim {

class DebugOutputCapture {
public:
    // The sink runs on the thread that wrote the string, possibly while it holds its own locks:
    // it must not block on anything the writer might hold.
    explicit DebugOutputCapture(std::function<void(std::string_view text)> sink);
    ~DebugOutputCapture();
    DebugOutputCapture(const DebugOutputCapture&) = delete;
    DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

private:
    std::function<void(std::string_view)> sink_;
    void* handler_ = nullptr;
};

} // namespace quillspring::iddsim
