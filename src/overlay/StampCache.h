#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "PixelStamp.h"

// The stamps a stamper has rendered, by key, at most `capacity` of them. A
// stamp is rendered on its first use and kept; the cache is only ever emptied
// whole, by make_room() or clear(), so references it hands out stay valid until then.
// Not thread-safe: the stamper's own lock covers it.
//
// An open-addressing table with linear probing over a power-of-two slot
// array: a lookup is a multiply, a shift and usually one slot, where a
// node-based map divides by its bucket count and chases a node. The stamps
// live in a deque, which never moves them when it grows.
class StampCache {
public:
    explicit StampCache(size_t capacity) : capacity_(capacity) { reset_slots(slots_for(capacity)); }

    // Empties the cache when `count` more stamps would not fit.
    void make_room(size_t count) {
        if (stamps_.size() + count > capacity_) clear();
    }

    // The cached stamp for `key`, or null.
    const PixelStamp* find(uint64_t key) const { return slots_[probe(key)].stamp; }

    // The stamp for `key`, rendered by `render()` when it is not cached yet.
    // Call make_room() first, for as many new stamps as the draw may need.
    template <typename Render>
    const PixelStamp& get(uint64_t key, Render render) {
        size_t at = probe(key);
        if (slots_[at].stamp != nullptr) return *slots_[at].stamp;
        stamps_.push_back(render());
        if (2 * stamps_.size() > slots_.size()) {
            // More stamps than the capacity (a caller that did not make room):
            // keep the table at most half full so every probe ends.
            rehash(2 * slots_.size());
            at = home_of(key);
            while (slots_[at].stamp != nullptr) at = (at + 1) & mask_;
        }
        slots_[at] = {key, &stamps_.back()};
        return stamps_.back();
    }

    void clear() {
        stamps_.clear();
        reset_slots(slots_.size());
    }

    size_t size() const { return stamps_.size(); }
    size_t capacity() const { return capacity_; }

private:
    struct Slot {
        uint64_t key = 0;
        const PixelStamp* stamp = nullptr;  // null: the slot is free
    };

    // At least twice the capacity, so the table stays at most half full.
    static size_t slots_for(size_t capacity) {
        size_t slots = 16;
        while (slots < 2 * capacity) slots *= 2;
        return slots;
    }

    // Fibonacci hashing: the key's bits mixed into the top bits, which index the table.
    size_t home_of(uint64_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    // The slot holding `key`, or the free slot where it would go.
    size_t probe(uint64_t key) const {
        size_t at = home_of(key);
        while (slots_[at].stamp != nullptr && slots_[at].key != key) at = (at + 1) & mask_;
        return at;
    }

    void reset_slots(size_t count) {
        slots_.assign(count, Slot{});
        mask_ = count - 1;
        shift_ = 64;
        for (size_t bits = count; bits > 1; bits >>= 1) --shift_;
    }

    void rehash(size_t count) {
        std::vector<Slot> old;
        old.swap(slots_);
        reset_slots(count);
        for (const Slot& slot : old) {
            if (slot.stamp == nullptr) continue;
            size_t at = home_of(slot.key);
            while (slots_[at].stamp != nullptr) at = (at + 1) & mask_;
            slots_[at] = slot;
        }
    }

    const size_t capacity_;
    std::deque<PixelStamp> stamps_;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    int shift_ = 64;
};
