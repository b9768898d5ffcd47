#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

// Binary images with one bit per pixel and their 3x3 rectangular erosion and
// dilation, with OpenCV's border semantics (pixels outside the image never
// change a result).
namespace fast_mask {

// A binary mask with one bit per pixel, rows padded to whole 64-bit words.
// Bits past the last column are kept clear. Each row keeps the range of
// words that may be non-zero (every word outside it is zero), so the
// morphology can skip the mostly empty rest of a frame.
class BitMask {
public:
    struct Words {
        int lo = 0;
        int hi = 0;
        bool empty() const { return lo >= hi; }
    };

    // With `ring` set only the last kRingRows rows written are stored: row y
    // reuses the storage of row y - kRingRows, which must no longer be needed.
    static constexpr int kRingRows = 4;

    BitMask(int rows, int cols, bool ring = false)
        : rows_(rows), cols_(cols), words_per_row_((cols + 63) / 64),
          stored_rows_(ring ? std::min(rows, kRingRows) : rows),
          ring_mask_(ring && rows > kRingRows ? kRingRows - 1 : -1),
          words_(static_cast<size_t>(stored_rows_) * words_per_row_, 0), spans_(stored_rows_) {}

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    int words_per_row() const { return words_per_row_; }
    uint64_t* row(int y) { return words_.data() + static_cast<size_t>(slot(y)) * words_per_row_; }
    const uint64_t* row(int y) const {
        return words_.data() + static_cast<size_t>(slot(y)) * words_per_row_;
    }
    bool nonzero(int y) const { return !spans_[slot(y)].empty(); }
    Words span(int y) const { return spans_[slot(y)]; }
    // Records row y's non-zero words as `candidate` trimmed of zero words at
    // either end; every word of the row outside `candidate` must be zero.
    void set_span(int y, Words candidate) {
        const uint64_t* words = row(y);
        while (candidate.lo < candidate.hi && words[candidate.lo] == 0) ++candidate.lo;
        while (candidate.hi > candidate.lo && words[candidate.hi - 1] == 0) --candidate.hi;
        spans_[slot(y)] = candidate.empty() ? Words{} : candidate;
    }
    // Zeroes what row y's storage held (in a ring, possibly an older row's)
    // and marks row y empty.
    void clear_row(int y) {
        Words& old = spans_[slot(y)];
        if (old.empty()) return;
        std::fill(row(y) + old.lo, row(y) + old.hi, uint64_t{0});
        old = Words{};
    }
    // The valid bits of a row's last word.
    uint64_t last_word_mask() const {
        const int used = cols_ - 64 * (words_per_row_ - 1);
        return used == 64 ? ~uint64_t{0} : (uint64_t{1} << used) - 1;
    }

private:
    int rows_;
    int cols_;
    int words_per_row_;
    int stored_rows_;
    int ring_mask_;  // -1: every row stored
    std::vector<uint64_t> words_;
    std::vector<Words> spans_;

    int slot(int y) const { return ring_mask_ < 0 ? y : (y & ring_mask_); }
};

// One step of a sweep: output row y of `dst` from rows y-1..y+1 of `src`,
// left out when it stays empty. `column` holds words_per_row() + 2 words;
// erosion needs it filled with ones, dilation with zeros.
void erode_step(const BitMask& src, BitMask& dst, std::vector<uint64_t>& column, int y);
void dilate_step(const BitMask& src, BitMask& dst, std::vector<uint64_t>& column, int y);

}  // namespace fast_mask
