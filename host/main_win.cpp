// Entry of quillspring_host: the wide command line as UTF-8, and the subsystems' hooks.
#include <windows.h>

#include "host/bridge.h"
#include "host/i18n/ui_strings.h"

#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(quillspring::Utf16ToUtf8(argv[i]));
    // Subsystems add their hooks here as they are built.
    const quillspring::HostHooks hooks;
    return quillspring::HostMain(args, hooks);
}
