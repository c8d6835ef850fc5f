// The process's live settings: one record behind one mutex. Readers take a copy of the record (or
// of one field) at each use; the tray thread replaces fields through Update, so a reader sees
// either the old or the new value of every field, never a torn text.
#pragma once

#include "host/settings/host_settings.h"

#include <mutex>

namespace quillspring {

class LiveSettings {
public:
    HostSettings Snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return settings_;
    }

    template <typename T>
    T Get(T HostSettings::*field) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return settings_.*field;
    }

    void Replace(const HostSettings& settings) {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_ = settings;
    }

    // Runs change on the record under the lock and returns the record as it then is.
    template <typename Change>
    HostSettings Update(Change&& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(settings_);
        return settings_;
    }

private:
    mutable std::mutex mutex_;
    HostSettings settings_;
};

}  // namespace quillspring
