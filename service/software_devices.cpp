/*
 * Brings up the service's software devices in table order through the API seam held in the
 * environment, and closes them again. BringUp first looks for a staged driver package where an
 * entry lists any. It then makes creation attempts separated by retry waits. Each attempt hands
 * the API a callback that fills a completion record shared with the device, waits for that record
 * in slices, and passes the instance path to WaitStarted, which polls the devnode until it has
 * started. All sleeps go through the stop signal, so a stop cuts the bring-up short. The
 * destructor closes every device that still holds a handle.
 */
#include "service/software_devices.h"

#include <chrono>

#include "common/container_id_family.h"
#include "service/service_log.h"

namespace quillspring::keeper {
namespace {

// Log lines name a device by its id converted to UTF-8.
std::string Name(const SoftwareDeviceEntry& entry) {
    return Utf8(entry.enumerator_and_id);
}

} // namespace

// The display entry lists no packages, so it is tried without a package check. The pen entry needs
// one of two inf packages and takes member 0 of the container id family.
std::vector<SoftwareDeviceEntry> SoftwareDeviceTable() {
    return {
        {L"quillSpringScreen", 102, {}, std::nullopt},
        {L"QuillSpringPen",
         103,
         {L"quillspringnib.inf", L"quillspringpen.inf"},
         VirtualContainerIdFamily::Member(0)},
    };
}

SoftwareDevices::SoftwareDevices(SoftwareDeviceEnv env) : env_(std::move(env)) {
    for (SoftwareDeviceEntry& entry : SoftwareDeviceTable()) devices_.push_back({entry, {}, {}});
}

SoftwareDevices::~SoftwareDevices() {
    CloseAll();
}

DevicesUp SoftwareDevices::BringUp() {
    DevicesUp count;
    for (Device& device : devices_) {
        const std::string name = Name(device.entry);
        if (!device.entry.packages.empty()) {
            const std::wstring* staged = nullptr;
            for (const std::wstring& package : device.entry.packages) {
                if (env_.api.IsDriverPackageStaged(package)) {
                    staged = &package;
                    break;
                }
            }
            // A device with no staged package is skipped and not counted as tried; the log names
            // only the first package.
            if (!staged) {
                LogLine("  [swd] %s: none of its packages (%s...) is staged -- skipped (optional)",
                        name.c_str(), Utf8(device.entry.packages.front()).c_str());
                continue;
            }
            LogLine("  [swd] %s: using %s", name.c_str(), Utf8(*staged).c_str());
        }
        ++count.tried;
        bool up = false;
        const auto& waits = env_.timings.retry_waits_ms;
        // With the default waits {0,1000,2000,5000,10000} a device gets five attempts: the first
        // at once, the last after 18 s of waiting in all.
        for (size_t attempt = 0; attempt < waits.size() && !up; ++attempt) {
            // Wait returns true on a stop, and BringUp then returns the counts so far, leaving
            // later devices untried.
            if (waits[attempt] != 0 && env_.stop.Wait(waits[attempt])) return count;
            if (env_.stop.IsSet()) return count;
            if (attempt > 0) LogLine("  [swd] %s: retry %zu", name.c_str(), attempt);
            up = Create(device);
            // A failed attempt releases any handle and completion record before the next try.
            if (!up) Close(device);
        }
        if (up) {
            ++count.up;
        } else {
            LogLine("  [swd] %s: GAVE UP -- is the driver package staged (pnputil /enum-drivers)?",
                    name.c_str());
        }
    }
    return count;
}

bool SoftwareDevices::Create(Device& device) {
    const std::string name = Name(device.entry);
    auto completion = std::make_shared<Completion>();
    // The record is shared between the device and the callback, and the callback's copy keeps it
    // alive after the device drops its own.
    device.completion = completion;
    SwCreateInfo info;
    info.enumerator = device.entry.enumerator_and_id;
    info.instance_id = device.entry.enumerator_and_id;
    info.hardware_ids = {device.entry.enumerator_and_id};
    info.container_id = device.entry.container_id;
    info.description = env_.load_string ? env_.load_string(device.entry.description_id) : L"";
    SwHandle handle = 0;
    // The callback holds the completion record itself, so a late one never touches freed memory.
    const HResult hr = env_.api.Create(
        info,
        [completion, name](HResult result, const std::wstring& path) {
            const std::wstring kept = path.substr(0, kMaxInstancePathChars);
            LogLine("  [swd] %s -> hr=0x%08X  instance=%s", name.c_str(),
                    static_cast<unsigned>(result), path.empty() ? "(none)" : Utf8(kept).c_str());
            std::lock_guard<std::mutex> lock(completion->mutex);
            completion->result = result;
            completion->path = kept;
            completion->done = true;
            completion->done_cv.notify_all();
        },
        handle);
    // A negative result means creation failed and no callback will follow, so the record is
    // dropped at once.
    if (hr < 0) {
        LogLine("  [swd] %s: SwDeviceCreate failed hr=0x%08X", name.c_str(),
                static_cast<unsigned>(hr));
        device.completion.reset();
        return false;
    }
    device.handle = handle;
    // Waited in slices so that a stop is seen within one of them.
    std::unique_lock<std::mutex> lock(completion->mutex);
    // With the default 10000 ms and 50 ms slices, the wait wakes at most about 200 times.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(env_.timings.callback_wait_ms);
    while (!completion->done && !env_.stop.IsSet() && std::chrono::steady_clock::now() < deadline) {
        completion->done_cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (!completion->done) {
        // A stop also leaves done false, but that case returns quietly.
        if (!env_.stop.IsSet()) {
            LogLine("  [swd] %s: timed out waiting for creation callback", name.c_str());
        }
        return false;
    }
    // Copied under the lock, which is released before WaitStarted's polling, which can take
    // seconds.
    const HResult result = completion->result;
    const std::wstring path = completion->path;
    lock.unlock();
    if (result < 0) return false;
    return WaitStarted(device, path);
}

bool SoftwareDevices::WaitStarted(Device& device, const std::wstring& path) {
    const std::string name = Name(device.entry);
    if (path.empty()) {
        LogLine("  [swd] %s: no instance path from callback", name.c_str());
        return false;
    }
    DevNodeStatus last;
    // Time comes from env_.now_ms, so a test can drive the deadline; by default polling lasts
    // 10000 ms in steps of 250 ms.
    const uint64_t deadline = env_.now_ms() + env_.timings.start_wait_ms;
    while (env_.now_ms() < deadline) {
        if (const auto node = env_.api.LocatePresent(path)) {
            last = *node;
            // Started only when the started bit is set and no problem code is reported.
            if ((node->status & kDnStarted) && node->problem == 0) {
                LogLine("  [swd] %s: started", name.c_str());
                return true;
            }
        }
        // A stop during a poll wait gives up at once, without the failure messages below.
        if (env_.stop.Wait(env_.timings.start_poll_ms)) return false;
    }
    LogLine("  [swd] %s: devnode did NOT start (status=0x%08X problem=%lu)", name.c_str(),
            last.status, static_cast<unsigned long>(last.problem));
    if (last.problem == 28) {
        LogLine("  [swd] %s: no driver matched -- is the package staged? (pnputil /enum-drivers)",
                name.c_str());
    } else if (last.problem == 31) {
        LogLine("  [swd] %s: driver rejected the device -- on a dev rig this is usually a leftover "
                "devgen node holding the same fixed symlink",
                name.c_str());
    }
    return false;
}

void SoftwareDevices::Close(Device& device) {
    // Only a device holding a handle is closed and logged. Its completion record is dropped either
    // way.
    if (device.handle) {
        env_.api.Close(*device.handle);
        device.handle.reset();
        LogLine("  [swd] %s closed", Name(device.entry).c_str());
    }
    device.completion.reset();
}

void SoftwareDevices::CloseAll() {
    for (Device& device : devices_) Close(device);
}

} // namespace quillspring::keeper
