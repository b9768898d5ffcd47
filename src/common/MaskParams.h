#pragma once
#include <vector>

// One inclusive HSV box in OpenCV's 8-bit scale: H 0..179 (an upper bound of
// 180 reaches the top of the scale), S and V 0..255.
struct HsvRange {
    int h_min, s_min, v_min;
    int h_max, s_max, v_max;
    bool operator==(const HsvRange& o) const {
        return h_min == o.h_min && s_min == o.s_min && v_min == o.v_min && h_max == o.h_max &&
               s_max == o.s_max && v_max == o.v_max;
    }
    bool operator!=(const HsvRange& o) const { return !(*this == o); }
};

// Colour segmentation: a pixel belongs to a colour when its HSV lies in any of
// the colour's ranges; the mask is then opened and closed with a square kernel.
struct MaskParams {
    // Two boxes for red, one at each end of the hue circle, with different
    // saturation floors.
    std::vector<HsvRange> red{{0, 43, 49, 25, 255, 255}, {156, 46, 49, 180, 255, 255}};
    std::vector<HsvRange> blue{{83, 200, 44, 130, 255, 255}};
    // Side of the square structuring element of the opening and the closing, pixels (odd).
    int kernel_size = 3;

    bool operator==(const MaskParams& o) const {
        return red == o.red && blue == o.blue && kernel_size == o.kernel_size;
    }
    bool operator!=(const MaskParams& o) const { return !(*this == o); }
};
