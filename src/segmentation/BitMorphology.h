#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "RowThreshold.h"  // ARMOR_HAVE_AVX2_PATH

// Binary images with one bit per pixel and their 3x3 rectangular erosion and
// dilation, with OpenCV's border semantics (pixels outside the image never
// change a result).
namespace fast_mask {

// A binary mask with one bit per pixel, rows padded to whole blocks of four
// 64-bit words (kBlockWords) that start 32 bytes apart in memory. Bits past
// the last column, padding words included, are kept clear. Each row keeps
// the range of words that may be non-zero (every word outside it is zero), so
// the morphology can skip the mostly empty rest of a frame.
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
    static constexpr int kBlockWords = 4;

    BitMask(int rows, int cols, bool ring = false)
        : rows_(rows),
          cols_(cols),
          words_per_row_((cols + 63) / 64),
          blocks_per_row_((words_per_row_ + kBlockWords - 1) / kBlockWords),
          stored_rows_(ring ? std::min(rows, kRingRows) : rows),
          ring_mask_(ring && rows > kRingRows ? kRingRows - 1 : -1),
          words_(static_cast<size_t>(stored_rows_) * stride() + kBlockWords - 1, 0),
          spans_(stored_rows_) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(words_.data());
        constexpr uintptr_t kBlockBytes = kBlockWords * sizeof(uint64_t);
        base_ =
            words_.data() + (kBlockBytes - address % kBlockBytes) % kBlockBytes / sizeof(uint64_t);
        for (int j = 0; j < kBlockWords; ++j) {
            const int word = kBlockWords * (blocks_per_row_ - 1) + j;
            last_block_valid_[j] = word < words_per_row_ - 1    ? ~uint64_t{0}
                                   : word == words_per_row_ - 1 ? last_word_mask()
                                                                : 0;
        }
    }
    BitMask(const BitMask&) = delete;
    BitMask& operator=(const BitMask&) = delete;
    BitMask(BitMask&&) = default;

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    int words_per_row() const { return words_per_row_; }
    int blocks_per_row() const { return blocks_per_row_; }
    uint64_t* row(int y) { return base_ + static_cast<size_t>(slot(y)) * stride(); }
    const uint64_t* row(int y) const { return base_ + static_cast<size_t>(slot(y)) * stride(); }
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
    // Records row y as all-zero or as possibly non-zero in any word, for
    // steps that write whole rows and only need to know which rows are empty.
    void set_whole_span(int y, bool nonzero) {
        spans_[slot(y)] = nonzero ? Words{0, words_per_row_} : Words{};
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
    // The valid bits of each word of a row's last block.
    const uint64_t* last_block_valid() const { return last_block_valid_; }

private:
    int rows_;
    int cols_;
    int words_per_row_;
    int blocks_per_row_;
    int stored_rows_;
    int ring_mask_;  // all bits set (-1) when every row is stored, so slot(y) is y
    std::vector<uint64_t> words_;
    uint64_t* base_ = nullptr;  // the first block-aligned word of words_
    std::vector<Words> spans_;
    alignas(32) uint64_t last_block_valid_[kBlockWords] = {};

    size_t stride() const { return static_cast<size_t>(blocks_per_row_) * kBlockWords; }
    int slot(int y) const { return y & ring_mask_; }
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

// The 3x3 step of output words [from, to) of one row, a word at a time: the
// vertical step's words roll through three registers (the word and its two
// neighbours), so each source word is read once. `vertical_at` gives the
// vertical step of any word index, neutral outside the row.
template <MorphOp kOp, typename VerticalAt>
inline void morph_words(VerticalAt vertical_at, uint64_t* out, int from, int to) {
    if (from >= to) return;
    uint64_t previous = vertical_at(from - 1);
    uint64_t current = vertical_at(from);
    for (int i = from; i < to; ++i) {
        const uint64_t next = vertical_at(i + 1);
        const uint64_t left = (current << 1) | (previous >> 63);  // bit x holds column x - 1
        const uint64_t right = (current >> 1) | (next << 63);     // bit x holds column x + 1
        out[i] = kOp == MorphOp::kErode ? (current & left & right) : (current | left | right);
        previous = current;
        current = next;
    }
}

#ifdef ARMOR_HAVE_AVX2_PATH
// The AVX2 steps are inlined whole into the sweep's one AVX2 call a row: a
// call per step and block loop costs about as much as its few blocks.
#define ARMOR_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// What every AVX2 step of a sweep row shares, loaded once for its four steps:
// the blocks of a row and the valid bits of the last one.
struct BlockRow {
    int blocks;
    __m256i last_valid;
};

ARMOR_AVX2_INLINE BlockRow block_row(const BitMask& mask) {
    return {mask.blocks_per_row(),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(mask.last_block_valid()))};
}

// The vertical step of block `block`, which must lie in the row.
template <MorphOp kOp>
ARMOR_AVX2_INLINE __m256i vertical_block(const uint64_t* above, const uint64_t* mid,
                                         const uint64_t* below, int block) {
    const int at = BitMask::kBlockWords * block;
    const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(above + at));
    const __m256i m = _mm256_load_si256(reinterpret_cast<const __m256i*>(mid + at));
    const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(below + at));
    return kOp == MorphOp::kErode ? _mm256_and_si256(_mm256_and_si256(a, m), b)
                                  : _mm256_or_si256(_mm256_or_si256(a, m), b);
}

// The horizontal step of block `current` between its neighbour blocks: each
// word's neighbours come from its own block and the next one by lane shifts.
template <MorphOp kOp>
ARMOR_AVX2_INLINE __m256i horizontal_block(__m256i previous, __m256i current, __m256i next) {
    // Word j of left_words is word j - 1 of the row, of right_words word j + 1.
    const __m256i left_words =
        _mm256_alignr_epi8(current, _mm256_permute2x128_si256(previous, current, 0x21), 8);
    const __m256i right_words =
        _mm256_alignr_epi8(_mm256_permute2x128_si256(current, next, 0x21), current, 8);
    const __m256i left =
        _mm256_or_si256(_mm256_slli_epi64(current, 1), _mm256_srli_epi64(left_words, 63));
    const __m256i right =
        _mm256_or_si256(_mm256_srli_epi64(current, 1), _mm256_slli_epi64(right_words, 63));
    return kOp == MorphOp::kErode ? _mm256_and_si256(_mm256_and_si256(current, left), right)
                                  : _mm256_or_si256(_mm256_or_si256(current, left), right);
}

// Block `v` as the last of its row: its bits past the last column `outside`.
ARMOR_AVX2_INLINE __m256i as_last_block(__m256i v, const BlockRow& row, __m256i outside) {
    return _mm256_or_si256(_mm256_and_si256(v, row.last_valid), outside);
}

// Every block of one row of the 3x3 step, four words at a time: the
// vertical step's blocks roll through three registers. Outside the row, and
// in the last block past the last column, the neutral bits stand in; the
// last block's bits past the last column come out clear. Blocks are read
// and written whole, aligned, so each load meets one earlier store. Returns
// whether any bit came out set.
template <MorphOp kOp>
ARMOR_AVX2_INLINE bool morph_blocks_avx2(const BlockRow& row, const uint64_t* above,
                                         const uint64_t* mid, const uint64_t* below,
                                         uint64_t* out) {
    const __m256i neutral =
        kOp == MorphOp::kErode ? _mm256_set1_epi64x(-1) : _mm256_setzero_si256();
    const __m256i outside = _mm256_andnot_si256(row.last_valid, neutral);
    const int last = row.blocks - 1;
    __m256i previous = neutral;
    __m256i current = vertical_block<kOp>(above, mid, below, 0);
    if (last == 0) current = as_last_block(current, row, outside);
    __m256i any = _mm256_setzero_si256();
    for (int block = 0; block < last; ++block) {
        __m256i next = vertical_block<kOp>(above, mid, below, block + 1);
        if (block + 1 == last) next = as_last_block(next, row, outside);
        const __m256i result = horizontal_block<kOp>(previous, current, next);
        _mm256_store_si256(reinterpret_cast<__m256i*>(out + BitMask::kBlockWords * block), result);
        any = _mm256_or_si256(any, result);
        previous = current;
        current = next;
    }
    const __m256i result =
        _mm256_and_si256(horizontal_block<kOp>(previous, current, neutral), row.last_valid);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + BitMask::kBlockWords * last), result);
    any = _mm256_or_si256(any, result);
    return !_mm256_testz_si256(any, any);
}

// Zeroes blocks [first, end) of a row.
__attribute__((target("avx2"))) inline void zero_blocks_avx2(uint64_t* row, int first, int end) {
    for (int block = first; block < end; ++block) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(row + BitMask::kBlockWords * block),
                           _mm256_setzero_si256());
    }
}
#endif

// The blocks that hold words [lo, hi), as a range of blocks.
inline BitMask::Words blocks_of(BitMask::Words words) {
    constexpr int kBlock = BitMask::kBlockWords;
    return {words.lo / kBlock, (words.hi + kBlock - 1) / kBlock};
}

// BitMask::clear_row, with `use_avx2` by whole blocks in place of a memset
// call (the rows are a few words long).
inline void clear_row(BitMask& mask, int y, bool use_avx2) {
#ifdef ARMOR_HAVE_AVX2_PATH
    if (use_avx2) {
        const BitMask::Words old = mask.span(y);
        if (old.empty()) return;
        const BitMask::Words blocks = blocks_of(old);
        zero_blocks_avx2(mask.row(y), blocks.lo, blocks.hi);
        mask.set_span(y, {});
        return;
    }
#else
    (void)use_avx2;
#endif
    mask.clear_row(y);
}

// Output row y of a 3x3 rectangular erosion or dilation from `src` into
// `dst`, replacing what the row held. Pixels outside the image are neutral,
// as with OpenCV's default morphology border, so they never change a result:
// the vertical step leaves out missing neighbour rows and the horizontal step
// shifts in neutral bits. A word at a time, over the words the sources' spans
// allow: the portable twin of morph_whole_row_avx2.
template <MorphOp kOp>
inline void morph_row(const BitMask& src, BitMask& dst, int y) {
    const bool erode = kOp == MorphOp::kErode;
    const uint64_t neutral = erode ? ~uint64_t{0} : 0;
    const int words = src.words_per_row();
    const uint64_t last_mask = src.last_word_mask();
    const BitMask::Words out_words = output_words<kOp>(src, y);
    dst.clear_row(y);
    if (out_words.empty()) return;
    const uint64_t* mid = src.row(y);
    const uint64_t* above = y > 0 ? src.row(y - 1) : mid;
    const uint64_t* below = y + 1 < src.rows() ? src.row(y + 1) : mid;
    // Bits past the last column stand for pixels outside the image.
    auto vertical_at = [&](int i) {
        if (i < 0 || i >= words) return neutral;
        const uint64_t v = erode ? (above[i] & mid[i] & below[i]) : (above[i] | mid[i] | below[i]);
        return i == words - 1 ? (v & last_mask) | (neutral & ~last_mask) : v;
    };
    uint64_t* out = dst.row(y);
    morph_words<kOp>(vertical_at, out, out_words.lo, out_words.hi);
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

#ifdef ARMOR_HAVE_AVX2_PATH
// morph_step's AVX2 path over whole rows: every block of the row is
// computed, so neither the row's old words nor the sources' spans are looked
// at, and the row is only marked empty or not: on rows of a few blocks that
// bookkeeping costs more than the blocks it would leave out.
template <MorphOp kOp>
ARMOR_AVX2_INLINE void morph_whole_row_avx2(const BlockRow& row, const BitMask& src, BitMask& dst,
                                            int y) {
    if (stays_empty<kOp>(src, dst, y)) return;
    const uint64_t* mid = src.row(y);
    const uint64_t* above = y > 0 ? src.row(y - 1) : mid;
    const uint64_t* below = y + 1 < src.rows() ? src.row(y + 1) : mid;
    dst.set_whole_span(y, morph_blocks_avx2<kOp>(row, above, mid, below, dst.row(y)));
}
#undef ARMOR_AVX2_INLINE
#endif

// One step of the sweep: output row y of `dst` from `src`.
template <MorphOp kOp>
inline void morph_step(const BitMask& src, BitMask& dst, int y) {
    if (!stays_empty<kOp>(src, dst, y)) morph_row<kOp>(src, dst, y);
}

// One step of a sweep: output row y of `dst` from rows y-1..y+1 of `src`,
// left out when it stays empty.
inline void erode_step(const BitMask& src, BitMask& dst, int y) {
    morph_step<MorphOp::kErode>(src, dst, y);
}
inline void dilate_step(const BitMask& src, BitMask& dst, int y) {
    morph_step<MorphOp::kDilate>(src, dst, y);
}

}  // namespace fast_mask
