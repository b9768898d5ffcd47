#pragma once
// Frames thresholded row by row through fast_mask::threshold_row with the
// rows' scan forced or left to the rows before, so tests can hold the dense
// and the sparse scan, and every switch between them, to the same bits.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "RowThreshold.h"

// How the rows of a frame pick their scan.
enum class RowScans {
    kNoHint,       // no hint: every row sparse
    kSparse,       // a hint forced to sparse before every row
    kDense,        // ... forced to dense
    kAlternating,  // dense and sparse in turn
    kRandom,       // each row's scan drawn from a seeded generator
    kAdaptive,     // one hint carried down the frame, as the mask pass does
};

inline const char* row_scans_name(RowScans scans) {
    switch (scans) {
        case RowScans::kNoHint:
            return "no hint";
        case RowScans::kSparse:
            return "sparse";
        case RowScans::kDense:
            return "dense";
        case RowScans::kAlternating:
            return "alternating";
        case RowScans::kRandom:
            return "random";
        case RowScans::kAdaptive:
            return "adaptive";
    }
    return "?";
}

// The bits of every row of `frame`, words_per_row = (cols + 63) / 64 words a row.
inline std::vector<uint64_t> scan_rows(const cv::Mat& frame, const fast_mask::ColourRule& rule,
                                       RowScans scans, bool for_opening) {
    const int words = (frame.cols + 63) / 64;
    std::vector<uint64_t> bits(static_cast<size_t>(words) * static_cast<size_t>(frame.rows), 0);
    const bool use_avx2 = fast_mask::prefer_avx2();
    std::mt19937 random(0x5ca2);
    fast_mask::ScanHint hint;
    for (int y = 0; y < frame.rows; ++y) {
        switch (scans) {
            case RowScans::kSparse:
                hint.dense = false;
                break;
            case RowScans::kDense:
                hint.dense = true;
                break;
            case RowScans::kAlternating:
                hint.dense = y % 2 == 0;
                break;
            case RowScans::kRandom:
                hint.dense = (random() & 1u) != 0;
                break;
            case RowScans::kNoHint:
            case RowScans::kAdaptive:
                break;
        }
        fast_mask::threshold_row(frame.ptr<uchar>(y), bits.data() + static_cast<size_t>(words) * y,
                                 frame.cols, rule, use_avx2, for_opening,
                                 scans == RowScans::kNoHint ? nullptr : &hint);
    }
    return bits;
}

// The table's own decisions for every pixel of `frame`, in scan_rows' layout.
inline std::vector<uint64_t> table_rows(const cv::Mat& frame, const fast_mask::ColourTable& table) {
    const int words = (frame.cols + 63) / 64;
    std::vector<uint64_t> bits(static_cast<size_t>(words) * static_cast<size_t>(frame.rows), 0);
    for (int y = 0; y < frame.rows; ++y) {
        const uchar* p = frame.ptr<uchar>(y);
        uint64_t* row = bits.data() + static_cast<size_t>(words) * y;
        for (int x = 0; x < frame.cols; ++x) {
            row[x / 64] |= uint64_t{table.contains(p[3 * x], p[3 * x + 1], p[3 * x + 2])}
                           << (x % 64);
        }
    }
    return bits;
}

// The first pixel whose bit differs, as (x, y); (-1, -1) when none does.
inline cv::Point first_difference(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b,
                                  int cols) {
    const size_t words = static_cast<size_t>((cols + 63) / 64);
    for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
        if (a[k] == b[k]) continue;
        const int bit = __builtin_ctzll(a[k] ^ b[k]);
        return {static_cast<int>(k % words) * 64 + bit, static_cast<int>(k / words)};
    }
    if (a.size() != b.size()) return {0, static_cast<int>(std::min(a.size(), b.size()) / words)};
    return {-1, -1};
}
