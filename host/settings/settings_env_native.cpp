// Native stand-in of the environment reads. There is no shell folder here: without LOCALAPPDATA
// the host has no data folder.
#include <cstdlib>

#include "host/settings/host_settings.h"

namespace quillspring {

bool GetEnvValue(const char* name, std::string& value) {
    const char* text = std::getenv(name);
    value = text ? text : "";
    return !value.empty();
}

std::filesystem::path HostDataDirectory() {
    const char* local = std::getenv("LOCALAPPDATA");
    return ChooseHostDataDirectory(local ? local : "", {});
}

} // namespace quillspring
