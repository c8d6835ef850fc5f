// qs_record_bench: the host's record layer as the Windows build has it (CNG), measured where it
// runs (under Wine here). Prints one line per record size, "SIZE SEAL_MBPS OPEN_MBPS", for
// scripts/bench to put beside the native figures.
#include <cstdio>

#include "tools/bench/record_sizes.h"
#include "tools/bench/record_throughput.h"

int main() {
    using namespace quillspring::bench;
    for (const size_t size : kRecordSizes) {
        const RecordThroughput t = MeasureHostRecordLayer(size, kRecordBudget, kRecordBytesBudget);
        if (!t.ok) {
            std::fprintf(stderr, "the record layer failed at %zu bytes\n", size);
            return 1;
        }
        std::printf("%zu %.1f %.1f\n", size, t.seal_megabytes_per_second,
                    t.open_megabytes_per_second);
    }
    return 0;
}
