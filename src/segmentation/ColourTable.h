#pragma once
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "MaskParams.h"

namespace fast_mask {

// OpenCV's 8-bit BGR to HSV conversion of one pixel (H 0..179, S and V 0..255).
cv::Vec3b bgr_to_hsv(uchar b, uchar g, uchar r);

// True when the pixel's HSV lies in one of `ranges` (both bounds inclusive).
bool in_ranges(uchar b, uchar g, uchar r, const std::vector<HsvRange>& ranges);

// The exact decision for every 24-bit colour, one bit each (2 MB), from the
// conversion above. A lookup is far cheaper than the conversion on the pixels
// the prefilter lets through.
class ColourTable {
public:
    explicit ColourTable(const std::vector<HsvRange>& ranges);

    bool contains(uint32_t b, uint32_t g, uint32_t r) const {
        const uint32_t key = index(b, g, r);
        return (bits_[key >> 3] >> (key & 7)) & 1u;
    }
    // The decisions of the 32 colours (b0 + k, g, r), k = 0..31, as bit k;
    // b0 a multiple of 32.
    uint32_t block(uint32_t b0, uint32_t g, uint32_t r) const;

    static uint32_t index(uint32_t b, uint32_t g, uint32_t r) { return (r << 16) | (g << 8) | b; }

private:
    // Bit (key & 7) of byte (key >> 3) holds the decision for the colour
    // key = R << 16 | G << 8 | B, i.e. a pixel's three bytes read little-endian.
    std::vector<uint8_t> bits_;
};

}  // namespace fast_mask
