#pragma once
// A mask's rows packed into a MaskBits the way the mask pass hands them on,
// for the tracer and detector tests of the bits entry.
#include <cstdint>
#include <numeric>
#include <vector>

#include <opencv2/core.hpp>

#include "MaskBits.h"
#include "MaskRowScan.h"

// Exact extents and each row's bits in the words its extent touches, the
// rows stored in a random order: the words next to a row's are then some
// other row's, which a reader that strays outside the extent's words, or
// forgets to cut them, picks up as foreground.
inline void pack_rows(const cv::Mat& mask, cv::RNG& rng, MaskBits& rows) {
    rows.reset(mask.rows, mask.cols, true);
    std::vector<int> order(static_cast<size_t>(mask.rows));
    std::iota(order.begin(), order.end(), 0);
    cv::randShuffle(order, 1.0, &rng);
    std::vector<uint64_t> words(rows.words_per_row());
    for (const int y : order) {
        const mask_rows::RowExtent extent = mask_rows::row_extent(mask.ptr<uchar>(y), mask.cols);
        rows.extents()[static_cast<size_t>(y)] = extent;
        if (extent.empty()) continue;
        std::fill(words.begin(), words.end(), ~uint64_t{0});  // never stored
        const int lo = extent.first / 64, hi = (extent.end - 1) / 64 + 1;
        for (int k = lo; k < hi; ++k) words[static_cast<size_t>(k)] = 0;
        for (int x = extent.first; x < extent.end; ++x)
            words[static_cast<size_t>(x / 64)] |= uint64_t{mask.at<uchar>(y, x) != 0} << (x % 64);
        rows.store_row(y, lo, hi, words.data());
    }
}
