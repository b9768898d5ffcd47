#include "FastMask.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <opencv2/core/hal/intrin.hpp>
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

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
    const bool up = twice_remainder > denominator ||
                    (twice_remainder == denominator && quotient % 2 == 1);
    return quotient + (up ? 1 : 0);
}

struct DivTables {
    std::array<int, 256> saturation{};  // 255 * 2^12 / v
    std::array<int, 256> hue{};         // 180 * 2^12 / (6 * diff)
};

constexpr DivTables make_div_tables() {
    DivTables tables;
    for (int i = 1; i < 256; ++i) {
        tables.saturation[i] = rounded_quotient(255 << kHsvShift, i);
        tables.hue[i] = rounded_quotient(180 << kHsvShift, 6 * i);
    }
    return tables;
}

constexpr DivTables kDivTables = make_div_tables();

// Lower bounds of each colour's range; all upper bounds are at the top of
// their scale except the hue ones, which `in_target_range` spells out.
constexpr int kRedMinValue = 49;
constexpr int kBlueMinValue = 44;

bool avx2_disabled_for_testing = false;

}  // namespace

TargetColor parse_target_color(const std::string& target_color) {
    if (target_color == "red") return TargetColor::kRed;
    if (target_color == "blue") return TargetColor::kBlue;
    return TargetColor::kNone;
}

namespace {

inline cv::Vec3b hsv_of(int b, int g, int r) {
    const DivTables& tables = kDivTables;
    const int v = std::max({b, g, r});
    const int diff = v - std::min({b, g, r});
    const int s = (diff * tables.saturation[v] + kHsvRound) >> kHsvShift;
    // Hue sector by the largest channel, red first, then green, then blue.
    const int h_green_or_blue = v == g ? b - r + 2 * diff : r - g + 4 * diff;
    int h = v == r ? g - b : h_green_or_blue;
    h = (h * tables.hue[diff] + kHsvRound) >> kHsvShift;
    h += h < 0 ? 180 : 0;
    return cv::Vec3b(static_cast<uchar>(h), static_cast<uchar>(s), static_cast<uchar>(v));
}

inline bool is_red(int b, int g, int r) {
    const cv::Vec3b hsv = hsv_of(b, g, r);
    const int h = hsv[0];
    const int s = hsv[1];
    // Bitwise rather than short-circuit: the operands are cheap and the
    // branches would be unpredictable on noisy pixels.
    return static_cast<bool>(static_cast<int>(hsv[2] >= kRedMinValue) &
                             ((static_cast<int>(h <= 25) & static_cast<int>(s >= 43)) |
                              (static_cast<int>(h >= 156) & static_cast<int>(s >= 46))));
}

inline bool is_blue(int b, int g, int r) {
    const cv::Vec3b hsv = hsv_of(b, g, r);
    const int h = hsv[0];
    return static_cast<bool>(static_cast<int>(hsv[2] >= kBlueMinValue) &
                             static_cast<int>(h >= 83) & static_cast<int>(h <= 130) &
                             static_cast<int>(hsv[1] >= 200));
}

}  // namespace

cv::Vec3b bgr_to_hsv(uchar b, uchar g, uchar r) { return hsv_of(b, g, r); }

bool in_target_range(uchar b, uchar g, uchar r, TargetColor color) {
    switch (color) {
        case TargetColor::kRed: return is_red(b, g, r);
        case TargetColor::kBlue: return is_blue(b, g, r);
        case TargetColor::kNone: break;
    }
    return false;
}

namespace {

// The exact decision for every 24-bit colour, one bit each (2 MB per
// colour), built on first use from the conversion above. A lookup is far
// cheaper than the conversion on the pixels the prefilter lets through.
class ColourTable {
public:
    // Four spare bytes at the end let a 32-bit load start at any table byte.
    explicit ColourTable(TargetColor color) : bits_((size_t{1} << 21) + 4, 0) {
        if (color == TargetColor::kRed) fill(is_red);
        if (color == TargetColor::kBlue) fill(is_blue);
    }
    bool contains(uint32_t b, uint32_t g, uint32_t r) const {
        const uint32_t key = index(b, g, r);
        return (bits_[key >> 3] >> (key & 7)) & 1u;
    }

    // Bit (key & 7) of byte (key >> 3) holds the decision for the colour
    // key = R << 16 | G << 8 | B, i.e. a pixel's three bytes read little-endian.
    const uint8_t* bits() const { return bits_.data(); }

private:
    static uint32_t index(uint32_t b, uint32_t g, uint32_t r) { return (r << 16) | (g << 8) | b; }
    // Eight blue values per table byte, so each byte is written once.
    template <typename Rule>
    void fill(Rule rule) {
        for (int r = 0; r < 256; ++r) {
            for (int g = 0; g < 256; ++g) {
                uint8_t* row = bits_.data() + (index(0, g, r) >> 3);
                for (int b = 0; b < 256; b += 8) {
                    unsigned byte = 0;
                    for (int bit = 0; bit < 8; ++bit) byte |= unsigned{rule(b + bit, g, r)} << bit;
                    row[b >> 3] = static_cast<uint8_t>(byte);
                }
            }
        }
    }
    std::vector<uint8_t> bits_;
};

const ColourTable& colour_table(TargetColor color) {
    // Separate statics: a run that only looks for red never builds blue.
    if (color == TargetColor::kRed) {
        static const ColourTable red(TargetColor::kRed);
        return red;
    }
    static const ColourTable blue(TargetColor::kBlue);
    return blue;
}

// Sets the mask bits of one row (bit x % 64 of word x / 64 for column x);
// the row's words must be zero on entry.
class RowWriter {
public:
    RowWriter(const uchar* bgr, uint64_t* bits, const ColourTable& table)
        : bgr_(bgr), bits_(bits), table_(table) {}
    bool hit(int x) const {
        const uchar* p = bgr_ + 3 * x;
        return table_.contains(p[0], p[1], p[2]);
    }
    void decide(int x) { bits_[x >> 6] |= uint64_t{hit(x)} << (x & 63); }
    // Stores the decisions of 32 pixels starting at x, a multiple of 32.
    void set_block(int x, uint32_t set) { bits_[x >> 6] |= uint64_t{set} << (x & 63); }
    const ColourTable& table() const { return table_; }
    const uchar* bgr() const { return bgr_; }

private:
    const uchar* bgr_;
    uint64_t* bits_;
    const ColourTable& table_;
};

// The prefilter is a cheap necessary condition: red needs R strictly above G
// and B and at its value floor (V = R); blue needs B above R and V = max(B, G)
// at its floor (the AVX2 scan adds a loose saturation bound). Pixels failing
// it are 0 without a lookup. Each scan handles a prefix of the row and
// returns where it stopped; the caller decides the rest one by one.

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ARMOR_HAVE_AVX2_PATH 1

// Byte k of a 96-byte run of BGR pixels starts a pixel when k % 3 == 0.
struct PixelStarts {
    alignas(32) uint8_t bytes[96];
};
constexpr PixelStarts make_pixel_starts() {
    PixelStarts starts{};
    for (int k = 0; k < 96; ++k) starts.bytes[k] = k % 3 == 0 ? 0xff : 0;
    return starts;
}
constexpr PixelStarts kPixelStarts = make_pixel_starts();

// The bytes of a 96-byte run that can hold a colour's value V: R for red
// (V = R when R is above G and B), B and G for blue (B above R).
template <TargetColor kColor>
constexpr PixelStarts make_value_bytes() {
    PixelStarts value{};
    for (int k = 0; k < 96; ++k) {
        const bool red_byte = k % 3 == 2;
        value.bytes[k] = (kColor == TargetColor::kRed) == red_byte ? 0xff : 0;
    }
    return value;
}
constexpr PixelStarts kRedValueBytes = make_value_bytes<TargetColor::kRed>();
constexpr PixelStarts kBlueValueBytes = make_value_bytes<TargetColor::kBlue>();

// Candidate bits of 32 pixels: one bit per byte of their 96 bytes, set at
// each passing pixel's first byte. Kept in registers as one 64-bit word for
// the first two thirds of the run and one 32-bit word for the last.
struct CandidateBits {
    uint64_t first_two = 0;
    uint32_t last = 0;
    bool any() const { return (first_two | last) != 0; }
    int count() const { return __builtin_popcountll(first_two) + __builtin_popcount(last); }
};

// Candidate bits of the 32 bytes at `p`, the k-th third of a run of 32
// pixels. Loads at +0, +1 and +2 bytes line up B, G and R at every pixel's
// first byte without de-interleaving; the other bytes are masked off.
// Bytes n.. of `v` moved down to byte 0, zeros shifted in at the top.
template <int n>
__attribute__((target("avx2"))) inline __m256i shift_down_avx2(__m256i v) {
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, n);
}

// With kInBounds false, the two bytes after the 32 at `p` need not be
// readable: G and R come from shifting the one load, and the bytes shifted
// in land only where no pixel starts.
template <TargetColor kColor, bool kInBounds = true>
__attribute__((target("avx2"))) inline uint32_t third_bits_avx2(const uchar* p, int k) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i floor = _mm256_set1_epi8(
        static_cast<char>((kColor == TargetColor::kRed ? kRedMinValue : kBlueMinValue) - 1));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i g = kInBounds ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1))
                                : shift_down_avx2<1>(b);
    const __m256i r = kInBounds ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2))
                                : shift_down_avx2<2>(b);
    // Saturating differences are non-zero exactly where "greater than" holds.
    // The saturation floors need a large enough spread between the largest
    // and smallest channel: red (S >= 43) needs at least V/8 + V/32 and
    // blue (S >= 200) a smallest channel of at most V/4, both weaker than
    // the exact test. Byte-wise shifts are 16-bit shifts with the bits
    // that crossed a byte boundary masked off.
    __m256i pass;
    if (kColor == TargetColor::kRed) {
        const __m256i spread = _mm256_subs_epu8(r, _mm256_min_epu8(g, b));
        const __m256i needed = _mm256_add_epi8(
            _mm256_and_si256(_mm256_srli_epi16(r, 3), _mm256_set1_epi8(0x1f)),
            _mm256_and_si256(_mm256_srli_epi16(r, 5), _mm256_set1_epi8(0x07)));
        const __m256i spread_ok = _mm256_cmpeq_epi8(_mm256_subs_epu8(needed, spread), zero);
        pass = _mm256_min_epu8(_mm256_subs_epu8(r, g),
                               _mm256_min_epu8(_mm256_subs_epu8(r, b), _mm256_subs_epu8(r, floor)));
        pass = _mm256_and_si256(pass, spread_ok);
    } else {
        const __m256i value = _mm256_max_epu8(b, g);
        const __m256i quarter =
            _mm256_and_si256(_mm256_srli_epi16(value, 2), _mm256_set1_epi8(0x3f));
        const __m256i low_ok =
            _mm256_cmpeq_epi8(_mm256_subs_epu8(_mm256_min_epu8(g, r), quarter), zero);
        pass = _mm256_min_epu8(_mm256_subs_epu8(b, r), _mm256_subs_epu8(value, floor));
        pass = _mm256_and_si256(pass, low_ok);
    }
    const __m256i starts =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kPixelStarts.bytes + 32 * k));
    pass = _mm256_and_si256(pass, starts);
    return ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(pass, zero)));
}

// The 32 bytes at `p` where `keep` is 0xff, 0 elsewhere.
__attribute__((target("avx2"))) inline __m256i masked_load_avx2(const uchar* p,
                                                                const uint8_t* keep) {
    return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(keep)));
}

// Candidate bits of the 32 pixels at `p` (96 bytes, plus 2 readable bytes
// after them unless kTwoMore is false); none when no pixel can pass.
template <TargetColor kColor, bool kTwoMore = true>
__attribute__((target("avx2"))) inline CandidateBits candidate_bits_avx2(const uchar* p) {
    const __m256i floor = _mm256_set1_epi8(
        static_cast<char>((kColor == TargetColor::kRed ? kRedMinValue : kBlueMinValue) - 1));
    // Quick reject first: the colour's value channel(s) must reach the floor.
    const uint8_t* value_bytes =
        kColor == TargetColor::kRed ? kRedValueBytes.bytes : kBlueValueBytes.bytes;
    const __m256i brightest =
        _mm256_max_epu8(_mm256_max_epu8(masked_load_avx2(p, value_bytes),
                                        masked_load_avx2(p + 32, value_bytes + 32)),
                        masked_load_avx2(p + 64, value_bytes + 64));
    const __m256i above_floor = _mm256_subs_epu8(brightest, floor);
    CandidateBits bits;
    if (_mm256_testz_si256(above_floor, above_floor)) return bits;
    bits.first_two = uint64_t{third_bits_avx2<kColor>(p, 0)} |
                     (uint64_t{third_bits_avx2<kColor>(p + 32, 1)} << 32);
    bits.last = third_bits_avx2<kColor, kTwoMore>(p + 64, 2);
    return bits;
}

// Exact decisions for the 32 pixels at `p` (96 bytes) through the colour
// table, eight pixels per gather; a bit per pixel that is set.
__attribute__((target("avx2"))) inline uint32_t decide_block_avx2(const uchar* p,
                                                                   const uint8_t* table) {
    // Pixels 0-3 from bytes 0-11 and pixels 4-7 from bytes 12-23 (loaded from
    // byte 8), each widened to a 32-bit key with a zero top byte.
    const __m256i to_keys =
        _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                         4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    const __m256i low_bits = _mm256_set1_epi32(7);
    const __m256i one = _mm256_set1_epi32(1);
    __m256i hits[4];
    for (int q = 0; q < 4; ++q) {
        const uchar* pixels = p + 24 * q;
        const __m256i raw = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 8)), 1);
        const __m256i keys = _mm256_shuffle_epi8(raw, to_keys);
        const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table),
                                                     _mm256_srli_epi32(keys, 3), 1);
        hits[q] = _mm256_and_si256(_mm256_srlv_epi32(words, _mm256_and_si256(keys, low_bits)), one);
    }
    // Packing works per 128-bit half, leaving groups of four pixels in the
    // order 0, 2, 4, 6 | 1, 3, 5, 7; the permutation restores pixel order.
    const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(hits[0], hits[1]),
                                              _mm256_packs_epi32(hits[2], hits[3]));
    const __m256i ordered =
        _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    const __m256i mask = _mm256_sub_epi8(_mm256_setzero_si256(), ordered);
    return static_cast<uint32_t>(_mm256_movemask_epi8(mask));
}

// The whole row, 32 pixels per step. A step with a few candidates looks them
// up one by one; from kGatherFrom candidates on, gathering all 32 decisions
// is cheaper. The last partial step runs on a zero-padded copy: black pixels
// never pass the prefilter.
constexpr int kGatherFrom = 6;

template <TargetColor kColor>
__attribute__((target("avx2,popcnt"))) int scan_avx2(RowWriter& row, int cols) {
    const uchar* bgr = row.bgr();
    // Two words rather than three: every loop exit is a likely mispredict.
    // The decisions gather in a register and reach the row in one store.
    auto decide_candidates = [&](const CandidateBits& bits, int x, int limit) {
        uint32_t set = 0;
        for (uint64_t b = bits.first_two; b != 0; b &= b - 1) {
            const int offset = __builtin_ctzll(b) / 3;
            if (x + offset < limit) set |= uint32_t{row.hit(x + offset)} << offset;
        }
        for (uint32_t b = bits.last; b != 0; b &= b - 1) {
            const int offset = (64 + __builtin_ctz(b)) / 3;
            if (x + offset < limit) set |= uint32_t{row.hit(x + offset)} << offset;
        }
        row.set_block(x, set);
    };
    int x = 0;
    // A full step reads two bytes past its 32 pixels, so it needs a 33rd pixel.
    for (; x + 33 <= cols; x += 32) {
        const CandidateBits bits = candidate_bits_avx2<kColor>(bgr + 3 * x);
        if (!bits.any()) continue;
        if (bits.count() >= kGatherFrom) {
            row.set_block(x, decide_block_avx2(bgr + 3 * x, row.table().bits()));
        } else {
            decide_candidates(bits, x, cols);
        }
    }
    if (x + 32 == cols) {
        // A last full step that ends the row: no reads past it.
        const CandidateBits bits = candidate_bits_avx2<kColor, false>(bgr + 3 * x);
        if (bits.any()) decide_candidates(bits, x, cols);
        x = cols;
    }
    if (x < cols) {
        alignas(32) uchar padded[96 + 32] = {};
        std::memcpy(padded, bgr + 3 * x, 3 * (cols - x));
        decide_candidates(candidate_bits_avx2<kColor>(padded), x, cols);
        x = cols;
    }
    return x;
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return has;
}
#endif

template <TargetColor kColor>
int scan_universal(RowWriter& row, int cols) {
    int x = 0;
#if CV_SIMD128
    constexpr int kLanes = cv::v_uint8x16::nlanes;
    const cv::v_uint8x16 floor =
        cv::v_setall_u8((kColor == TargetColor::kRed ? kRedMinValue : kBlueMinValue) - 1);
    for (; x + kLanes <= cols; x += kLanes) {
        cv::v_uint8x16 b, g, r;
        cv::v_load_deinterleave(row.bgr() + 3 * x, b, g, r);
        cv::v_uint8x16 candidate;
        if (kColor == TargetColor::kRed) {
            candidate = (r > cv::v_max(g, b)) & (r > floor);
        } else {
            candidate = (b > r) & (cv::v_max(b, g) > floor);
        }
        for (unsigned bits = static_cast<unsigned>(cv::v_signmask(candidate)); bits != 0;
             bits &= bits - 1) {
            row.decide(x + __builtin_ctz(bits));
        }
    }
#endif
    (void)cols;
    return x;
}

// The mask bits of one BGR row into `bits` (zero on entry).
template <TargetColor kColor>
void threshold_row(const uchar* bgr, uint64_t* bits, int cols, const ColourTable& table,
                   bool use_avx2) {
    RowWriter row(bgr, bits, table);
    int x;
#ifdef ARMOR_HAVE_AVX2_PATH
    x = use_avx2 ? scan_avx2<kColor>(row, cols) : scan_universal<kColor>(row, cols);
#else
    (void)use_avx2;
    x = scan_universal<kColor>(row, cols);
#endif
    for (; x < cols; ++x) row.decide(x);
}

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

    BitMask(int rows, int cols)
        : rows_(rows), cols_(cols), words_per_row_((cols + 63) / 64),
          words_(static_cast<size_t>(rows) * words_per_row_, 0), spans_(rows),
          nonempty_rows_((rows + 63) / 64, 0) {}

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    int words_per_row() const { return words_per_row_; }
    uint64_t* row(int y) { return words_.data() + static_cast<size_t>(y) * words_per_row_; }
    const uint64_t* row(int y) const {
        return words_.data() + static_cast<size_t>(y) * words_per_row_;
    }
    bool nonzero(int y) const { return !spans_[y].empty(); }
    Words span(int y) const { return spans_[y]; }
    // Records row y's non-zero words as `candidate` trimmed of zero words at
    // either end; every word of the row outside `candidate` must be zero.
    void set_span(int y, Words candidate) {
        const uint64_t* words = row(y);
        while (candidate.lo < candidate.hi && words[candidate.lo] == 0) ++candidate.lo;
        while (candidate.hi > candidate.lo && words[candidate.hi - 1] == 0) --candidate.hi;
        spans_[y] = candidate.empty() ? Words{} : candidate;
        mark_row(y, !candidate.empty());
    }
    // Zeroes what row y held and marks it empty.
    void clear_row(int y) {
        const Words old = spans_[y];
        if (old.empty()) return;
        std::fill(row(y) + old.lo, row(y) + old.hi, uint64_t{0});
        spans_[y] = Words{};
        mark_row(y, false);
    }
    // Bit y % 64 of word y / 64 is set for each row with a non-empty span.
    const std::vector<uint64_t>& nonempty_rows() const { return nonempty_rows_; }
    // The valid bits of a row's last word.
    uint64_t last_word_mask() const {
        const int used = cols_ - 64 * (words_per_row_ - 1);
        return used == 64 ? ~uint64_t{0} : (uint64_t{1} << used) - 1;
    }

private:
    int rows_;
    int cols_;
    int words_per_row_;
    std::vector<uint64_t> words_;
    std::vector<Words> spans_;
    std::vector<uint64_t> nonempty_rows_;

    void mark_row(int y, bool nonempty) {
        uint64_t& word = nonempty_rows_[y >> 6];
        const uint64_t bit = uint64_t{1} << (y & 63);
        word = nonempty ? word | bit : word & ~bit;
    }
};

bool prefer_avx2() {
#ifdef ARMOR_HAVE_AVX2_PATH
    return cpu_has_avx2() && !avx2_disabled_for_testing;
#else
    return false;
#endif
}

BitMask threshold_bits(const cv::Mat& frame, TargetColor color) {
    BitMask bits(frame.rows, frame.cols);
    if (color == TargetColor::kNone) return bits;
    const auto row_pass = color == TargetColor::kRed ? threshold_row<TargetColor::kRed>
                                                     : threshold_row<TargetColor::kBlue>;
    const ColourTable& table = colour_table(color);
    const bool use_avx2 = prefer_avx2();
    for (int y = 0; y < frame.rows; ++y) {
        row_pass(frame.ptr<uchar>(y), bits.row(y), frame.cols, table, use_avx2);
        bits.set_span(y, {0, bits.words_per_row()});
    }
    return bits;
}

enum class MorphOp { kErode, kDilate };

// Words of output row y that can become non-zero, from the spans of the
// source rows y-1..y+1 inside the image. Erosion keeps a pixel only where
// every neighbour row is set; dilation spreads by one pixel, into the next
// word at most.
template <MorphOp kOp>
BitMask::Words output_words(const BitMask& src, int y) {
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

// The rows a pass must visit, one bit per row as in nonempty_rows(): those
// whose output can be non-zero (erosion: every neighbour row inside the image
// is non-empty; dilation: any is) and those of `dst` that must be cleared.
template <MorphOp kOp>
std::vector<uint64_t> rows_to_visit(const BitMask& src, const BitMask& dst) {
    const std::vector<uint64_t>& rows = src.nonempty_rows();
    const int count = static_cast<int>(rows.size());
    const bool erode = kOp == MorphOp::kErode;
    const uint64_t outside = erode ? 1 : 0;  // rows beyond the image, neutral
    const int last_row = src.rows() - 1;
    std::vector<uint64_t> visit(count);
    for (int i = 0; i < count; ++i) {
        // Bit y of `above` is row y - 1, of `below` row y + 1.
        uint64_t above = (rows[i] << 1) | (i > 0 ? rows[i - 1] >> 63 : outside);
        uint64_t below = (rows[i] >> 1) | (i + 1 < count ? rows[i + 1] << 63 : 0);
        if (i == last_row >> 6) below |= outside << (last_row & 63);
        visit[i] = erode ? (rows[i] & above & below) : (rows[i] | above | below);
        if (i == last_row >> 6 && (last_row & 63) != 63) {
            visit[i] &= (uint64_t{2} << (last_row & 63)) - 1;
        }
        visit[i] |= dst.nonempty_rows()[i];
    }
    return visit;
}

// Output row y of a 3x3 rectangular erosion or dilation from `src` into
// `dst`, replacing what the row held. Pixels outside the image are neutral,
// as with OpenCV's default morphology border, so they never change a result:
// the vertical step leaves out missing neighbour rows and the horizontal step
// shifts in neutral bits. `column[1 + i]` receives the vertical step's word
// i; column[0] and column[words_per_row() + 1] hold the neutral word.
template <MorphOp kOp>
void morph_row(const BitMask& src, BitMask& dst, std::vector<uint64_t>& column, int y) {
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

// One 3x3 rectangular erosion or dilation from `src` into `dst` (same size;
// what `dst` held is replaced), visiting only the rows that can change.
template <MorphOp kOp>
void morph3x3(const BitMask& src, BitMask& dst, std::vector<uint64_t>& column) {
    const uint64_t neutral = kOp == MorphOp::kErode ? ~uint64_t{0} : 0;
    column[0] = neutral;
    column[src.words_per_row() + 1] = neutral;
    const std::vector<uint64_t> visit = rows_to_visit<kOp>(src, dst);
    for (size_t word = 0; word < visit.size(); ++word) {
        for (uint64_t pending = visit[word]; pending != 0; pending &= pending - 1) {
            const int y = static_cast<int>(64 * word) + __builtin_ctzll(pending);
            morph_row<kOp>(src, dst, column, y);
        }
    }
}

// Opening then closing: erode, dilate, dilate, erode.
BitMask clean_bits(const cv::Mat& frame, TargetColor color) {
    BitMask mask = threshold_bits(frame, color);
    BitMask scratch(mask.rows(), mask.cols());
    std::vector<uint64_t> column(mask.words_per_row() + 2);
    morph3x3<MorphOp::kErode>(mask, scratch, column);
    morph3x3<MorphOp::kDilate>(scratch, mask, column);
    morph3x3<MorphOp::kDilate>(mask, scratch, column);
    morph3x3<MorphOp::kErode>(scratch, mask, column);
    return mask;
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

#ifdef ARMOR_HAVE_AVX2_PATH
// The 32 mask bits of columns [x, x + 32), x a multiple of 32.
inline uint32_t block_bits(const uint64_t* row_bits, int x) {
    return static_cast<uint32_t>(row_bits[x >> 6] >> (x & 63));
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
                for (int k = 0; k < 3; ++k) _mm256_storeu_si256(color_block + k, zero);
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
            _mm256_storeu_si256(color_block + k,
                                _mm256_and_si256(_mm256_loadu_si256(pixels + k), keep));
        }
    }
    return x;
}
#endif

// Writes every byte of `mask` (0/255) and, when `color_only` is set, of the
// colour-only image from the mask bits.
void expand(const BitMask& bits, const cv::Mat& frame, cv::Mat& mask, cv::Mat* color_only) {
    const int cols = bits.cols();
    const bool use_avx2 = prefer_avx2();
    for (int y = 0; y < bits.rows(); ++y) {
        uchar* mask_out = mask.ptr<uchar>(y);
        uchar* color_out = color_only != nullptr ? color_only->ptr<uchar>(y) : nullptr;
        if (!bits.nonzero(y)) {
            std::memset(mask_out, 0, cols);
            if (color_out != nullptr) std::memset(color_out, 0, 3 * static_cast<size_t>(cols));
            continue;
        }
        const uint64_t* row_bits = bits.row(y);
        const uchar* bgr = frame.ptr<uchar>(y);
        int x = 0;
#ifdef ARMOR_HAVE_AVX2_PATH
        if (use_avx2) x = expand_blocks_avx2(row_bits, bgr, mask_out, color_out, cols);
#else
        (void)use_avx2;
#endif
        expand_pixels(row_bits, bgr, mask_out, color_out, x, cols);
    }
}

}  // namespace

void disable_avx2_for_testing(bool disabled) { avx2_disabled_for_testing = disabled; }

cv::Mat threshold(const cv::Mat& frame, TargetColor color) {
    CV_Assert(frame.type() == CV_8UC3);
    cv::Mat mask(frame.size(), CV_8UC1);
    expand(threshold_bits(frame, color), frame, mask, nullptr);
    return mask;
}

cv::Mat clean_mask(const cv::Mat& frame, TargetColor color) {
    CV_Assert(frame.type() == CV_8UC3);
    cv::Mat mask(frame.size(), CV_8UC1);
    expand(clean_bits(frame, color), frame, mask, nullptr);
    return mask;
}

void clean_mask_and_color_only(const cv::Mat& frame, TargetColor color, cv::Mat& mask,
                               cv::Mat& color_only) {
    CV_Assert(frame.type() == CV_8UC3);
    // Fresh images, each byte written once from the cleaned bits.
    mask = cv::Mat(frame.size(), CV_8UC1);
    color_only = cv::Mat(frame.size(), frame.type());
    expand(clean_bits(frame, color), frame, mask, &color_only);
}

}  // namespace fast_mask
