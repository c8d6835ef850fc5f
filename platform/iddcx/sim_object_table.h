// The simulated frameworks' objects: drivers, devices, adapters, monitors and swap chains, and the
// HID simulation's queues, requests, memory and spin locks, each with its parent, its typed context
// and its cleanup callback.
//
// As the real framework does, deleting an object deletes everything below it, runs each cleanup
// callback exactly once, children before their parent (the youngest child first), and keeps a
// context readable until its own cleanup has run. What a driver must not do (touch a deleted
// object, ask for a context type the object was not created with, delete an object twice) is
// recorded as a violation for the test to fail on, and the call fails instead of crashing. A
// deleted object is remembered, so that a late call names it as deleted, until kRemembered younger
// ones have been deleted; after that it is an unknown handle, still a violation. A runner that
// serves devices for hours thus holds a bounded table.
//
// Thread-safe; cleanup callbacks run on the deleting thread without the table's lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillspring::iddsim {

enum class ObjectKind : uint8_t {
    Driver,
    Device,
    Adapter,
    Monitor,
    SwapChain,
    Queue,
    Request,
    Memory,
    SpinLock
};
const char* ObjectKindName(ObjectKind kind);

// Never 0; handed to drivers as their opaque handles.
using ObjectId = uint64_t;
// Identifies a context type (the address of the driver's type record).
using ContextKey = const void*;

struct ObjectSpec {
    ObjectKind kind = ObjectKind::Driver;
    ObjectId parent = 0;
    ContextKey contextKey = nullptr;
    size_t contextSize = 0;
    std::function<void(ObjectId)> cleanup;
};

class ObjectTable {
public:
    static constexpr size_t kRemembered = 256;

    ObjectId Create(ObjectSpec spec);
    // Deletes the object and everything below it. False (and a violation) when it is not live.
    bool Delete(ObjectId id);

    // True when id is a live object of this kind; otherwise records "<caller>: ..." and is false.
    bool Check(ObjectId id, ObjectKind kind, const char* caller);
    bool IsLive(ObjectId id) const;
    std::optional<ObjectKind> KindOf(ObjectId id) const;
    ObjectId Parent(ObjectId id) const;

    // The object's zero-initialised context of this type, readable until its cleanup has run;
    // null (and a violation) otherwise.
    void* Context(ObjectId id, ContextKey key, const char* caller);

    void AddViolation(std::string text);
    std::vector<std::string> Violations() const;

private:
    enum class State : uint8_t { Live, Deleting, Deleted };
    struct Object {
        ObjectKind kind = ObjectKind::Driver;
        ObjectId parent = 0;
        State state = State::Live;
        ContextKey contextKey = nullptr;
        std::unique_ptr<std::max_align_t[]> context;
        std::function<void(ObjectId)> cleanup;
        std::vector<ObjectId> children;
    };

    // Post-order: every live descendant before its parent, youngest sibling first.
    void CollectSubtree(ObjectId id, std::vector<ObjectId>& order);
    void AddViolationLocked(std::string text);

    mutable std::mutex mutex_;
    std::map<ObjectId, Object> objects_;
    std::deque<ObjectId> deleted_; // oldest first, at most kRemembered
    ObjectId next_ = 0x10000;
    std::vector<std::string> violations_;
};

} // namespace quillspring::iddsim
