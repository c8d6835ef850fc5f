// The control exports of the stand-in "nvEncodeAPI64.dll" (test and demo equipment that plays the
// graphics driver's NVENC library; no deliverable links it). A test loads the same library the
// encoder loads and steers it through these C exports:
//   - the mode: "x264" really encodes the registered texture with libx264 (H.264 only; the
//     default), "fake" returns small made-up access units;
//   - failure injection: the next calls of an entry point return a given status;
//   - the codecs that report ARGB input;
//   - the call log ("name args" lines) and the protocol violations it saw (a wrong structure
//     version, an unmap without a map, a call on a destroyed session...).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kNvencStandinModeFake = 0;
inline constexpr int kNvencStandinModeX264 = 1;
inline constexpr int kNvencStandinArgbH264 = 1 << 0;
inline constexpr int kNvencStandinArgbHevc = 1 << 1;

extern "C" {
using QsNvencStandinResetFn = void (*)(int mode);
using QsNvencStandinFailCallFn = void (*)(const char* entry, int32_t status, int32_t count);
using QsNvencStandinSetArgbCodecsFn = void (*)(int mask);
// Copies the text into buffer (NUL-terminated when it fits) and returns its full length.
using QsNvencStandinTextFn = size_t (*)(char* buffer, size_t size);
}

inline constexpr char kQsNvencStandinReset[] = "QsNvencStandinReset";
inline constexpr char kQsNvencStandinFailCall[] = "QsNvencStandinFailCall";
inline constexpr char kQsNvencStandinSetArgbCodecs[] = "QsNvencStandinSetArgbCodecs";
inline constexpr char kQsNvencStandinCallLog[] = "QsNvencStandinCallLog";
inline constexpr char kQsNvencStandinViolations[] = "QsNvencStandinViolations";
