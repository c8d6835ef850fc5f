// Entry of quillspring_host.
#include <windows.h>

#include <cstdio>

#include "host/version.h"

int wmain(int argc, wchar_t** argv);

int wmain(int /*argc*/, wchar_t** /*argv*/) {
    std::printf("[bridge] QuillSpring host %s\n", quillspring::kHostVersionText);
    return 0;
}
