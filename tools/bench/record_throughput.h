// How fast the host's record layer seals and opens AES-256-GCM records of one size: CNG in the
// Windows build, libgcrypt natively. A measurement for the benchmark, not a test.
#pragma once

#include <chrono>
#include <cstddef>

namespace quillspring::bench {

struct RecordThroughput {
    double seal_megabytes_per_second = 0; // plaintext MB (10^6 bytes) per second
    double open_megabytes_per_second = 0;
    bool ok = false; // every record sealed and opened again
};

// Seals records of record_bytes for about the given time (or up to byte_budget plaintext bytes),
// then opens them all.
RecordThroughput MeasureHostRecordLayer(size_t record_bytes, std::chrono::milliseconds budget,
                                        size_t byte_budget);

} // namespace quillspring::bench
