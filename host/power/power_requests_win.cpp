/*
 * Implements IPowerRequests with the Windows power request API. Create builds a simple-string
 * REASON_CONTEXT and keeps the returned handle in a UniqueHandle. Set and Clear map the kind to a
 * POWER_REQUEST_TYPE on that handle, and each call passes its outcome through Record, which saves
 * GetLastError on failure for LastError.
 */
#include "host/power/power_requests_win.h"

#include <windows.h>

#include <string>

#include "common/unique_handle_win.h"
#include "host/i18n/ui_strings.h"

namespace quillspring {
namespace {

POWER_REQUEST_TYPE RequestType(PowerRequestKind kind) {
    return kind == PowerRequestKind::DisplayRequired ? PowerRequestDisplayRequired
                                                     : PowerRequestSystemRequired;
}

class SystemPowerRequests final : public IPowerRequests {
public:
    bool Create(std::string_view reason) override {
        // The reason stays readable for the life of the request (powercfg /requests shows it).
        reason_ = Utf8ToUtf16(reason);
        REASON_CONTEXT context{};
        context.Version = POWER_REQUEST_CONTEXT_VERSION;
        context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
        context.Reason.SimpleReasonString = reason_.data();
        request_.reset(PowerCreateRequest(&context));
        // The handle's bool conversion tells whether PowerCreateRequest returned one.
        return Record(static_cast<bool>(request_));
    }

    bool Set(PowerRequestKind kind) override {
        // KeepAwakeState calls Set only after Create has succeeded, so the handle is valid here.
        return Record(PowerSetRequest(request_.get(), RequestType(kind)) != FALSE);
    }

    bool Clear(PowerRequestKind kind) override {
        return Record(PowerClearRequest(request_.get(), RequestType(kind)) != FALSE);
    }

    uint32_t LastError() const override { return lastError_; }

private:
    bool Record(bool ok) {
        // Read straight after the failing call, before another API call can overwrite the thread's
        // last error.
        if (!ok) lastError_ = GetLastError();
        return ok;
    }

    std::wstring reason_;
    UniqueHandle request_;
    uint32_t lastError_ = 0;
};

} // namespace

std::unique_ptr<IPowerRequests> MakeSystemPowerRequests() {
    return std::make_unique<SystemPowerRequests>();
}

} // namespace quillspring
