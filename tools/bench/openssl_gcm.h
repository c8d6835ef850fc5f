// The same AES-256-GCM records through OpenSSL, as its own speed test runs it: one cipher context
// reused, a new nonce per record. The upper bound the host's record layer is held against.
#pragma once

#include <chrono>
#include <cstddef>

#include "tools/bench/record_throughput.h"

namespace quillspring::bench {

RecordThroughput MeasureOpenSslGcm(size_t record_bytes, std::chrono::milliseconds budget,
                                   size_t byte_budget);

} // namespace quillspring::bench
