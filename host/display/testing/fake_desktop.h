// An in-memory desktop behind the display-system seam, for tests: physical panels and the
// driver's virtual displays with their mode lists, current modes and positions, mirroring by a
// shared source or a clone group, the virtual-mode-aware query on or refused, container ids
// readable or not, scripted failures, and a journal of every change asked of it. Thread-safe:
// a guard's worker calls it while the test thread scripts it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/display/display_system.h"

namespace quillspring::testing {

struct FakeDisplay {
    std::string name;             // "\\.\DISPLAY2"
    std::string adapter_string;   // "QuillSpring Screen", "Contoso Graphics"
    std::optional<uint32_t> slot; // a virtual display's slot; nothing for a physical panel
    std::vector<DisplayMode> modes;
    DisplayMode current;
    bool attached = true;
    bool live = true; // has a monitor rectangle
    std::optional<TargetPreferredMode> preferred;
    std::optional<uint32_t> clone_group; // forced clone group (virtual-mode-aware query)
};

// The virtual displays' modes as the driver lists them: landscape and portrait sizes at 60 Hz,
// a few at 120 Hz too.
std::vector<DisplayMode> VirtualDisplayModes();

class FakeDesktop {
public:
    void Add(FakeDisplay display);
    void Remove(const std::string& name);
    void SetAttached(const std::string& name, bool attached);
    void SetLive(const std::string& name, bool live);
    void SetCurrent(const std::string& name, const DisplayMode& mode);
    // The second display shows the first one's source (a mirror).
    void ShareSource(const std::string& first, const std::string& second);
    void SetVirtualModeAware(bool supported); // refused: the query answers 87, as Wine does
    void SetContainerIdsReadable(bool readable);
    // The next `times` mode changes on the display fail with rc.
    void FailChanges(const std::string& name, long rc, int times);
    // SetDisplayConfig's answer and what it does to the desktop.
    void SetExtendResult(long rc, std::function<void(FakeDesktop&)> effect = nullptr);
    void SetSpawnResult(unsigned long error);

    std::optional<DisplayMode> Current(const std::string& name) const;
    // "full \\.\DISPLAY2 2560x1440@60 orient=0 -> 0", "refresh \\.\DISPLAY2 120 -> 0",
    // "position \\.\DISPLAY2 (0,0) -> 0", "extend -> 0", "spawn -> 2"
    std::vector<std::string> Journal() const;
    // Only the lines that changed or tried to change a mode or position.
    std::vector<std::string> Changes() const;

    DisplaySystem System();

private:
    struct Entry {
        FakeDisplay display;
        uint32_t source_id = 0;
        uint32_t own_source_id = 0; // the source named after this display, shared or not
        uint32_t target_id = 0;
    };

    Entry* FindLocked(const std::string& name);
    const Entry* FindLocked(const std::string& name) const;
    std::optional<Guid> ContainerIdOf(const Entry& entry) const;
    std::string InterfacePathOf(const Entry& entry) const;
    std::vector<DisplayAdapter> Adapters() const;
    long ChangeMode(const std::string& name, ModeChangeKind kind, const DisplayMode& mode);
    DisplayConfig Query(bool virtualModeAware) const;
    std::optional<ContainerIdProperty> ReadContainerId(const std::string& path) const;
    long Extend();

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    uint32_t nextId_ = 1;
    bool vmaSupported_ = true;
    bool containerIdsReadable_ = true;
    std::map<std::string, std::vector<long>> failures_;
    long extendRc_ = 0;
    std::function<void(FakeDesktop&)> extendEffect_;
    unsigned long spawnError_ = 0;
    std::vector<std::string> journal_;
};

} // namespace quillspring::testing
