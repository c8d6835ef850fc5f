// What this process holds, for tests and test equipment that check that work leaves nothing
// behind: the bytes in use on its heaps, its kernel handles and its threads.
//
// Wine fills neither GetProcessHandleCount (0) nor the private bytes of the memory counters, and
// its working set moves by tens of megabytes with what the host's C library keeps of freed
// graphics memory. The heaps hold what Windows code allocates (the C and C++ runtimes allocate
// from the process heap); the handles are counted from the system's handle table.
#pragma once

#include <cstdint>
#include <optional>

namespace quillspring {

struct HeapFigures {
    uint64_t bytesInUse = 0; // the busy blocks of every heap of the process
    uint64_t blocksInUse = 0;
    uint32_t heaps = 0;
};
HeapFigures WalkProcessHeaps();

// This process's entries in the system handle table; none when the table cannot be read.
std::optional<uint32_t> CountProcessHandles();

// The threads of this process in a system snapshot; 0 when no snapshot can be taken.
uint32_t CountProcessThreads();

} // namespace quillspring
