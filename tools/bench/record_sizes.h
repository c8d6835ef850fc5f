// The record sizes the benchmark measures: a small message, a FrameChunk, and a driver read of a
// whole frame, which the relay seals as one record.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace quillspring::bench {

inline constexpr std::array<size_t, 3> kRecordSizes = {64, 16 * 1024 + 21, 256 * 1024};
// Each size is sealed for this long, or until this much is sealed (kept in memory to be opened).
inline constexpr std::chrono::milliseconds kRecordBudget{700};
inline constexpr size_t kRecordBytesBudget = 128u << 20;

} // namespace quillspring::bench
