/*
 * Writes each finished line to standard error as raw bytes, adding no newline.
 */
#include <cstdio>

#include "drivers/display/driver/driver_log.h"

namespace quillspring {

void WriteDriverDebugOutput(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace quillspring
