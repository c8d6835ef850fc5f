// Keep-awake without the system's power requests, for tests that run whole sessions.
#pragma once

#include "host/power/keep_awake.h"

namespace quillspring::testing {

class NoPowerRequests final : public IPowerRequests {
public:
    bool Create(std::string_view) override { return true; }
    bool Set(PowerRequestKind) override { return true; }
    bool Clear(PowerRequestKind) override { return true; }
    uint32_t LastError() const override { return 0; }
};

} // namespace quillspring::testing
