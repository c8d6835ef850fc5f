/*
 * Hands each finished line to OutputDebugStringA; the line carries its own newline.
 */
#include <windows.h>

#include "drivers/display/driver/driver_log.h"

namespace quillspring {

void WriteDriverDebugOutput(const std::string& line) {
    OutputDebugStringA(line.c_str());
}

} // namespace quillspring
