// COM (single-threaded) for the length of one system query. Only a successful start is balanced;
// a thread already in another apartment (RPC_E_CHANGED_MODE) is used as it is.
#pragma once

#include <windows.h>

#include <string>

namespace quillspring {

class ComScope {
public:
    ComScope();
    ~ComScope();
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

    // False with error ("CoInitializeEx failed (0x...)") when this thread cannot use COM.
    bool Usable(std::string& error) const;

private:
    HRESULT hr_;
};

} // namespace quillspring
