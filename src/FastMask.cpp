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
    return (hsv[2] >= kRedMinValue) & (((h <= 25) & (s >= 43)) | ((h >= 156) & (s >= 46)));
}

inline bool is_blue(int b, int g, int r) {
    const cv::Vec3b hsv = hsv_of(b, g, r);
    const int h = hsv[0];
    return (hsv[2] >= kBlueMinValue) & (h >= 83) & (h <= 130) & (hsv[1] >= 200);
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

// Writes mask bytes of one row and tracks the columns set.
class RowWriter {
public:
    RowWriter(const uchar* bgr, uchar* out, int cols, const ColourTable& table)
        : bgr_(bgr), out_(out), table_(table), span_{cols, 0} {}
    void decide(int x) {
        const uchar* p = bgr_ + 3 * x;
        const bool hit = table_.contains(p[0], p[1], p[2]);
        out_[x] = static_cast<uchar>(-static_cast<int>(hit));
        span_.lo = hit ? std::min(span_.lo, x) : span_.lo;
        span_.hi = hit ? x + 1 : span_.hi;
    }
    // Records the columns of a run of 32 decided pixels starting at x.
    void mark_block(int x, uint32_t set) {
        if (set == 0) return;
        span_.lo = std::min(span_.lo, x + __builtin_ctz(set));
        span_.hi = std::max(span_.hi, x + 32 - __builtin_clz(set));
    }
    const ColourTable& table() const { return table_; }
    uchar* out() const { return out_; }
    const uchar* bgr() const { return bgr_; }
    Span span() const { return span_.lo < span_.hi ? span_ : Span{}; }

private:
    const uchar* bgr_;
    uchar* out_;
    const ColourTable& table_;
    Span span_;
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

// Candidate bits of 32 pixels at `p` (96 bytes, plus 2 readable bytes after
// them), one 32-bit word per third of the run, set at each passing pixel's
// first byte. Loads at +0, +1 and +2 bytes line up B, G and R at every pixel's
// first byte without de-interleaving; the other bytes are masked off.
// Returns false, leaving `bits` unset, when no pixel can pass.
template <TargetColor kColor>
__attribute__((target("avx2"))) inline bool candidate_bits_avx2(const uchar* p, uint32_t bits[3]) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i floor = _mm256_set1_epi8(
        static_cast<char>((kColor == TargetColor::kRed ? kRedMinValue : kBlueMinValue) - 1));
    // Quick reject first: both colours need some channel above the value floor.
    const __m256i brightest = _mm256_max_epu8(
        _mm256_max_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64)));
    if (_mm256_testz_si256(_mm256_subs_epu8(brightest, floor), _mm256_subs_epu8(brightest, floor))) {
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
        const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k + 1));
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k + 2));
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
        bits[k] = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(pass, zero)));
    }
    return (bits[0] | bits[1] | bits[2]) != 0;
}

// Exact decisions for the 32 pixels at `p` (96 bytes) through the colour
// table, eight pixels per gather, written as mask bytes to `out`. Returns a
// bit per pixel that was set.
__attribute__((target("avx2"))) inline uint32_t decide_block_avx2(const uchar* p,
                                                                   const uint8_t* table,
                                                                   uchar* out) {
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
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), mask);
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
    uint32_t bits[3];
    // Two words rather than three: every loop exit is a likely mispredict.
    auto decide_candidates = [&](int x, int limit) {
        for (uint64_t b = bits[0] | (uint64_t{bits[1]} << 32); b != 0; b &= b - 1) {
            const int pixel = x + __builtin_ctzll(b) / 3;
            if (pixel < limit) row.decide(pixel);
        }
        for (uint32_t b = bits[2]; b != 0; b &= b - 1) {
            const int pixel = x + (64 + __builtin_ctz(b)) / 3;
            if (pixel < limit) row.decide(pixel);
        }
    };
    int x = 0;
    // A full step reads two bytes past its 32 pixels, so it needs a 33rd pixel.
    for (; x + 33 <= cols; x += 32) {
        if (!candidate_bits_avx2<kColor>(bgr + 3 * x, bits)) {
            std::memset(row.out() + x, 0, 32);
        } else if (__builtin_popcount(bits[0]) + __builtin_popcount(bits[1]) +
                       __builtin_popcount(bits[2]) >= kGatherFrom) {
            row.mark_block(x, decide_block_avx2(bgr + 3 * x, row.table().bits(), row.out() + x));
        } else {
            std::memset(row.out() + x, 0, 32);
            decide_candidates(x, cols);
        }
    }
    if (x < cols) {
        alignas(32) uchar padded[96 + 32] = {};
        std::memcpy(padded, bgr + 3 * x, 3 * (cols - x));
        std::memset(row.out() + x, 0, cols - x);
        if (candidate_bits_avx2<kColor>(padded, bits)) decide_candidates(x, cols);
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
    const cv::v_uint8x16 zero = cv::v_setzero_u8();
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
        cv::v_store(row.out() + x, zero);
        for (unsigned bits = static_cast<unsigned>(cv::v_signmask(candidate)); bits != 0;
             bits &= bits - 1) {
            row.decide(x + __builtin_ctz(bits));
        }
    }
#endif
    (void)cols;
    return x;
}

// One mask row from one BGR row; returns the columns holding 255.
template <TargetColor kColor>
Span threshold_row(const uchar* bgr, uchar* out, int cols, const ColourTable& table,
                   bool use_avx2) {
    RowWriter row(bgr, out, cols, table);
    int x;
#ifdef ARMOR_HAVE_AVX2_PATH
    x = use_avx2 ? scan_avx2<kColor>(row, cols) : scan_universal<kColor>(row, cols);
#else
    (void)use_avx2;
    x = scan_universal<kColor>(row, cols);
#endif
    for (; x < cols; ++x) row.decide(x);
    return row.span();
}

enum class MorphOp { kErode, kDilate };

template <MorphOp kOp>
inline uchar pick(uchar a, uchar b) {
    return kOp == MorphOp::kErode ? std::min(a, b) : std::max(a, b);
}

uint64_t load_word(const uchar* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

#ifdef ARMOR_HAVE_AVX2_PATH
template <MorphOp kOp>
__attribute__((target("avx2"))) inline __m256i pick_avx2(__m256i a, __m256i b) {
    return kOp == MorphOp::kErode ? _mm256_min_epu8(a, b) : _mm256_max_epu8(a, b);
}

template <MorphOp kOp>
__attribute__((target("avx2"))) int vertical_avx2(const uchar* a, const uchar* b, const uchar* c,
                                                  uchar* dst, int n) {
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        const __m256i vc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                            pick_avx2<kOp>(pick_avx2<kOp>(va, vb), vc));
    }
    return i;
}

template <MorphOp kOp>
__attribute__((target("avx2"))) int horizontal_avx2(const uchar* src, uchar* dst, int n) {
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i mid = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 1));
        const __m256i right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 2));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                            pick_avx2<kOp>(pick_avx2<kOp>(left, mid), right));
    }
    return i;
}
#endif

// dst[i] = op(a[i], b[i], c[i]) for i in [0, n).
template <MorphOp kOp>
void combine_vertical(const uchar* a, const uchar* b, const uchar* c, uchar* dst, int n,
                      bool use_avx2) {
    int i = 0;
#ifdef ARMOR_HAVE_AVX2_PATH
    if (use_avx2) i = vertical_avx2<kOp>(a, b, c, dst, n);
#else
    (void)use_avx2;
#endif
#if CV_SIMD128
    constexpr int kLanes = cv::v_uint8x16::nlanes;
    for (; i + kLanes <= n; i += kLanes) {
        const cv::v_uint8x16 va = cv::v_load(a + i);
        const cv::v_uint8x16 vb = cv::v_load(b + i);
        const cv::v_uint8x16 vc = cv::v_load(c + i);
        cv::v_store(dst + i, kOp == MorphOp::kErode ? cv::v_min(cv::v_min(va, vb), vc)
                                                    : cv::v_max(cv::v_max(va, vb), vc));
    }
#endif
    for (; i < n; ++i) dst[i] = pick<kOp>(pick<kOp>(a[i], b[i]), c[i]);
}

// dst[i] = op(src[i], src[i + 1], src[i + 2]) for i in [0, n).
template <MorphOp kOp>
void combine_horizontal(const uchar* src, uchar* dst, int n, bool use_avx2) {
    int i = 0;
#ifdef ARMOR_HAVE_AVX2_PATH
    if (use_avx2) i = horizontal_avx2<kOp>(src, dst, n);
#else
    (void)use_avx2;
#endif
#if CV_SIMD128
    constexpr int kLanes = cv::v_uint8x16::nlanes;
    for (; i + kLanes <= n; i += kLanes) {
        const cv::v_uint8x16 left = cv::v_load(src + i);
        const cv::v_uint8x16 mid = cv::v_load(src + i + 1);
        const cv::v_uint8x16 right = cv::v_load(src + i + 2);
        cv::v_store(dst + i, kOp == MorphOp::kErode ? cv::v_min(cv::v_min(left, mid), right)
                                                    : cv::v_max(cv::v_max(left, mid), right));
    }
#endif
    for (; i < n; ++i) dst[i] = pick<kOp>(pick<kOp>(src[i], src[i + 1]), src[i + 2]);
}

// Columns of `row` in [lo, hi) holding a non-zero value, as a tight span.
Span tight_span(const uchar* row, int lo, int hi) {
    while (lo + 32 <= hi && (load_word(row + lo) | load_word(row + lo + 8) |
                             load_word(row + lo + 16) | load_word(row + lo + 24)) == 0) {
        lo += 32;
    }
    while (lo + 8 <= hi && load_word(row + lo) == 0) lo += 8;
    while (lo < hi && row[lo] == 0) ++lo;
    while (hi - 8 >= lo && load_word(row + hi - 8) == 0) hi -= 8;
    while (hi > lo && row[hi - 1] == 0) --hi;
    return lo < hi ? Span{lo, hi} : Span{};
}

// Columns of output row y that can become non-zero, from the input spans of
// rows y-1..y+1 that lie inside the image. Erosion keeps a pixel only where
// every neighbour inside the image is set; dilation spreads by one pixel.
template <MorphOp kOp>
Span candidate_span(const RowSpans& spans, int y, int cols) {
    const int first = std::max(y - 1, 0);
    const int last = std::min(y + 1, static_cast<int>(spans.size()) - 1);
    if (kOp == MorphOp::kErode) {
        Span s{0, cols};
        for (int i = first; i <= last; ++i) {
            if (spans[i].empty()) return Span{};
            s.lo = std::max(s.lo, spans[i].lo);
            s.hi = std::min(s.hi, spans[i].hi);
        }
        return s.empty() ? Span{} : s;
    }
    Span s{cols, 0};
    for (int i = first; i <= last; ++i) {
        if (spans[i].empty()) continue;
        s.lo = std::min(s.lo, spans[i].lo);
        s.hi = std::max(s.hi, spans[i].hi);
    }
    if (s.lo >= s.hi) return Span{};
    return Span{std::max(s.lo - 1, 0), std::min(s.hi + 1, cols)};
}

// One 3x3 rectangular erosion or dilation. Pixels outside the image are
// neutral (as with OpenCV's default morphology border), so they never change
// a result; a missing neighbour row is stood in for by the row itself, which
// min and max ignore alike. `src` must be zero outside `src_spans`; `dst`
// must be all zero on entry and is written only inside the returned spans.
template <MorphOp kOp>
RowSpans morph3x3(const cv::Mat& src, const RowSpans& src_spans, cv::Mat& dst,
                  std::vector<uchar>& padded, bool use_avx2) {
    const int rows = src.rows;
    const int cols = src.cols;
    const uchar neutral = kOp == MorphOp::kErode ? 255 : 0;
    RowSpans dst_spans(rows);
    padded[0] = neutral;
    padded[cols + 1] = neutral;
    for (int y = 0; y < rows; ++y) {
        const Span out = candidate_span<kOp>(src_spans, y, cols);
        if (out.empty()) continue;
        // Vertical pass over the output span widened by one column each side,
        // into padded[1 + x] for column x.
        const int lo = std::max(out.lo - 1, 0);
        const int hi = std::min(out.hi + 1, cols);
        const uchar* above = src.ptr<uchar>(y > 0 ? y - 1 : y);
        const uchar* below = src.ptr<uchar>(y + 1 < rows ? y + 1 : y);
        combine_vertical<kOp>(above + lo, src.ptr<uchar>(y) + lo, below + lo,
                              padded.data() + 1 + lo, hi - lo, use_avx2);
        // Horizontal pass: padded[x], padded[x+1], padded[x+2] are columns x-1, x, x+1.
        uchar* dst_row = dst.ptr<uchar>(y);
        combine_horizontal<kOp>(padded.data() + out.lo, dst_row + out.lo, out.hi - out.lo,
                                use_avx2);
        dst_spans[y] = tight_span(dst_row, out.lo, out.hi);
    }
    return dst_spans;
}

void clear_spans(cv::Mat& image, const RowSpans& spans) {
    for (int y = 0; y < image.rows; ++y) {
        if (!spans[y].empty()) {
            std::memset(image.ptr<uchar>(y) + spans[y].lo, 0, spans[y].hi - spans[y].lo);
        }
    }
}

bool prefer_avx2() {
#ifdef ARMOR_HAVE_AVX2_PATH
    return cpu_has_avx2() && !avx2_disabled_for_testing;
#else
    return false;
#endif
}

}  // namespace

void disable_avx2_for_testing(bool disabled) { avx2_disabled_for_testing = disabled; }

cv::Mat threshold(const cv::Mat& frame, TargetColor color, RowSpans* spans) {
    CV_Assert(frame.type() == CV_8UC3);
    cv::Mat mask(frame.size(), CV_8UC1);
    RowSpans row_spans(frame.rows);
    if (color == TargetColor::kNone) {
        mask.setTo(0);
    } else {
        const auto row_pass = color == TargetColor::kRed ? threshold_row<TargetColor::kRed>
                                                         : threshold_row<TargetColor::kBlue>;
        const ColourTable& table = colour_table(color);
        const bool use_avx2 = prefer_avx2();
        for (int y = 0; y < frame.rows; ++y) {
            row_spans[y] = row_pass(frame.ptr<uchar>(y), mask.ptr<uchar>(y), frame.cols, table,
                                    use_avx2);
        }
    }
    if (spans) *spans = std::move(row_spans);
    return mask;
}

cv::Mat clean_mask(const cv::Mat& frame, TargetColor color, RowSpans* spans) {
    RowSpans raw_spans;
    // Two images take turns: `mask` starts as the thresholded mask and ends as
    // the result, `scratch` holds the steps in between. Each is cleared back
    // to zero over the spans it held before it is written again, which costs
    // only as much as the mask holds.
    cv::Mat mask = threshold(frame, color, &raw_spans);
    cv::Mat scratch = cv::Mat::zeros(frame.size(), CV_8UC1);
    std::vector<uchar> padded(frame.cols + 2);
    const bool use_avx2 = prefer_avx2();

    // Opening then closing: erode, dilate, dilate, erode.
    const RowSpans opened_eroded =
        morph3x3<MorphOp::kErode>(mask, raw_spans, scratch, padded, use_avx2);
    clear_spans(mask, raw_spans);
    const RowSpans opened = morph3x3<MorphOp::kDilate>(scratch, opened_eroded, mask, padded, use_avx2);
    clear_spans(scratch, opened_eroded);
    const RowSpans closed_dilated =
        morph3x3<MorphOp::kDilate>(mask, opened, scratch, padded, use_avx2);
    clear_spans(mask, opened);
    RowSpans closed = morph3x3<MorphOp::kErode>(scratch, closed_dilated, mask, padded, use_avx2);
    if (spans) *spans = std::move(closed);
    return mask;
}

cv::Mat masked_copy(const cv::Mat& frame, const cv::Mat& mask, const RowSpans& spans) {
    CV_Assert(frame.type() == CV_8UC3 && mask.type() == CV_8UC1 && frame.size() == mask.size());
    cv::Mat out(frame.size(), frame.type());
    for (int y = 0; y < frame.rows; ++y) {
        const Span span = spans[y];
        const uchar* m = mask.ptr<uchar>(y);
        const uchar* src = frame.ptr<uchar>(y);
        uchar* dst = out.ptr<uchar>(y);
        // Row by row, so the copies land on lines the clearing just brought in.
        std::memset(dst, 0, 3 * static_cast<size_t>(frame.cols));
        // Copy whole runs of set mask bytes at once; skip clear ones a word at a time.
        int x = span.lo;
        while (x < span.hi) {
            while (x + 8 <= span.hi && load_word(m + x) == 0) x += 8;
            while (x < span.hi && m[x] == 0) ++x;
            const int run_start = x;
            while (x < span.hi && m[x] != 0) ++x;
            std::memcpy(dst + 3 * run_start, src + 3 * run_start, 3 * (x - run_start));
        }
    }
    return out;
}

}  // namespace fast_mask
