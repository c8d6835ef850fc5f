// Test equipment: a second writer of the Wintab ring in a process of its own, as another host
// process would be, on the host's own ring code. It opens the given name pair, prints
//   open <status>        or        refused <status>
// pushes --push N states, then holds the ring for --hold-ms (default 0) before it exits.
// Exit codes: 0 open, 1 refused, 2 usage.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/wintab/wintab_ring_win.h"

int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
    using namespace quillspring;
    std::vector<WintabRingNamePair> pairs;
    unsigned long push = 0, hold_ms = 0;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--pair" && i + 2 < argc) {
            pairs.push_back({argv[i + 1], argv[i + 2]});
            i += 2;
        } else if (arg == L"--push" && i + 1 < argc) {
            push = std::wcstoul(argv[++i], nullptr, 10);
        } else if (arg == L"--hold-ms" && i + 1 < argc) {
            hold_ms = std::wcstoul(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr,
                         "usage: ring_writer --pair RING WRITER [--push N] [--hold-ms MS]\n");
            return 2;
        }
    }
    if (pairs.empty()) return 2;
    WintabRing ring(WindowsWintabRingSystem(pairs));
    const bool open = ring.Open();
    std::printf("%s %s\n", open ? "open" : "refused", ring.Status().c_str());
    std::fflush(stdout);
    for (unsigned long i = 0; open && i < push; ++i) {
        WintabPenState state{};
        state.timeUs = i;
        state.flags = 1;
        ring.Push(state);
    }
    Sleep(hold_ms);
    return open ? 0 : 1;
}
