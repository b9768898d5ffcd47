#include "FastMask.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "BitMorphology.h"
#include "CacheSize.h"

namespace fast_mask {
namespace {

// The thresholded mask of the whole frame, every row stored.
BitMask threshold_bits(const cv::Mat& frame, const ColourRule* rule) {
    BitMask bits(frame.rows, frame.cols);
    if (rule == nullptr) return bits;
    const bool use_avx2 = prefer_avx2();
    for (int y = 0; y < frame.rows; ++y) {
        threshold_row(frame.ptr<uchar>(y), bits.row(y), frame.cols, *rule, use_avx2, false);
        bits.set_span(y, {0, bits.words_per_row()});
    }
    return bits;
}

inline bool bit_at(const uint64_t* row_bits, int x) { return (row_bits[x >> 6] >> (x & 63)) & 1u; }

// Mask bytes (0/255) and, when `color_out` is set, the frame's pixels under
// the mask for columns [x, cols), one pixel at a time.
void expand_pixels(const uint64_t* row_bits, const uchar* bgr, uchar* mask_out, uchar* color_out,
                   int x, int cols) {
    for (; x < cols; ++x) {
        const uchar m = static_cast<uchar>(-static_cast<int>(bit_at(row_bits, x)));
        mask_out[x] = m;
        if (color_out != nullptr) {
            for (int c = 0; c < 3; ++c) color_out[3 * x + c] = bgr[3 * x + c] & m;
        }
    }
}

// How the colour-only rows are stored. Streaming (non-temporal) stores write
// whole lines past the cache, so they skip reading each output line in
// before writing it, but leave nothing cached for the next reader. The mask
// is always stored cached: the detector reads it straight after.
enum class Stores { kCached, kStreaming };

OutputStores output_stores_for_testing = OutputStores::kBySize;

// Streaming pays once the frame and both outputs (7 bytes a pixel) outgrow
// half the last-level cache, which they share with the colour table and the
// detector's data: the colour-only image is only displayed, after detection
// and drawing, and by then its lines are evicted anyway, so cached stores
// only add a read of every line. Below that the lines stay cached from frame
// to frame and cached stores are faster.
Stores stores_for(const cv::Mat& frame, bool use_avx2) {
    if (!use_avx2 || output_stores_for_testing == OutputStores::kCached) return Stores::kCached;
    if (output_stores_for_testing == OutputStores::kStreaming) return Stores::kStreaming;
    const size_t working_set = frame.total() * (2 * frame.elemSize() + 1);
    const size_t cache = cache_size::last_level_bytes();
    return cache > 0 && working_set > cache / 2 ? Stores::kStreaming : Stores::kCached;
}

#ifdef ARMOR_HAVE_AVX2_PATH
constexpr uintptr_t kVectorBytes = 32;

inline bool vector_aligned(const void* p) {
    return reinterpret_cast<uintptr_t>(p) % kVectorBytes == 0;
}

// The 32 mask bits of columns [x, x + 32), x a multiple of 32.
inline uint32_t block_bits(const uint64_t* row_bits, int x) {
    return static_cast<uint32_t>(row_bits[x >> 6] >> (x & 63));
}

// 32 bytes to `at`; a streaming store needs `at` 32-byte aligned.
template <Stores kStores>
__attribute__((target("avx2"))) inline void store_vector(__m256i* at, __m256i v) {
    if constexpr (kStores == Stores::kStreaming) {
        _mm256_stream_si256(at, v);
    } else {
        _mm256_storeu_si256(at, v);
    }
}

// `count` zero bytes from `out`: the aligned middle streamed, the ends stored.
__attribute__((target("avx2"))) void stream_zeros(uchar* out, size_t count) {
    const size_t head = std::min(
        count, (kVectorBytes - reinterpret_cast<uintptr_t>(out) % kVectorBytes) % kVectorBytes);
    std::memset(out, 0, head);
    size_t i = head;
    const __m256i zero = _mm256_setzero_si256();
    for (; i + kVectorBytes <= count; i += kVectorBytes) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out + i), zero);
    }
    std::memset(out + i, 0, count - i);
}

// Byte j of the result is 0xff when bit `index[j]` of `bits` is set; `index`
// and `select` hold, per byte, the byte of `bits` to look at and its bit.
__attribute__((target("avx2"))) inline __m256i spread_bits(__m256i bits, __m256i index,
                                                           __m256i select) {
    return _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(bits, index), select), select);
}

// Per-byte shuffle indices and bit selectors that spread 32 bits over 32
// mask bytes (table 0) and over the 96 bytes of 32 BGR pixels (tables 1-3).
struct SpreadTables {
    alignas(32) uint8_t index[4][32];
    alignas(32) uint8_t select[4][32];
};
constexpr SpreadTables make_spread_tables() {
    SpreadTables t{};
    for (int j = 0; j < 32; ++j) {
        t.index[0][j] = static_cast<uint8_t>(j / 8);
        t.select[0][j] = static_cast<uint8_t>(1u << (j % 8));
        for (int k = 0; k < 3; ++k) {
            const int pixel = (32 * k + j) / 3;
            t.index[1 + k][j] = static_cast<uint8_t>(pixel / 8);
            t.select[1 + k][j] = static_cast<uint8_t>(1u << (pixel % 8));
        }
    }
    return t;
}
constexpr SpreadTables kSpread = make_spread_tables();

__attribute__((target("avx2"))) inline __m256i load_table(const uint8_t* bytes) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

// Whole blocks of 32 pixels of one row; returns the first column not written.
// `kStores` is for the colour-only row, which it needs 32-byte aligned to stream.
template <Stores kStores>
__attribute__((target("avx2"))) int expand_blocks_avx2(const uint64_t* row_bits, const uchar* bgr,
                                                       uchar* mask_out, uchar* color_out,
                                                       int cols) {
    const __m256i zero = _mm256_setzero_si256();
    int x = 0;
    for (; x + 32 <= cols; x += 32) {
        const uint32_t set = block_bits(row_bits, x);
        __m256i* mask_block = reinterpret_cast<__m256i*>(mask_out + x);
        // No colour-only image on the mask-only path: never offset a null pointer.
        __m256i* color_block =
            color_out != nullptr ? reinterpret_cast<__m256i*>(color_out + 3 * x) : nullptr;
        if (set == 0) {
            _mm256_storeu_si256(mask_block, zero);
            if (color_out != nullptr) {
                for (int k = 0; k < 3; ++k) store_vector<kStores>(color_block + k, zero);
            }
            continue;
        }
        const __m256i bits = _mm256_set1_epi32(static_cast<int>(set));
        _mm256_storeu_si256(mask_block, spread_bits(bits, load_table(kSpread.index[0]),
                                                    load_table(kSpread.select[0])));
        if (color_out == nullptr) continue;
        const __m256i* pixels = reinterpret_cast<const __m256i*>(bgr + 3 * x);
        for (int k = 0; k < 3; ++k) {
            const __m256i keep = spread_bits(bits, load_table(kSpread.index[1 + k]),
                                             load_table(kSpread.select[1 + k]));
            store_vector<kStores>(color_block + k,
                                  _mm256_and_si256(_mm256_loadu_si256(pixels + k), keep));
        }
    }
    return x;
}
#endif

void zero_bytes(uchar* out, size_t count, Stores stores) {
#ifdef ARMOR_HAVE_AVX2_PATH
    if (stores == Stores::kStreaming) {
        stream_zeros(out, count);
        return;
    }
#else
    (void)stores;
#endif
    std::memset(out, 0, count);
}

// Writes every byte of mask row y and, when `color_only` is set, of its
// colour-only row (stored as `stores` says) as zero.
void expand_empty_row(int y, cv::Mat& mask, cv::Mat* color_only, Stores stores) {
    std::memset(mask.ptr<uchar>(y), 0, mask.cols);
    if (color_only != nullptr) {
        zero_bytes(color_only->ptr<uchar>(y), 3 * static_cast<size_t>(color_only->cols), stores);
    }
}

void expand_row(const BitMask& bits, int y, const cv::Mat& frame, cv::Mat& mask,
                cv::Mat* color_only, bool use_avx2, Stores stores) {
    const int cols = bits.cols();
    if (!bits.nonzero(y)) {
        expand_empty_row(y, mask, color_only, stores);
        return;
    }
    uchar* mask_out = mask.ptr<uchar>(y);
    uchar* color_out = color_only != nullptr ? color_only->ptr<uchar>(y) : nullptr;
    const uint64_t* row_bits = bits.row(y);
    const uchar* bgr = frame.ptr<uchar>(y);
    int x = 0;
#ifdef ARMOR_HAVE_AVX2_PATH
    if (use_avx2) {
        x = stores == Stores::kStreaming && color_out != nullptr && vector_aligned(color_out)
                ? expand_blocks_avx2<Stores::kStreaming>(row_bits, bgr, mask_out, color_out, cols)
                : expand_blocks_avx2<Stores::kCached>(row_bits, bgr, mask_out, color_out, cols);
    }
#else
    (void)use_avx2;
    (void)stores;
#endif
    expand_pixels(row_bits, bgr, mask_out, color_out, x, cols);
}

// Makes the streaming stores visible in program order to whoever reads the
// outputs next, another thread included.
void finish_stores(Stores stores) {
#ifdef ARMOR_HAVE_AVX2_PATH
    if (stores == Stores::kStreaming) _mm_sfence();
#else
    (void)stores;
#endif
}

void expand(const BitMask& bits, const cv::Mat& frame, cv::Mat& mask, cv::Mat* color_only) {
    const bool use_avx2 = prefer_avx2();
    const Stores stores = stores_for(frame, use_avx2);
    for (int y = 0; y < bits.rows(); ++y) {
        expand_row(bits, y, frame, mask, color_only, use_avx2, stores);
    }
    finish_stores(stores);
}

// The columns row y's set bits span, from the first to one past the last.
mask_rows::RowExtent extent_of(const BitMask& bits, int y) {
    const BitMask::Words span = bits.span(y);
    if (span.empty()) return {};
    // A span's end words are non-zero by construction.
    const uint64_t* words = bits.row(y);
    const int first = 64 * span.lo + __builtin_ctzll(words[span.lo]);
    const int end = 64 * (span.hi - 1) + 64 - __builtin_clzll(words[span.hi - 1]);
    return {first, end};
}

// Row y's words within its span, the words its extent touches, into `rows`.
void copy_row_bits(const BitMask& bits, int y, MaskBits& rows) {
    const BitMask::Words span = bits.span(y);
    if (!span.empty()) rows.store_row(y, span.lo, span.hi, bits.row(y));
}

// The sweep's rings of rows: the thresholded rows, and the output of each
// 3x3 step of the opening and the closing.
struct Stages {
    static constexpr int kLag = 4;  // erode, dilate, dilate, erode
    Stages(int rows, int cols)
        : thresholded(rows, cols, true),
          eroded(rows, cols, true),
          opened(rows, cols, true),
          dilated(rows, cols, true),
          cleaned(rows, cols, true) {}
    BitMask thresholded;
    BitMask eroded;
    BitMask opened;
    BitMask dilated;
    BitMask cleaned;
};

#ifdef ARMOR_HAVE_AVX2_PATH
// morph_steps on AVX2: whole rows, all four steps in one call.
__attribute__((target("avx2"))) void morph_whole_rows_avx2(Stages& s, int y) {
    const int rows = s.thresholded.rows();
    const BlockRow row = block_row(s.thresholded);
    auto due = [&](int lag) { return y - lag >= 0 && y - lag < rows; };
    if (due(1)) morph_whole_row_avx2<MorphOp::kErode>(row, s.thresholded, s.eroded, y - 1);
    if (due(2)) morph_whole_row_avx2<MorphOp::kDilate>(row, s.eroded, s.opened, y - 2);
    if (due(3)) morph_whole_row_avx2<MorphOp::kDilate>(row, s.opened, s.dilated, y - 3);
    if (due(4)) {
        morph_whole_row_avx2<MorphOp::kErode>(row, s.dilated, s.cleaned, y - 4);
        // The row's extent is looked up from its span: trim it to its words.
        s.cleaned.set_span(y - 4, s.cleaned.span(y - 4));
    }
}
#endif

// The 3x3 steps due once threshold row y is in: stage k makes its row y - k.
void morph_steps(Stages& s, int y, bool use_avx2) {
#ifdef ARMOR_HAVE_AVX2_PATH
    if (use_avx2) {
        morph_whole_rows_avx2(s, y);
        return;
    }
#else
    (void)use_avx2;
#endif
    const int rows = s.thresholded.rows();
    auto due = [&](int lag) { return y - lag >= 0 && y - lag < rows; };
    if (due(1)) erode_step(s.thresholded, s.eroded, y - 1);
    if (due(2)) dilate_step(s.eroded, s.opened, y - 2);
    if (due(3)) dilate_step(s.opened, s.dilated, y - 3);
    if (due(4)) erode_step(s.dilated, s.cleaned, y - 4);
}

// Threshold, opening, closing and output in one sweep down the frame. Each
// 3x3 step needs its source rows y - 1..y + 1, so stage k works k rows behind
// the threshold and the output row y is written while the frame rows around
// it are still in cache. Every stage keeps only a ring of its last rows.
void clean_and_expand(const cv::Mat& frame, const ColourRule* rule, cv::Mat& mask,
                      cv::Mat* color_only, std::vector<mask_rows::RowExtent>* row_extents,
                      MaskBits* bits = nullptr) {
    const int rows = frame.rows;
    if (row_extents != nullptr) row_extents->assign(static_cast<size_t>(rows), {});
    const int cols = frame.cols;
    const bool use_avx2 = prefer_avx2();
    const Stores stores = stores_for(frame, use_avx2);
    Stages stages(rows, cols);
    BitMask& thresholded = stages.thresholded;
    const BitMask& cleaned = stages.cleaned;
    constexpr int kLag = Stages::kLag;
    // After this many empty threshold rows every stage's rows in reach are
    // empty too (a stage k rows behind depends on threshold rows within k of
    // its own, and a skipped step leaves ring slots holding rows from up to
    // four steps earlier), so a step only has to clear its output row.
    constexpr int kQuietRows = 13;
    int quiet = 0;       // consecutive empty threshold rows up to row y
    ScanHint scan_hint;  // each row's scan, picked from the row before
    for (int y = 0; y < rows + kLag; ++y) {
        if (y < rows) {
            clear_row(thresholded, y, use_avx2);
            if (rule != nullptr) {
                // Thresholded rows are only opened, so pixels no erosion
                // window can see may stay clear.
                threshold_row(frame.ptr<uchar>(y), thresholded.row(y), cols, *rule, use_avx2, true,
                              &scan_hint);
                thresholded.set_span(y, {0, thresholded.words_per_row()});
            }
            quiet = thresholded.nonzero(y) ? 0 : quiet + 1;
        } else {
            ++quiet;  // rows below the image are empty
        }
        if (quiet >= kQuietRows) {
            if (y - kLag >= 0) expand_empty_row(y - kLag, mask, color_only, stores);
            continue;
        }
        morph_steps(stages, y, use_avx2);
        if (y - kLag >= 0) {
            expand_row(cleaned, y - kLag, frame, mask, color_only, use_avx2, stores);
            if (row_extents != nullptr) (*row_extents)[y - kLag] = extent_of(cleaned, y - kLag);
            if (bits != nullptr) copy_row_bits(cleaned, y - kLag, *bits);
        }
    }
    finish_stores(stores);
}

}  // namespace
std::shared_ptr<const ColourRule> colour_rule(const std::vector<HsvRange>& ranges) {
    // Rules live until exit, so a run builds each colour's table once.
    static std::mutex guard;
    static std::vector<std::shared_ptr<const ColourRule>> rules;
    const std::lock_guard<std::mutex> lock(guard);
    for (const auto& rule : rules)
        if (rule->ranges() == ranges) return rule;
    rules.push_back(std::make_shared<const ColourRule>(ranges));
    return rules.back();
}

cv::Mat threshold(const cv::Mat& frame, const ColourRule* rule) {
    CV_Assert(frame.type() == CV_8UC3);
    cv::Mat mask(frame.size(), CV_8UC1);
    expand(threshold_bits(frame, rule), frame, mask, nullptr);
    return mask;
}

cv::Mat clean_mask(const cv::Mat& frame, const ColourRule* rule) {
    CV_Assert(frame.type() == CV_8UC3);
    cv::Mat mask(frame.size(), CV_8UC1);
    clean_and_expand(frame, rule, mask, nullptr, nullptr);
    return mask;
}

namespace {

// With `bits` set, the extents go into it along with the rows' bits.
void clean_into_fresh_outputs(const cv::Mat& frame, const ColourRule* rule, cv::Mat& mask,
                              cv::Mat& color_only, std::vector<mask_rows::RowExtent>* row_extents,
                              MaskBits* bits) {
    CV_Assert(frame.type() == CV_8UC3);
    // Fresh images, each byte written once from the cleaned bits.
    mask = cv::Mat(frame.size(), CV_8UC1);
    color_only = cv::Mat(frame.size(), frame.type());
    if (bits != nullptr) {
        bits->reset(frame.rows, frame.cols, true);
        row_extents = &bits->extents();
    }
    clean_and_expand(frame, rule, mask, &color_only, row_extents, bits);
}

}  // namespace

void clean_mask_and_color_only(const cv::Mat& frame, const ColourRule* rule, cv::Mat& mask,
                               cv::Mat& color_only,
                               std::vector<mask_rows::RowExtent>* row_extents) {
    clean_into_fresh_outputs(frame, rule, mask, color_only, row_extents, nullptr);
}

void clean_mask_and_color_only(const cv::Mat& frame, const ColourRule* rule, cv::Mat& mask,
                               cv::Mat& color_only, MaskBits& rows) {
    clean_into_fresh_outputs(frame, rule, mask, color_only, nullptr, &rows);
}

void set_output_stores_for_testing(OutputStores stores) { output_stores_for_testing = stores; }

}  // namespace fast_mask
