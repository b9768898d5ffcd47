#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "PixelStamp.h"

// The stamps a stamper has rendered, by key, at most `capacity` of them. A
// stamp is rendered on its first use and kept; the cache is only ever emptied
// whole, by make_room() or clear(), so references it hands out stay valid until then.
// Not thread-safe: the stamper's own lock covers it.
class StampCache {
public:
    explicit StampCache(size_t capacity) : capacity_(capacity) {}

    // Empties the cache when `count` more stamps would not fit.
    void make_room(size_t count) {
        if (stamps_.size() + count > capacity_) stamps_.clear();
    }

    // The stamp for `key`, rendered by `render()` when it is not cached yet.
    // Call make_room() first, for as many new stamps as the draw may need.
    template <typename Render>
    const PixelStamp& get(uint64_t key, Render render) {
        auto found = stamps_.find(key);
        if (found == stamps_.end()) found = stamps_.emplace(key, render()).first;
        return found->second;
    }

    void clear() { stamps_.clear(); }

    size_t size() const { return stamps_.size(); }
    size_t capacity() const { return capacity_; }

private:
    const size_t capacity_;
    std::unordered_map<uint64_t, PixelStamp> stamps_;
};
