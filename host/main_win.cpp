// Entry of quillspring_host: the wide command line as UTF-8, and the subsystems' hooks.
#include <windows.h>

#include "host/bridge.h"
#include "host/bridge_state.h"
#include "host/i18n/ui_strings.h"
#include "host/pairing/host_identity.h"
#include "host/settings/host_settings.h"

#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(quillspring::Utf16ToUtf8(argv[i]));
    // Subsystems add their hooks here as they are built.
    quillspring::HostHooks hooks;
    hooks.load_host_identity = [] {
        (void)quillspring::LoadHostIdentity(quillspring::HostDataDirectory(),
                                            quillspring::HostState().encryption_required.load());
    };
    return quillspring::HostMain(args, hooks);
}
