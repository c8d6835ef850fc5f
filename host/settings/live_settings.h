// The process's live settings: one record behind one mutex. Readers take a copy of the record (or
// of one field) at each use; the tray thread replaces fields through Update, so a reader sees
// either the old or the new value of every field, never a torn text.
#pragma once

#include "host/base/guarded.h"
#include "host/settings/host_settings.h"

namespace quillspring {

class LiveSettings : public Guarded<HostSettings> {
public:
    HostSettings Snapshot() const { return Get(); }

    template <typename T> T Get(T HostSettings::*field) const {
        return Read([field](const HostSettings& s) { return s.*field; });
    }
    using Guarded<HostSettings>::Get;
};

} // namespace quillspring
