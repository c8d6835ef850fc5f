// Test equipment: reads the host's Wintab ring as the product's Wintab library must (the reader
// rules in common/wintab_ring_layout.h) and prints what it reads:
//   ring Local\QuillSpringWintabRing writer=present
//   header magic=0x54575351 version=1 slots=512 slotSize=40 axisMask=7 pressureMax=4095
//          generation=2 active=1 writeIndex=2                       (one line)
//   state index=0 seq=2 time=1000 flags=3 type=0 x=10 y=20 pressure=500 twist=0 tiltX=0 tiltY=0
// Options: --pair RING WRITER (repeatable; default the product's Global then Local pair),
// --states N (states to print before it ends, default 0: the header only), --from INDEX
// (default: the oldest state still in the ring), --wait-ms MS (default 10000).
// Exit codes: 0 done, 2 no ring, 3 timed out waiting for states.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "host/wintab/wintab_ring.h"

int wmain(int argc, wchar_t** argv);

namespace {

using namespace quillspring;
namespace ring = wintab_ring;

struct Pair {
    std::wstring ring;
    std::wstring writer;
};

// The writer event grants read without SYNCHRONIZE: opening it at all, or being denied, means a
// writer is there.
bool WriterPresent(const std::wstring& name) {
    HANDLE event = OpenEventW(READ_CONTROL, FALSE, name.c_str());
    if (event) {
        CloseHandle(event);
        return true;
    }
    return GetLastError() == ERROR_ACCESS_DENIED;
}

struct OpenRing {
    HANDLE mapping = nullptr;
    const uint8_t* view = nullptr;
    const Pair* pair = nullptr;
    bool writer = false;
};

// Opens, never creates; the pair with a live writer first, then any pair whose ring exists.
OpenRing Find(const std::vector<Pair>& pairs) {
    OpenRing found;
    for (const bool needWriter : {true, false}) {
        for (const Pair& pair : pairs) {
            const bool writer = WriterPresent(pair.writer);
            if (needWriter && !writer) continue;
            HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, pair.ring.c_str());
            if (!mapping) continue;
            void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, ring::kRingBytes);
            if (!view) {
                CloseHandle(mapping);
                continue;
            }
            return {mapping, static_cast<const uint8_t*>(view), &pair, writer};
        }
    }
    return found;
}

void PrintHeader(const ring::Header& h) {
    std::printf("header magic=0x%08lx version=%lu slots=%lu slotSize=%lu axisMask=%lu "
                "pressureMax=%lu generation=%lu active=%lu writeIndex=%llu\n",
                static_cast<unsigned long>(h.magic), static_cast<unsigned long>(h.version),
                static_cast<unsigned long>(h.slotCount), static_cast<unsigned long>(h.slotSize),
                static_cast<unsigned long>(h.axisMask), static_cast<unsigned long>(h.pressureMax),
                static_cast<unsigned long>(h.configGeneration),
                static_cast<unsigned long>(h.active),
                static_cast<unsigned long long>(h.writeIndex));
}

void PrintState(uint64_t index, uint32_t sequence, const WintabPenState& s) {
    std::printf("state index=%llu seq=%lu time=%llu flags=%lu type=%lu x=%u y=%u pressure=%u "
                "twist=%u tiltX=%d tiltY=%d\n",
                static_cast<unsigned long long>(index), static_cast<unsigned long>(sequence),
                static_cast<unsigned long long>(s.timeUs), static_cast<unsigned long>(s.flags),
                static_cast<unsigned long>(s.pointerType), s.x, s.y, s.pressure, s.twist, s.tiltX,
                s.tiltY);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<Pair> pairs;
    unsigned long long states = 0, wait_ms = 10000;
    long long from = -1;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--pair" && i + 2 < argc) {
            pairs.push_back({argv[i + 1], argv[i + 2]});
            i += 2;
        } else if (arg == L"--states" && i + 1 < argc) {
            states = std::wcstoull(argv[++i], nullptr, 10);
        } else if (arg == L"--from" && i + 1 < argc) {
            from = std::wcstoll(argv[++i], nullptr, 10);
        } else if (arg == L"--wait-ms" && i + 1 < argc) {
            wait_ms = std::wcstoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: ring_reader [--pair RING WRITER]... [--states N] "
                                 "[--from INDEX] [--wait-ms MS]\n");
            return 1;
        }
    }
    if (pairs.empty()) {
        pairs = {{ring::kGlobalRingName, ring::kGlobalWriterName},
                 {ring::kLocalRingName, ring::kLocalWriterName}};
    }
    const OpenRing found = Find(pairs);
    if (!found.view) {
        std::printf("no ring\n");
        return 2;
    }
    const std::span<const uint8_t> view(found.view, ring::kRingBytes);
    std::printf("ring %ls writer=%s\n", found.pair->ring.c_str(),
                found.writer ? "present" : "absent");
    const ring::Header header = ReadRingHeader(view);
    PrintHeader(header);
    std::fflush(stdout);

    uint64_t next =
        from >= 0
            ? static_cast<uint64_t>(from)
            : (header.writeIndex > ring::kSlotCount ? header.writeIndex - ring::kSlotCount : 0);
    unsigned long long printed = 0;
    const ULONGLONG deadline = GetTickCount64() + wait_ms;
    while (printed < states) {
        const uint64_t written = ReadRingHeader(view).writeIndex;
        if (written > next + ring::kSlotCount) next = written - ring::kSlotCount; // lapped
        if (next < written) {
            uint32_t sequence = 0;
            if (const auto state = ReadRingSlot(view, next, &sequence)) {
                PrintState(next, sequence, *state);
                std::fflush(stdout);
                ++next;
                ++printed;
                continue;
            }
        }
        if (GetTickCount64() > deadline) {
            std::printf("timed out after %llu states\n", printed);
            return 3;
        }
        Sleep(5);
    }
    UnmapViewOfFile(found.view);
    CloseHandle(found.mapping);
    return 0;
}
