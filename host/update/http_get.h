// One HTTP GET of a small document (the update manifest) over WinHTTP: the body of a 200 answer of
// at most 64 KiB, or a short error text for the "[update] check failed (...)" line.
//
// Blocking; called on the update checker's thread. Under Wine a blocked request cannot be
// cancelled by closing its handle, so every wait, the wait for the answer's headers included, is
// bounded by `timeout_ms`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillspring {

inline constexpr size_t kHttpGetMaxBody = 65536;
inline constexpr uint32_t kHttpGetTimeoutMs = 10000;

[[nodiscard]] bool HttpGet(const std::string& url, std::string& body, std::string& error,
                           uint32_t timeout_ms = kHttpGetTimeoutMs);

} // namespace quillspring
