// Keeps the PC awake while at least one device session runs. Every session holds a
// KeepAwakeSessionGuard for its whole life; the process's one KeepAwakeState counts them and sets
// a Windows power request when the first starts and clears it when the last ends. The keepAwake
// setting, read when the count leaves 0, decides whether a request is set at all; keepDisplayAwake
// adds the display request. Whatever is set is cleared when the count returns to 0, whatever the
// setting says by then. A request that cannot be created or set is logged once per process and
// leaves the PC free to sleep; sessions go on.
//
// Sessions start and end on their own threads; the mutex serialises the count and every call to
// the power API.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace quillspring {

inline constexpr const char* kKeepAwakeReason = "QuillSpring display session active";

enum class PowerRequestKind { SystemRequired, DisplayRequired };

// The process's one power request object.
class IPowerRequests {
public:
    virtual ~IPowerRequests() = default;

    // Creates the request object with its reason text (once).
    [[nodiscard]] virtual bool Create(std::string_view reason) = 0;
    [[nodiscard]] virtual bool Set(PowerRequestKind kind) = 0;
    [[nodiscard]] virtual bool Clear(PowerRequestKind kind) = 0;
    // The error code of the last call that failed.
    virtual uint32_t LastError() const = 0;
};

struct KeepAwakeSettings {
    bool keep_awake = true;
    bool keep_display_awake = false;
};

class KeepAwakeState {
public:
    // settings is read at each transition of the count; empty: the defaults.
    KeepAwakeState(IPowerRequests& power, std::function<KeepAwakeSettings()> settings);

    void SessionUp();
    void SessionDown();

    int Sessions() const;

private:
    void TurnOn();
    void TurnOff();
    void LogFailureOnce(const char* format, uint32_t error);

    IPowerRequests& power_;
    std::function<KeepAwakeSettings()> settings_;
    mutable std::mutex mutex_;
    int sessions_ = 0;
    bool created_ = false;
    bool systemRequested_ = false;
    bool displayRequested_ = false;
    bool failureLogged_ = false;
};

class KeepAwakeSessionGuard {
public:
    explicit KeepAwakeSessionGuard(KeepAwakeState& state) : state_(state) { state_.SessionUp(); }
    ~KeepAwakeSessionGuard() { state_.SessionDown(); }
    KeepAwakeSessionGuard(const KeepAwakeSessionGuard&) = delete;
    KeepAwakeSessionGuard& operator=(const KeepAwakeSessionGuard&) = delete;

private:
    KeepAwakeState& state_;
};

} // namespace quillspring
