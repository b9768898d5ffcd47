#pragma once
#include <cstdint>

// How a shape's pixels [low, high) on one axis of a frame's [0, size) meet
// the frame's borders, for stamps drawn against the same borders: near the
// low border, the high one, or neither, where "near" is within `margin` of
// it, and the anchor's distance from that border. What OpenCV clips away
// depends only on that distance, so it keys the stamp. Distances lie within
// kReach of the border (the shape's reach); kBits is the key's width.
template <int64_t kReach>
struct BorderAxis {
    enum Border : uint64_t { kNone = 0, kLow = 1, kHigh = 2 };
    static constexpr int kDistanceBits = __builtin_ctzll(2 * kReach);
    static constexpr int kBits = kDistanceBits + 2;
    static_assert((kReach & (kReach - 1)) == 0, "the reach is a power of two");

    Border border = kNone;
    int64_t distance = 0;  // from the near border to the anchor
    bool both = false;     // near both borders

    BorderAxis() = default;
    BorderAxis(int64_t anchor, int64_t low, int64_t high, int64_t size, int margin) {
        const bool near_low = low < margin;
        const bool near_high = high > size - margin;
        both = near_low && near_high;
        if (near_low) {
            border = kLow;
            distance = anchor;
        } else if (near_high) {
            border = kHigh;
            distance = size - anchor;
        }
    }

    bool encodable() const { return !both && distance > -kReach && distance < kReach; }
    uint64_t bits() const {
        return border << kDistanceBits | static_cast<uint64_t>(distance + kReach);
    }
};
