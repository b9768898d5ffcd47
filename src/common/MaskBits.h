#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "MaskRowScan.h"

// What the mask pass knows of a mask's rows besides its bytes, handed on to
// detection so that it need not read the bytes again: each row's extent of
// non-zero columns and, from the fused pass, the row's pixels as bits.
//
// Bit x % 64 of a row's word x / 64 stands for column x (set where the mask
// byte is non-zero). Only the words a row's extent touches are stored, from
// the word holding its first column to the word holding its last, packed
// one row after another: a mask with little foreground touches few cache
// lines. A reader may take one word more on either side of a row's stored
// words (a neighbouring row's word, or a spare one at either end of the
// store), which it must then cut to the extent.
class MaskBits {
public:
    // Sizes the rows for a `rows` x `cols` mask: every extent empty, no row
    // stored, and bits known or not. The store keeps its storage from mask
    // to mask.
    void reset(int rows, int cols, bool with_bits) {
        rows_ = rows;
        cols_ = cols;
        words_per_row_ = static_cast<size_t>(cols + 63) / 64;
        extents_.assign(static_cast<size_t>(rows), {});
        has_bits_ = with_bits;
        used_ = 1;  // the spare word in front
        if (!with_bits) return;
        words_.resize(static_cast<size_t>(rows) * words_per_row_ + 2);
        first_word_.resize(static_cast<size_t>(rows));
    }

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    size_t words_per_row() const { return words_per_row_; }
    // False when only the extents are known (the mask did not come from bits).
    bool has_bits() const { return has_bits_; }

    std::vector<mask_rows::RowExtent>& extents() { return extents_; }
    const std::vector<mask_rows::RowExtent>& extents() const { return extents_; }

    // Stores row y's words [lo, hi) from words[lo, hi): the words its extent
    // touches. Each row at most once per mask, in any order.
    void store_row(int y, int lo, int hi, const uint64_t* words) {
        first_word_[static_cast<size_t>(y)] = used_ - static_cast<ptrdiff_t>(lo);
        std::copy(words + lo, words + hi, words_.data() + used_);
        used_ += hi - lo;
    }

    // Row y's words from word k on, k from one before its first stored word.
    const uint64_t* row_words(int y, int k) const {
        return words_.data() + (first_word_[static_cast<size_t>(y)] + k);
    }

    // Pixel (x, y) as the bits give it: zero outside the row's extent. Needs has_bits().
    bool at(int y, int x) const {
        const mask_rows::RowExtent extent = extents_[static_cast<size_t>(y)];
        if (x < extent.first || x >= extent.end) return false;
        return (*row_words(y, x / 64) >> (x % 64)) & 1u;
    }

private:
    int rows_ = 0;
    int cols_ = 0;
    size_t words_per_row_ = 0;
    bool has_bits_ = false;
    std::vector<mask_rows::RowExtent> extents_;
    std::vector<uint64_t> words_;
    // Per stored row, the index its word 0 would have in words_.
    std::vector<ptrdiff_t> first_word_;
    ptrdiff_t used_ = 1;
};
