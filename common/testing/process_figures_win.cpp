/*
 * Measures this process for leak checks in three ways. WalkProcessHeaps sums the busy blocks of
 * each heap it can lock. CountProcessHandles reads the handle table of the whole system and keeps
 * the entries whose owner is this process. CountProcessThreads filters a Toolhelp thread snapshot
 * the same way. The functions share no state and need no call order; each figure can change as
 * soon as other threads run.
 */
#include "common/testing/process_figures_win.h"

#include <windows.h>

#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quillspring {
namespace {

// The layout of SystemHandleInformation (16): a count, then one entry per open handle of every
// process. The handle value is 16 bits wide here; only the owning process matters.
struct HandleTableEntry {
    ULONG processId;
    UCHAR objectType;
    UCHAR flags;
    USHORT handle;
    void* object;
    ACCESS_MASK access;
};
struct HandleTable {
    ULONG count;
    // The table really holds `count` entries; the one-element array only names where they start,
    // and the loop below reads past it up to count.
    HandleTableEntry entries[1];
};
constexpr ULONG kSystemHandleInformation = 16;
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);

using QuerySystemInformation = NTSTATUS(NTAPI*)(ULONG, void*, ULONG, ULONG*);

} // namespace

// GetProcessHeaps returns the total number of heaps even when the array is too small, so a larger
// count means grow and ask again. Example: with 64 slots and 70 heaps the vector grows to 86 and
// the second call fits.
HeapFigures WalkProcessHeaps() {
    HeapFigures figures;
    std::vector<HANDLE> heaps(64);
    for (;;) {
        const DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
        if (count <= heaps.size()) {
            heaps.resize(count);
            break;
        }
        heaps.resize(count + 16);
    }
    figures.heaps = static_cast<uint32_t>(heaps.size());
    for (const HANDLE heap : heaps) {
        // Locked, so that no other thread changes the blocks under the walk.
        if (!HeapLock(heap)) continue;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heap, &entry)) {
            // Only busy blocks count; free blocks, regions and uncommitted ranges also come from
            // HeapWalk and would blur the figure.
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
                figures.bytesInUse += entry.cbData;
                ++figures.blocksInUse;
            }
        }
        HeapUnlock(heap);
    }
    return figures;
}

std::optional<uint32_t> CountProcessHandles() {
    // NtQuerySystemInformation is looked up in ntdll at run time rather than linked.
    const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return std::nullopt;
    std::vector<unsigned char> buffer(256 * 1024);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ULONG needed = 0;
        const NTSTATUS status = query(kSystemHandleInformation, buffer.data(),
                                      static_cast<ULONG>(buffer.size()), &needed);
        if (status == kInfoLengthMismatch) {
            // The table grows between calls, so the buffer gets the larger of double its size and
            // the reported need plus 64 KB. Example: 256 KB with 300 KB needed becomes max(512 KB,
            // 364 KB) = 512 KB.
            buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 64 * 1024));
            continue;
        }
        if (status < 0) return std::nullopt;
        const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
        // Room bounds the loop by the buffer as well as by the reported count, so a count larger
        // than what fits is never read past the buffer.
        const size_t room =
            (buffer.size() - offsetof(HandleTable, entries)) / sizeof(HandleTableEntry);
        const DWORD self = GetCurrentProcessId();
        uint32_t count = 0;
        for (ULONG i = 0; i < table->count && i < room; ++i) {
            if (table->entries[i].processId == self) ++count;
        }
        return count;
    }
    return std::nullopt;
}

uint32_t CountProcessThreads() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    uint32_t count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

} // namespace quillspring
