// A Wintab ring system over heap memory for tests: the open answers with the memory, whether it
// "existed", or a scripted failure, and the clock is moved by hand.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/wintab/wintab_ring.h"

namespace quillspring::testing {

// A ring's memory on the heap, 8-aligned like a mapped view.
struct RingMemory {
    std::vector<uint64_t> words = std::vector<uint64_t>((wintab_ring::kRingBytes + 7) / 8);
    std::span<uint8_t> View() {
        return {reinterpret_cast<uint8_t*>(words.data()), wintab_ring::kRingBytes};
    }
};

class HeapMapping : public IWintabRingMapping {
public:
    explicit HeapMapping(RingMemory& memory) : memory_(memory) {}
    std::span<uint8_t> View() override { return memory_.View(); }

private:
    RingMemory& memory_;
};

struct HeapRingSystem {
    RingMemory memory;
    bool existed = false;
    std::string failure; // non-empty: the open fails with it
    uint32_t now = 100000;
    int opens = 0;

    WintabRingSystem Make() {
        WintabRingSystem s;
        s.open = [this] {
            ++opens;
            WintabRingOpening o;
            if (!failure.empty()) {
                o.failure = failure;
                return o;
            }
            o.mapping = std::make_unique<HeapMapping>(memory);
            o.existed = existed;
            o.name = "Local\\QuillSpringWintabRing";
            o.dacl = "labelled";
            return o;
        };
        s.tick_ms = [this] { return now; };
        return s;
    }
};

} // namespace quillspring::testing
