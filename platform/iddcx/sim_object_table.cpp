/*
 * Keeps every simulated framework object in one map keyed by handle, under one mutex, and records
 * misuse as violations instead of failing hard. Create links a new object under its parent and
 * allocates its zeroed context. Delete marks a whole subtree Deleting under the lock, then runs
 * each cleanup unlocked in the post-order that CollectSubtree produced, frees the context and
 * trims the deleted list.
 */
#include "platform/iddcx/sim_object_table.h"

#include <cstdio>

namespace quillspring::iddsim {

const char* ObjectKindName(ObjectKind kind) {
    switch (kind) {
    case ObjectKind::Driver:
        return "driver";
    case ObjectKind::Device:
        return "device";
    case ObjectKind::Adapter:
        return "adapter";
    case ObjectKind::Monitor:
        return "monitor";
    case ObjectKind::SwapChain:
        return "swap chain";
    case ObjectKind::Queue:
        return "queue";
    case ObjectKind::Request:
        return "request";
    case ObjectKind::Memory:
        return "memory";
    case ObjectKind::SpinLock:
        return "spin lock";
    }
    return "object";
}

ObjectId ObjectTable::Create(ObjectSpec spec) {
    std::lock_guard<std::mutex> lock(mutex_);
    const ObjectId id = next_;
    // Handles step by 0x10 from 0x10000, so the first three are 0x10000, 0x10010 and 0x10020; none
    // is ever 0, the value meaning no parent.
    next_ += 0x10;
    Object object;
    object.kind = spec.kind;
    object.parent = spec.parent;
    object.contextKey = spec.contextKey;
    if (spec.contextKey) {
        // Rounds the size up to whole max_align_t cells so the context suits any type: with
        // 16-byte cells, 20 bytes take 2 cells, and a size of 0 still gets one cell.
        const size_t cells =
            (spec.contextSize + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
        object.context = std::make_unique<std::max_align_t[]>(cells == 0 ? 1 : cells); // zeroed
    }
    object.cleanup = std::move(spec.cleanup);
    if (spec.parent != 0) {
        auto parent = objects_.find(spec.parent);
        // An unknown parent is not reported; the object is still created but sits in no child
        // list, so deleting that parent will not reach it.
        if (parent != objects_.end()) parent->second.children.push_back(id);
    }
    objects_.emplace(id, std::move(object));
    return id;
}

void ObjectTable::CollectSubtree(ObjectId id, std::vector<ObjectId>& order) {
    Object& object = objects_.at(id);
    // Marking Deleting before recursing makes Check, IsLive and a second Delete fail for the whole
    // subtree while its cleanups run.
    object.state = State::Deleting;
    // Walking children back to front puts the youngest sibling's subtree first; a child already
    // Deleting or Deleted is skipped.
    for (auto child = object.children.rbegin(); child != object.children.rend(); ++child) {
        auto it = objects_.find(*child);
        if (it != objects_.end() && it->second.state == State::Live) CollectSubtree(*child, order);
    }
    order.push_back(id);
}

bool ObjectTable::Delete(ObjectId id) {
    std::vector<ObjectId> order;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(id);
        if (it == objects_.end() || it->second.state != State::Live) {
            AddViolationLocked("WdfObjectDelete: object " + std::to_string(id) + " is not live");
            return false;
        }
        CollectSubtree(id, order);
    }
    for (ObjectId victim : order) {
        std::function<void(ObjectId)> cleanup;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The cleanup is moved out under the lock and called without it, so a callback may
            // call back into the table without deadlocking; the move also means it can run only
            // once.
            cleanup = std::move(objects_.at(victim).cleanup);
        }
        if (cleanup) cleanup(victim);
        std::lock_guard<std::mutex> lock(mutex_);
        Object& object = objects_.at(victim);
        object.state = State::Deleted;
        // The context is freed only after its own cleanup has returned.
        object.context.reset();
        object.children.clear();
        if (auto parent = objects_.find(object.parent); parent != objects_.end()) {
            std::erase(parent->second.children, victim);
        }
        deleted_.push_back(victim);
        // Only the kRemembered latest deletions stay in the map; on the 257th, the oldest entry is
        // erased and Check then calls its handle unknown rather than deleted.
        for (; deleted_.size() > kRemembered; deleted_.pop_front())
            objects_.erase(deleted_.front());
    }
    return true;
}

bool ObjectTable::Check(ObjectId id, ObjectKind kind, const char* caller) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(id);
    if (it == objects_.end()) {
        AddViolationLocked(std::string(caller) + ": unknown handle " + std::to_string(id));
        return false;
    }
    if (it->second.kind != kind) {
        AddViolationLocked(std::string(caller) + ": handle " + std::to_string(id) + " is a " +
                           ObjectKindName(it->second.kind) + ", not a " + ObjectKindName(kind));
        return false;
    }
    if (it->second.state != State::Live) {
        AddViolationLocked(std::string(caller) + ": " + ObjectKindName(kind) + " " +
                           std::to_string(id) + " was deleted");
        return false;
    }
    return true;
}

bool ObjectTable::IsLive(ObjectId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(id);
    return it != objects_.end() && it->second.state == State::Live;
}

std::optional<ObjectKind> ObjectTable::KindOf(ObjectId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(id);
    if (it == objects_.end()) return std::nullopt;
    return it->second.kind;
}

ObjectId ObjectTable::Parent(ObjectId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(id);
    return it == objects_.end() ? 0 : it->second.parent;
}

void* ObjectTable::Context(ObjectId id, ContextKey key, const char* caller) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(id);
    // A Deleting object still yields its context, so cleanups running inside Delete can read it.
    if (it == objects_.end() || it->second.state == State::Deleted) {
        AddViolationLocked(std::string(caller) + ": context of a deleted or unknown object " +
                           std::to_string(id));
        return nullptr;
    }
    // The !key test stops an object created without a context from matching a null key.
    if (it->second.contextKey != key || !key) {
        AddViolationLocked(std::string(caller) + ": " + ObjectKindName(it->second.kind) + " " +
                           std::to_string(id) + " has no context of the type asked for");
        return nullptr;
    }
    return it->second.context.get();
}

void ObjectTable::AddViolation(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    AddViolationLocked(std::move(text));
}

void ObjectTable::AddViolationLocked(std::string text) {
    std::fprintf(stderr, "[iddsim] VIOLATION: %s\n", text.c_str());
    violations_.push_back(std::move(text));
}

std::vector<std::string> ObjectTable::Violations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
}

} // namespace quillspring::iddsim
