// The software devices that Windows binds to the display driver (quillSpringScreen) and to a pen
// driver (QuillSpringPen, only when a pen driver package is staged), kept for as long as the
// service runs: brought up at start with retries, closed at stop, which unplugs every virtual
// monitor.
//
// The software-device API is a seam: Wine has none, so its glue reports the API as missing there
// and tests run the bring-up over a fake. Creation callbacks arrive on system threads and touch
// only their own device's completion record; everything else runs on the service thread. After
// Close returns, no callback for that device runs any more.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/hresult.h"
#include "service/service_core.h"

namespace quillspring::keeper {

inline constexpr uint32_t kSwCapabilities = 0xB; // removable, silent install, driver required
inline constexpr HResult kHrPending = static_cast<HResult>(0x8000000Au);
inline constexpr size_t kMaxInstancePathChars = 199;
inline constexpr uint32_t kDnStarted = 0x00000008;

struct SwCreateInfo {
    std::wstring enumerator;
    std::wstring parent = L"HTREE\\ROOT\\0";
    std::wstring instance_id;
    std::vector<std::wstring> hardware_ids; // also the compatible ids
    std::optional<Guid> container_id;
    uint32_t capabilities = kSwCapabilities;
    std::wstring description;
};

struct DevNodeStatus {
    uint32_t status = 0;
    uint32_t problem = 0;
};

using SwHandle = uint64_t;

class ISoftwareDeviceApi {
public:
    virtual ~ISoftwareDeviceApi() = default;
    // On success `handle` is set and `on_created` runs once, later, on another thread (or never).
    virtual HResult Create(const SwCreateInfo& info,
                           std::function<void(HResult, const std::wstring& path)> on_created,
                           SwHandle& handle) = 0;
    // Removes the device; no callback of it runs after this returns.
    virtual void Close(SwHandle handle) = 0;
    // The present node at this instance path, or nullopt when none can be located.
    virtual std::optional<DevNodeStatus> LocatePresent(const std::wstring& path) = 0;
    virtual bool IsDriverPackageStaged(const std::wstring& inf_name) = 0;
};

struct SoftwareDeviceTimings {
    std::vector<uint32_t> retry_waits_ms{0, 1000, 2000, 5000, 10000};
    uint32_t callback_wait_ms = 10000;
    uint32_t start_wait_ms = 10000;
    uint32_t start_poll_ms = 250;
};

struct SoftwareDeviceEnv {
    ISoftwareDeviceApi& api;
    StopSignal& stop; // its waits stand in for every sleep, so a stop ends them
    std::function<uint64_t()> now_ms;
    std::function<std::wstring(uint32_t id)> load_string;
    SoftwareDeviceTimings timings;
};

struct SoftwareDeviceEntry {
    std::wstring enumerator_and_id; // enumerator name, instance id and hardware id alike
    uint32_t description_id;
    std::vector<std::wstring> packages; // one must be staged; empty: required
    std::optional<Guid> container_id;
};

// The display device, then the pen device.
std::vector<SoftwareDeviceEntry> SoftwareDeviceTable();

// The devices of one service run.
class SoftwareDevices {
public:
    explicit SoftwareDevices(SoftwareDeviceEnv env);
    ~SoftwareDevices();
    SoftwareDevices(const SoftwareDevices&) = delete;
    SoftwareDevices& operator=(const SoftwareDevices&) = delete;

    DevicesUp BringUp();
    void CloseAll(); // in table order

private:
    struct Completion {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        HResult result = kHrPending;
        std::wstring path;
    };
    struct Device {
        SoftwareDeviceEntry entry;
        std::optional<SwHandle> handle;
        std::shared_ptr<Completion> completion;
    };

    bool Create(Device& device);
    bool WaitStarted(Device& device, const std::wstring& path);
    void Close(Device& device);

    SoftwareDeviceEnv env_;
    std::vector<Device> devices_;
};

} // namespace quillspring::keeper
