// The native stand-ins: the local time from the C library, the file through stdio.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "service/service_log.h"

namespace quillspring::keeper {

// Natively there is no default path: lines reach a file only after SetLogPath.
void InitLogPath() {}

LogClockTime LocalClockNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // localtime_r fills a caller-owned tm instead of shared static storage.
    localtime_r(&t, &local);
    // Milliseconds within the second, taken from the same instant as `t`.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    return {static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
            static_cast<unsigned>(local.tm_sec), static_cast<unsigned>(ms)};
}

void AppendLineToFile(const std::wstring& path, const std::string& line) {
    // Opened, written and closed for each line; a file that cannot be opened loses the line.
    if (FILE* f = std::fopen(Utf8(path).c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

void WriteConsoleUtf8(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed so echoed lines appear at once.
    std::fflush(stdout);
}

} // namespace quillspring::keeper
