/*
 * Converts BGR pixels to 8-bit HSV in integer arithmetic and precomputes, for every 24-bit colour,
 * whether its HSV falls in a set of ranges. The reciprocal tables are built at compile time and
 * feed one conversion, shared by the per-pixel functions and the table constructor, so both give
 * the same decision. After construction, lookups only read bits.
 */
#include "ColourTable.h"

#include <algorithm>
#include <array>

namespace fast_mask {
namespace {

// Fixed-point reciprocals of OpenCV's 8-bit HSV conversion: values are scaled
// by 2^12 and rounded to nearest (no quotient here falls on a tie), index 0
// maps to 0.
constexpr int kHsvShift = 12;
constexpr int kHsvRound = 1 << (kHsvShift - 1);

constexpr int rounded_quotient(int numerator, int denominator) {
    const int quotient = numerator / denominator;
    const int twice_remainder = 2 * (numerator % denominator);
    const bool up =
        twice_remainder > denominator || (twice_remainder == denominator && quotient % 2 == 1);
    return quotient + (up ? 1 : 0);
}

struct DivTables {
    std::array<int, 256> saturation{};  // 255 * 2^12 / v
    std::array<int, 256> hue{};         // 180 * 2^12 / (6 * diff)
};

constexpr DivTables make_div_tables() {
    DivTables tables;
    // Starts at 1 to avoid dividing by zero; entry 0 stays 0, so black gets saturation 0 and greys
    // get hue 0.
    for (int i = 1; i < 256; ++i) {
        tables.saturation[i] = rounded_quotient(255 << kHsvShift, i);
        tables.hue[i] = rounded_quotient(180 << kHsvShift, 6 * i);
    }
    return tables;
}

constexpr DivTables kDivTables = make_div_tables();

inline cv::Vec3b hsv_of(int b, int g, int r) {
    const DivTables& tables = kDivTables;
    const int v = std::max({b, g, r});
    const int diff = v - std::min({b, g, r});
    const int s = (diff * tables.saturation[v] + kHsvRound) >> kHsvShift;
    // Hue sector by the largest channel, red first, then green, then blue.
    const int h_green_or_blue = v == g ? b - r + 2 * diff : r - g + 4 * diff;
    int h = v == r ? g - b : h_green_or_blue;
    h = (h * tables.hue[diff] + kHsvRound) >> kHsvShift;
    // Only the red sector goes negative, when blue exceeds green. Magenta (255, 0, 255) gives -255
    // * 482, which rounds to -30 and wraps to 150.
    h += h < 0 ? 180 : 0;
    return cv::Vec3b(static_cast<uchar>(h), static_cast<uchar>(s), static_cast<uchar>(v));
}

inline bool hsv_in_ranges(const cv::Vec3b& hsv, const std::vector<HsvRange>& ranges) {
    for (const HsvRange& range : ranges) {
        if (hsv[0] >= range.h_min && hsv[0] <= range.h_max && hsv[1] >= range.s_min &&
            hsv[1] <= range.s_max && hsv[2] >= range.v_min && hsv[2] <= range.v_max)
            return true;
    }
    return false;
}

}  // namespace

cv::Vec3b bgr_to_hsv(uchar b, uchar g, uchar r) { return hsv_of(b, g, r); }

bool in_ranges(uchar b, uchar g, uchar r, const std::vector<HsvRange>& ranges) {
    return hsv_in_ranges(hsv_of(b, g, r), ranges);
}

// Eight blue values per table byte, so each byte is written once.
ColourTable::ColourTable(const std::vector<HsvRange>& ranges) : bits_(size_t{1} << 21, 0) {
    // With no ranges the zeroed table already rejects every colour, so the 2^24 conversions are
    // skipped.
    if (ranges.empty()) return;
    for (int r = 0; r < 256; ++r) {
        for (int g = 0; g < 256; ++g) {
            // Blue fills the low eight key bits, so each (r, g) pair owns 32 consecutive bytes
            // starting on a byte boundary.
            uint8_t* row = bits_.data() + (index(0, g, r) >> 3);
            for (int b = 0; b < 256; b += 8) {
                unsigned byte = 0;
                for (int bit = 0; bit < 8; ++bit)
                    byte |= unsigned{hsv_in_ranges(hsv_of(b + bit, g, r), ranges)} << bit;
                row[b >> 3] = static_cast<uint8_t>(byte);
            }
        }
    }
}

uint32_t ColourTable::block(uint32_t b0, uint32_t g, uint32_t r) const {
    const uint8_t* p = bits_.data() + (index(b0, g, r) >> 3);
    // Assembling by shifts keeps bit k for blue b0 + k on either byte order: k = 9 is bit 1 of
    // p[1].
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace fast_mask
