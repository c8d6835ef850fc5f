/*
 * Times the host's own RecordSealer and RecordOpener on records of one size. The same plaintext is
 * sealed into a fresh buffer each time until the time or byte budget is reached, and every record
 * is kept. Each record is then fed to the opener in order, as the relay opens records as it reads
 * them.
 */
#include "tools/bench/record_throughput.h"

#include <vector>

#include "host/transport/record_layer.h"

namespace quillspring::bench {

RecordThroughput MeasureHostRecordLayer(size_t record_bytes, std::chrono::milliseconds budget,
                                        size_t byte_budget) {
    using Clock = std::chrono::steady_clock;
    const std::vector<uint8_t> key(32, 0x5A);
    const std::vector<uint8_t> plaintext(record_bytes, 0xA5);
    RecordSealer sealer(key);
    RecordOpener opener(key);
    std::vector<std::vector<uint8_t>> records;
    RecordThroughput result;

    // As the relay uses them: one record per write, opened as it is read.
    const auto seal_start = Clock::now();
    do {
        if (!sealer.Seal(plaintext, records.emplace_back())) return result;
    } while (Clock::now() - seal_start < budget && records.size() * record_bytes < byte_budget);
    const double seal_seconds = std::chrono::duration<double>(Clock::now() - seal_start).count();

    std::vector<uint8_t> opened;
    size_t total = 0;
    const auto open_start = Clock::now();
    for (const std::vector<uint8_t>& record : records) {
        opened.clear();
        // opened is cleared first, so its size after Feed counts only this record's plaintext, and
        // total shows whether every byte came back.
        if (!opener.Feed(record, opened)) return result;
        total += opened.size();
    }
    const double open_seconds = std::chrono::duration<double>(Clock::now() - open_start).count();

    const double megabytes = static_cast<double>(records.size() * record_bytes) / 1e6;
    result.seal_megabytes_per_second = megabytes / seal_seconds;
    result.open_megabytes_per_second = megabytes / open_seconds;
    // Rates count plaintext only; ok is false if a seal or an open fails, or if the opened total
    // differs.
    result.ok = total == records.size() * record_bytes;
    return result;
}

} // namespace quillspring::bench
