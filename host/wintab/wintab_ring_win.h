// The Wintab ring on Windows: named shared memory and the writer event, with the security that
// lets sandboxed and low-integrity readers in other sessions open them; and the process's one ring.
#pragma once

#include <string>
#include <vector>

#include "host/wintab/wintab_ring.h"

namespace quillspring {

struct WintabRingNamePair {
    std::wstring ring;
    std::wstring writer;
};

// Global first, then Local for a process that may not create global objects.
std::vector<WintabRingNamePair> ProductWintabRingNames();

// Opens over the given name pairs, tried in order (tests pass names of their own).
WintabRingSystem WindowsWintabRingSystem(std::vector<WintabRingNamePair> names);

// The process's ring on the product's names. Never destroyed, so no session thread can outlive
// it at exit; the system closes its handles with the process.
WintabRing& ProcessWintabRing();

} // namespace quillspring
