// qs_bench: how fast the host's road is on this machine, measured side by side in one run and
// printed as a table: (1) relay throughput for a stream of large frames, host relay clear and
// sealed against a plain loopback TCP copy of the same bytes; (2) the time a frame spends in the
// host at 60 frames/s; (3) the record layer's sealing and opening against OpenSSL's AES-256-GCM.
//
//   qs_bench [--log FILE] [--cng FILE]
//
// --log: where the host's and the driver's own log lines go (default /dev/null), so that they do
// not run through the table. --cng: the figures of qs_record_bench.exe run under Wine (one line
// per record size: size, seal MB/s, open MB/s), shown beside the native ones.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <sys/utsname.h>
#include <thread>
#include <utility>

#include "tools/bench/openssl_gcm.h"
#include "tools/bench/record_sizes.h"
#include "tools/bench/record_throughput.h"
#include "tools/bench/relay_bench.h"

namespace quillspring::bench {
namespace {

using namespace std::chrono_literals;

constexpr size_t kLargeFrame = 1024 * 1024;
constexpr size_t kPaceFrame = 128 * 1024;
constexpr uint32_t kPace = 60;
constexpr Road kRoads[] = {Road::PlainCopy, Road::HostClear, Road::HostSealed};

std::string CpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "unknown processor";
}

std::string SizeText(size_t bytes) {
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " B";
}

using CngFigures = std::map<size_t, std::pair<double, double>>;

CngFigures ReadCngFigures(const std::string& path) {
    CngFigures figures;
    std::ifstream in(path);
    size_t size = 0;
    double seal = 0, open = 0;
    while (in >> size >> seal >> open) figures[size] = {seal, open};
    return figures;
}

void Throughputs(FILE* out) {
    std::fprintf(out,
                 "\n(1) Relay throughput: whole %s VideoFrames, driver to device, as fast as "
                 "the road takes them (3 s each)\n",
                 SizeText(kLargeFrame).c_str());
    std::fprintf(out, "    %-34s %10s %14s\n", "road", "MB/s", "vs plain copy");
    double upper = 0;
    for (const Road road : kRoads) {
        const Throughput t = MeasureThroughput(road, kLargeFrame, 3s);
        if (road == Road::PlainCopy) upper = t.megabytes_per_second;
        std::fprintf(out, "    %-34s %10.0f %14.2f%s\n", RoadName(road), t.megabytes_per_second,
                     upper > 0 ? t.megabytes_per_second / upper : 0, t.ok ? "" : "  (FAILED)");
        std::fflush(out);
    }
}

void TimesInHost(FILE* out) {
    std::fprintf(out,
                 "\n(2) Time a frame spends in the host at %u frames/s (%s frames in 16 KiB "
                 "FrameChunks): first byte read from the driver to last byte written to the "
                 "device (5 s each)\n",
                 kPace, SizeText(kPaceFrame).c_str());
    std::fprintf(out, "    %-34s %10s %10s %8s\n", "road", "median ms", "p99 ms", "frames");
    for (const Road road : kRoads) {
        const TimeInHost t = MeasureTimeInHost(road, kPaceFrame, kPace, 5s);
        std::fprintf(out, "    %-34s %10.3f %10.3f %8zu%s\n", RoadName(road), t.median_ms, t.p99_ms,
                     t.frames, t.ok ? "" : "  (FAILED)");
        std::fflush(out);
    }
}

void RecordLayers(FILE* out, const CngFigures& cng) {
    std::fprintf(out, "\n(3) Record layer, AES-256-GCM, one record at a time\n");
    std::fprintf(out, "    %-38s %9s %10s %10s %9s %9s\n", "implementation", "record", "seal MB/s",
                 "open MB/s", "seal/ssl", "open/ssl");
    for (const size_t size : kRecordSizes) {
        const RecordThroughput ssl = MeasureOpenSslGcm(size, kRecordBudget, kRecordBytesBudget);
        const RecordThroughput host =
            MeasureHostRecordLayer(size, kRecordBudget, kRecordBytesBudget);
        const auto row = [&](const char* name, double seal, double open, bool ok) {
            std::fprintf(out, "    %-38s %9s %10.0f %10.0f %9.2f %9.2f%s\n", name,
                         SizeText(size).c_str(), seal, open, seal / ssl.seal_megabytes_per_second,
                         open / ssl.open_megabytes_per_second, ok ? "" : "  (FAILED)");
        };
        row("OpenSSL EVP (the upper bound)", ssl.seal_megabytes_per_second,
            ssl.open_megabytes_per_second, ssl.ok);
        row("host, libgcrypt (native build)", host.seal_megabytes_per_second,
            host.open_megabytes_per_second, host.ok);
        if (const auto it = cng.find(size); it != cng.end()) {
            row("host, CNG (Windows build, under Wine)", it->second.first, it->second.second, true);
        }
        std::fflush(out);
    }
}

} // namespace
} // namespace quillspring::bench

int main(int argc, char** argv) {
    using namespace quillspring::bench;
    std::string log = "/dev/null";
    std::string cng;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--log") {
            log = argv[i + 1];
        } else if (arg == "--cng") {
            cng = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: qs_bench [--log FILE] [--cng FILE]\n");
            return 2;
        }
    }
    // The table keeps the standard output; the host's and driver's lines go to the log.
    FILE* out = fdopen(dup(STDOUT_FILENO), "w");
    if (out == nullptr || !std::freopen(log.c_str(), "a", stdout) ||
        !std::freopen(log.c_str(), "a", stderr)) {
        return 1;
    }
    utsname machine{};
    uname(&machine);
    std::fprintf(out, "QuillSpring benchmark on %s, %u hardware threads, %s %s\n",
                 CpuModel().c_str(), std::thread::hardware_concurrency(), machine.sysname,
                 machine.release);
    std::fprintf(out, "Everything on 127.0.0.1; host code and device simulator built natively "
                      "(Release); MB = 10^6 bytes\n");
    Throughputs(out);
    TimesInHost(out);
    RecordLayers(out, cng.empty() ? CngFigures{} : ReadCngFigures(cng));
    std::fclose(out);
    return 0;
}
