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
        : rows_(rows),
          cols_(cols),
          words_per_row_((cols + 63) / 64),
          stored_rows_(ring ? std::min(rows, kRingRows) : rows),
          ring_mask_(ring && rows > kRingRows ? kRingRows - 1 : -1),
          words_(static_cast<size_t>(stored_rows_) * words_per_row_, 0),
          spans_(stored_rows_) {}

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

// The steps are inline: the sweep calls them for every row of every stage.
enum class MorphOp { kErode, kDilate };

// Words of output row y that can become non-zero, from the spans of the
// source rows y-1..y+1 inside the image. Erosion keeps a pixel only where
// every neighbour row is set; dilation spreads by one pixel, into the next
// word at most.
template <MorphOp kOp>
inline BitMask::Words output_words(const BitMask& src, int y) {
    const int first = std::max(y - 1, 0);
    const int last = std::min(y + 1, src.rows() - 1);
    if (kOp == MorphOp::kErode) {
        BitMask::Words w{0, src.words_per_row()};
        for (int i = first; i <= last; ++i) {
            const BitMask::Words s = src.span(i);
            if (s.empty()) return BitMask::Words{};
            w.lo = std::max(w.lo, s.lo);
            w.hi = std::min(w.hi, s.hi);
        }
        return w.empty() ? BitMask::Words{} : w;
    }
    BitMask::Words w{src.words_per_row(), 0};
    for (int i = first; i <= last; ++i) {
        const BitMask::Words s = src.span(i);
        if (s.empty()) continue;
        w.lo = std::min(w.lo, s.lo);
        w.hi = std::max(w.hi, s.hi);
    }
    if (w.empty()) return BitMask::Words{};
    return BitMask::Words{std::max(w.lo - 1, 0), std::min(w.hi + 1, src.words_per_row())};
}

// Output row y of a 3x3 rectangular erosion or dilation from `src` into
// `dst`, replacing what the row held. Pixels outside the image are neutral,
// as with OpenCV's default morphology border, so they never change a result:
// the vertical step leaves out missing neighbour rows and the horizontal step
// shifts in neutral bits. `column[1 + i]` receives the vertical step's word
// i; column[0] and column[words_per_row() + 1] hold the neutral word.
template <MorphOp kOp>
inline void morph_row(const BitMask& src, BitMask& dst, std::vector<uint64_t>& column, int y) {
    const bool erode = kOp == MorphOp::kErode;
    const uint64_t neutral = erode ? ~uint64_t{0} : 0;
    const int words = src.words_per_row();
    const uint64_t last_mask = src.last_word_mask();
    const BitMask::Words out_words = output_words<kOp>(src, y);
    dst.clear_row(y);
    if (out_words.empty()) return;
    // Vertical step over the output words and the word each side that the
    // horizontal step reads.
    const int lo = std::max(out_words.lo - 1, 0);
    const int hi = std::min(out_words.hi + 1, words);
    const uint64_t* mid = src.row(y);
    const uint64_t* above = y > 0 ? src.row(y - 1) : mid;
    const uint64_t* below = y + 1 < src.rows() ? src.row(y + 1) : mid;
    for (int i = lo; i < hi; ++i) {
        column[1 + i] = erode ? (above[i] & mid[i] & below[i]) : (above[i] | mid[i] | below[i]);
    }
    if (hi == words) {
        // Bits past the last column stand for pixels outside the image.
        column[words] = (column[words] & last_mask) | (neutral & ~last_mask);
    }
    uint64_t* out = dst.row(y);
    for (int i = out_words.lo; i < out_words.hi; ++i) {
        const uint64_t v = column[1 + i];
        const uint64_t left = (v << 1) | (column[i] >> 63);       // bit x holds column x - 1
        const uint64_t right = (v >> 1) | (column[2 + i] << 63);  // bit x holds column x + 1
        out[i] = erode ? (v & left & right) : (v | left | right);
    }
    if (out_words.hi == words) out[words - 1] &= last_mask;
    dst.set_span(y, out_words);
}

// True when output row y of the step stays empty and already is, so the
// call can be left out: erosion needs row y itself non-empty, dilation any
// of its rows y-1..y+1.
template <MorphOp kOp>
inline bool stays_empty(const BitMask& src, const BitMask& dst, int y) {
    if (dst.nonzero(y)) return false;
    if (src.nonzero(y)) return false;
    if (kOp == MorphOp::kErode) return true;
    return !(y > 0 && src.nonzero(y - 1)) && !(y + 1 < src.rows() && src.nonzero(y + 1));
}

// One step of the sweep: output row y of `dst` from `src`.
template <MorphOp kOp>
inline void morph_step(const BitMask& src, BitMask& dst, std::vector<uint64_t>& column, int y) {
    if (!stays_empty<kOp>(src, dst, y)) morph_row<kOp>(src, dst, column, y);
}

// One step of a sweep: output row y of `dst` from rows y-1..y+1 of `src`,
// left out when it stays empty. `column` holds words_per_row() + 2 words;
// erosion needs it filled with ones, dilation with zeros.
inline void erode_step(const BitMask& src, BitMask& dst, std::vector<uint64_t>& column, int y) {
    morph_step<MorphOp::kErode>(src, dst, column, y);
}
inline void dilate_step(const BitMask& src, BitMask& dst, std::vector<uint64_t>& column, int y) {
    morph_step<MorphOp::kDilate>(src, dst, column, y);
}

}  // namespace fast_mask
