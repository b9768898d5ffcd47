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
    // With `for_opening` the row is only ever opened (3x3): pixels whose
    // decision no erosion window can see may stay clear (see opening_reach).
    RowWriter(const uchar* bgr, uint64_t* bits, const ColourTable& table, bool for_opening = false)
        : bgr_(bgr), bits_(bits), table_(table), for_opening_(for_opening) {}
    bool hit(int x) const {
        const uchar* p = bgr_ + 3 * x;
        return table_.contains(p[0], p[1], p[2]);
    }
    void decide(int x) { bits_[x >> 6] |= uint64_t{hit(x)} << (x & 63); }
    // Stores the decisions of 32 pixels starting at x, a multiple of 32.
    void set_block(int x, uint32_t set) { bits_[x >> 6] |= uint64_t{set} << (x & 63); }
    const ColourTable& table() const { return table_; }
    const uchar* bgr() const { return bgr_; }
    bool for_opening() const { return for_opening_; }

private:
    const uchar* bgr_;
    uint64_t* bits_;
    const ColourTable& table_;
    bool for_opening_;
};

// The prefilter is a cheap necessary condition: red needs R strictly above G
// and B and at its value floor (V = R); blue needs B above R and V = max(B, G)
// at its floor (the AVX2 scan adds a loose saturation bound). Pixels failing
// it are 0 without a lookup. Each scan handles a prefix of the row and
// returns where it stopped; the caller decides the rest one by one.

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ARMOR_HAVE_AVX2_PATH 1

// 96 bytes: one mask byte per byte of a run of 32 BGR pixels.
struct ByteMask96 {
    alignas(32) uint8_t bytes[96];
};

// The bytes of a 96-byte run that can hold a colour's value V: R for red
// (V = R when R is above G and B), B and G for blue (B above R).
template <TargetColor kColor>
constexpr ByteMask96 make_value_bytes() {
    ByteMask96 value{};
    for (int k = 0; k < 96; ++k) {
        const bool red_byte = k % 3 == 2;
        value.bytes[k] = (kColor == TargetColor::kRed) == red_byte ? 0xff : 0;
    }
    return value;
}
constexpr ByteMask96 kRedValueBytes = make_value_bytes<TargetColor::kRed>();
constexpr ByteMask96 kBlueValueBytes = make_value_bytes<TargetColor::kBlue>();

// The 32 bytes at `p` where `keep` is 0xff, 0 elsewhere.
__attribute__((target("avx2"))) inline __m256i masked_load_avx2(const uchar* p,
                                                                const uint8_t* keep) {
    return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(keep)));
}

// False when no pixel of the 32 at `p` (96 bytes) can pass: the colour's
// value channel(s) never reach its floor. Most blocks of a dark arena stop here.
template <TargetColor kColor>
__attribute__((target("avx2"))) inline bool may_pass_avx2(const uchar* p) {
    const __m256i floor = _mm256_set1_epi8(
        static_cast<char>((kColor == TargetColor::kRed ? kRedMinValue : kBlueMinValue) - 1));
    const uint8_t* value_bytes =
        kColor == TargetColor::kRed ? kRedValueBytes.bytes : kBlueValueBytes.bytes;
    const __m256i brightest =
        _mm256_max_epu8(_mm256_max_epu8(masked_load_avx2(p, value_bytes),
                                        masked_load_avx2(p + 32, value_bytes + 32)),
                        masked_load_avx2(p + 64, value_bytes + 64));
    const __m256i above_floor = _mm256_subs_epu8(brightest, floor);
    return !_mm256_testz_si256(above_floor, above_floor);
}

// 0xff at the bytes of a 96-byte run of 32 BGR pixels that start a pixel.
constexpr ByteMask96 make_pixel_starts() {
    ByteMask96 starts{};
    for (int k = 0; k < 96; ++k) starts.bytes[k] = k % 3 == 0 ? 0xff : 0;
    return starts;
}
constexpr ByteMask96 kPixelStarts = make_pixel_starts();

// Bytes n.. of `v` moved down to byte 0, zeros shifted in at the top.
template <int n>
__attribute__((target("avx2"))) inline __m256i shift_down_avx2(__m256i v) {
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, n);
}

// False when no pixel of the 32 at `p` has B strictly above R, which every
// blue pixel needs. Loads at +0 and +2 line up B and R at every pixel's
// first byte without de-interleaving, so it reads two bytes past the 96;
// with kAtRowEnd those need not be readable: the last third takes R from
// shifting its one load, and the bytes shifted in land only where no pixel
// starts.
template <bool kAtRowEnd = false>
__attribute__((target("avx2"))) inline bool may_beat_red_avx2(const uchar* p) {
    __m256i any = _mm256_setzero_si256();
    for (int k = 0; k < 3; ++k) {
        const uchar* q = p + 32 * k;
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
        const __m256i r = kAtRowEnd && k == 2
                              ? shift_down_avx2<2>(b)
                              : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2));
        const __m256i lead = _mm256_subs_epu8(b, r);
        any = _mm256_or_si256(any, _mm256_and_si256(
                                       lead, _mm256_load_si256(reinterpret_cast<const __m256i*>(
                                                 kPixelStarts.bytes + 32 * k))));
    }
    return !_mm256_testz_si256(any, any);
}

// De-interleaving 16 pixels held as the 48 bytes x0, x1, x2 of one 128-bit
// lane each: channel c of pixel j is byte 3j + c, i.e. register (3j + c) / 16
// at position (3j + c) % 16. Those positions differ for every j, so two
// blends gather the channel's 16 bytes in one register and one shuffle puts
// them in pixel order.
struct ChannelGather {
    alignas(32) uint8_t from_x1[3][32];  // 0xff where the channel's byte is in x1
    alignas(32) uint8_t from_x2[3][32];  // ... in x2
    alignas(32) uint8_t order[3][32];    // shuffle: pixel j takes position (3j + c) % 16
};
constexpr ChannelGather make_channel_gather() {
    ChannelGather t{};
    for (int c = 0; c < 3; ++c) {
        for (int j = 0; j < 32; ++j) {
            const int byte = 3 * (j % 16) + c;  // within the lane's 48
            const int position = byte % 16 + 16 * (j / 16);
            t.from_x1[c][position] = byte / 16 == 1 ? 0xff : 0;
            t.from_x2[c][position] = byte / 16 == 2 ? 0xff : 0;
            t.order[c][j] = static_cast<uint8_t>(byte % 16);
        }
    }
    return t;
}
constexpr ChannelGather kChannelGather = make_channel_gather();

struct Planes {
    __m256i b, g, r;  // byte i: channel of pixel i
};

// Bytes lo..lo+15 of `p` in the low lane and hi..hi+15 in the high lane.
__attribute__((target("avx2"))) inline __m256i load_lanes(const uchar* p, int lo, int hi) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + lo))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + hi)), 1);
}

__attribute__((target("avx2"))) inline __m256i table_row(const uint8_t* bytes) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

__attribute__((target("avx2"))) inline __m256i channel_plane(const __m256i (&x)[3], int c) {
    const __m256i gathered =
        _mm256_blendv_epi8(_mm256_blendv_epi8(x[0], x[1], table_row(kChannelGather.from_x1[c])),
                           x[2], table_row(kChannelGather.from_x2[c]));
    return _mm256_shuffle_epi8(gathered, table_row(kChannelGather.order[c]));
}

// The 32 pixels at `p` (exactly 96 bytes read) as three channel planes:
// pixels 0-15 in the low lanes, 16-31 in the high lanes.
__attribute__((target("avx2"))) inline Planes deinterleave_avx2(const uchar* p) {
    const __m256i x[3] = {load_lanes(p, 0, 48), load_lanes(p, 16, 64), load_lanes(p, 32, 80)};
    return {channel_plane(x, 0), channel_plane(x, 1), channel_plane(x, 2)};
}

// Byte-wise v >> n (16-bit shifts with the bits that crossed a byte masked off).
template <int n>
__attribute__((target("avx2"))) inline __m256i shift_bytes_right(__m256i v) {
    return _mm256_and_si256(_mm256_srli_epi16(v, n), _mm256_set1_epi8(static_cast<char>(0xff >> n)));
}

// 0xff where a <= b (unsigned bytes).
__attribute__((target("avx2"))) inline __m256i at_most(__m256i a, __m256i b) {
    return _mm256_cmpeq_epi8(_mm256_subs_epu8(a, b), _mm256_setzero_si256());
}

// 0xff where a > b (unsigned bytes): the saturating difference is non-zero.
__attribute__((target("avx2"))) inline __m256i greater(__m256i a, __m256i b) {
    return _mm256_xor_si256(at_most(a, b), _mm256_set1_epi8(-1));
}

// Per-pixel bits of a block: `candidate` is a cheap necessary condition for
// the colour, `sure` a cheap sufficient one (a subset of `candidate`). Only
// candidates that are not sure need the exact table.
struct BlockBits {
    uint32_t candidate;
    uint32_t sure;
};

// Saturation tests before rounding, 255 * diff / value >= k for k = 3 * w,
// as 85 * diff - w * value >= 0: one multiply-add per pixel pair of
// (diff, value) bytes, exact in 16 bits. 0xff where it holds.
struct SaturationPairs {
    __m256i low, high;  // (diff, value) byte pairs of pixels 0-7 | 16-23 and 8-15 | 24-31
};

__attribute__((target("avx2"))) inline SaturationPairs saturation_pairs(__m256i diff,
                                                                        __m256i value) {
    return {_mm256_unpacklo_epi8(diff, value), _mm256_unpackhi_epi8(diff, value)};
}

template <int w>
__attribute__((target("avx2"))) inline __m256i saturation_at_least(const SaturationPairs& pairs) {
    // Per 16-bit lane: low byte 85 for diff, high byte -w for value.
    const __m256i weights =
        _mm256_set1_epi16(static_cast<short>(static_cast<uint16_t>(((256 - w) << 8) | 85)));
    const __m256i minus_one = _mm256_set1_epi16(-1);
    const __m256i low = _mm256_cmpgt_epi16(_mm256_maddubs_epi16(pairs.low, weights), minus_one);
    const __m256i high = _mm256_cmpgt_epi16(_mm256_maddubs_epi16(pairs.high, weights), minus_one);
    return _mm256_packs_epi16(low, high);
}

// Red needs V = R strictly above G and B (ties go to other hue sectors) and
// R at its floor. OpenCV's rounded S and H differ from 255 * diff / V and
// 30 * (G - B) / diff by less than 0.53, so S >= 43 needs 255 * diff >=
// 42 R, and H <= 25 or H >= 156 needs |G - B| within 7/8 of diff. A pixel
// is sure with 255 * diff >= 48 R (S >= 47) and |G - B| within 3/4 of diff
// (H within 23 of 0).
// Blue needs B above R and V = max(B, G) at its floor with min(G, R) at most
// V/4 (S >= 200). It is sure with B strictly above G and R (the blue
// sector), min(G, R) <= B/8 (S >= 223) and R - G <= diff/4 (hue at most
// 128; R below G only lowers it towards 90).
template <TargetColor kColor>
__attribute__((target("avx2"))) inline BlockBits classify_avx2(const uchar* p) {
    const Planes px = deinterleave_avx2(p);
    const __m256i floor = _mm256_set1_epi8(
        static_cast<char>((kColor == TargetColor::kRed ? kRedMinValue : kBlueMinValue) - 1));
    __m256i candidate;
    __m256i sure;
    if (kColor == TargetColor::kRed) {
        const __m256i low = _mm256_min_epu8(px.g, px.b);
        const __m256i diff = _mm256_subs_epu8(px.r, low);
        const __m256i green_blue_gap =
            _mm256_subs_epu8(_mm256_max_epu8(px.g, px.b), low);  // |G - B|
        candidate = _mm256_and_si256(_mm256_and_si256(greater(px.r, px.g), greater(px.r, px.b)),
                                     greater(px.r, floor));
        const SaturationPairs pairs = saturation_pairs(diff, px.r);
        candidate = _mm256_and_si256(
            _mm256_and_si256(candidate, saturation_at_least<14>(pairs)),
            at_most(green_blue_gap, _mm256_subs_epu8(diff, shift_bytes_right<3>(diff))));
        sure = _mm256_and_si256(
            candidate,
            _mm256_and_si256(saturation_at_least<16>(pairs),
                             at_most(green_blue_gap, _mm256_add_epi8(shift_bytes_right<1>(diff),
                                                                     shift_bytes_right<2>(diff)))));
    } else {
        const __m256i value = _mm256_max_epu8(px.b, px.g);
        const __m256i low = _mm256_min_epu8(px.g, px.r);
        candidate = _mm256_and_si256(
            _mm256_and_si256(greater(px.b, px.r), greater(value, floor)),
            at_most(low, shift_bytes_right<2>(value)));
        const __m256i diff = _mm256_subs_epu8(px.b, low);
        sure = _mm256_and_si256(
            _mm256_and_si256(candidate, greater(px.b, px.g)),
            _mm256_and_si256(at_most(low, shift_bytes_right<3>(px.b)),
                             at_most(_mm256_subs_epu8(px.r, px.g), shift_bytes_right<2>(diff))));
    }
    return {static_cast<uint32_t>(_mm256_movemask_epi8(candidate)),
            static_cast<uint32_t>(_mm256_movemask_epi8(sure))};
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

// The whole row, 32 pixels per step. Sure pixels are set at once; the rest
// of the candidates are looked up one by one, or from kGatherFrom of them on
// all 32 pixels by gathering, which is cheaper then. The last partial step
// runs on a zero-padded copy: black pixels never pass.
constexpr int kGatherFrom = 6;

// A mask that is opened next only keeps pixels of full 3x3 windows, so a
// pixel's decision matters only when some window holding it lies within the
// candidates; that window's row through the pixel is a run of three
// candidates containing it or next to it. Returns the block's pixels that
// may be such, assuming candidates beyond the block's ends (and at
// `beyond`, pixels past the row's end, which the erosion treats as set).
// The others may be left clear: the opening comes out the same.
inline uint32_t opening_reach(uint32_t candidate, uint32_t beyond) {
    const uint32_t c = candidate | beyond;
    const uint32_t centres = c & ((c << 1) | 1u) & ((c >> 1) | 0x80000000u);
    return centres | (centres << 1) | (centres >> 1) | 0x80000001u;
}

template <TargetColor kColor, bool kAtRowEnd = false>
__attribute__((target("avx2,popcnt"), noinline)) uint32_t decide_step_avx2(const RowWriter& row,
                                                                  const uchar* p, int x,
                                                                  uint32_t beyond = 0) {
    // Red blocks go straight to the classification: on arena footage most
    // blocks that reach here hold a pixel with R above G and B, so a like
    // early test (R above G and B) cost more than it saved, and so did an
    // early exit after the classification's first test.
    if constexpr (kColor == TargetColor::kBlue) {
        if (!may_beat_red_avx2<kAtRowEnd>(p)) return 0;
    }
    const BlockBits bits = classify_avx2<kColor>(p);
    const uint32_t reach = row.for_opening() ? opening_reach(bits.candidate, beyond) : ~0u;
    const uint32_t unsure = bits.candidate & ~bits.sure & reach;
    if (unsure == 0) return bits.sure & reach;
    if (__builtin_popcount(unsure) >= kGatherFrom) {
        return decide_block_avx2(p, row.table().bits()) & reach;
    }
    uint32_t set = bits.sure & reach;
    for (uint32_t b = unsure; b != 0; b &= b - 1) {
        const int offset = __builtin_ctz(b);
        set |= uint32_t{row.hit(x + offset)} << offset;
    }
    return set;
}

template <TargetColor kColor>
__attribute__((target("avx2,popcnt"))) int scan_avx2(RowWriter& row, int cols) {
    const uchar* bgr = row.bgr();
    int x = 0;
    // A blue step reads two bytes past its 32 pixels, so it needs a 33rd pixel.
    // The quick reject stays in the loop; the rest is a call for the few
    // blocks that get past it.
    for (; x + 33 <= cols; x += 32) {
        if (!may_pass_avx2<kColor>(bgr + 3 * x)) continue;
        // Unconditional: whether a block sets bits is hard to predict.
        row.set_block(x, decide_step_avx2<kColor>(row, bgr + 3 * x, x));
    }
    if (x + 32 == cols) {
        if (may_pass_avx2<kColor>(bgr + 3 * x)) {
            const uint32_t set = decide_step_avx2<kColor, true>(row, bgr + 3 * x, x);
            if (set != 0) row.set_block(x, set);
        }
        x = cols;
    }
    if (x < cols) {
        alignas(32) uchar padded[96 + 32] = {};
        std::memcpy(padded, bgr + 3 * x, 3 * static_cast<size_t>(cols - x));
        // Padding pixels are black, so they never set a bit past the row's end;
        // the lookups read the copy.
        const RowWriter tail(padded, nullptr, row.table(), row.for_opening());
        const uint32_t beyond = ~0u << (cols - x);
        const uint32_t set = may_pass_avx2<kColor>(padded)
                                 ? decide_step_avx2<kColor>(tail, padded, 0, beyond)
                                 : 0;
        if (set != 0) row.set_block(x, set);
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
template <TargetColor kColor, bool kForOpening = false>
void threshold_row(const uchar* bgr, uint64_t* bits, int cols, const ColourTable& table,
                   bool use_avx2) {
    RowWriter row(bgr, bits, table, kForOpening);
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
void expand_empty_row(int y, cv::Mat& mask, cv::Mat* color_only) {
    std::memset(mask.ptr<uchar>(y), 0, mask.cols);
    if (color_only != nullptr) {
        std::memset(color_only->ptr<uchar>(y), 0, 3 * static_cast<size_t>(color_only->cols));
    }
}

void expand_row(const BitMask& bits, int y, const cv::Mat& frame, cv::Mat& mask,
                cv::Mat* color_only, bool use_avx2) {
    const int cols = bits.cols();
    if (!bits.nonzero(y)) {
        expand_empty_row(y, mask, color_only);
        return;
    }
    uchar* mask_out = mask.ptr<uchar>(y);
    uchar* color_out = color_only != nullptr ? color_only->ptr<uchar>(y) : nullptr;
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

void expand(const BitMask& bits, const cv::Mat& frame, cv::Mat& mask, cv::Mat* color_only) {
    const bool use_avx2 = prefer_avx2();
    for (int y = 0; y < bits.rows(); ++y) expand_row(bits, y, frame, mask, color_only, use_avx2);
}

// Threshold, opening, closing and output in one sweep down the frame. Each
// 3x3 step needs its source rows y - 1..y + 1, so stage k works k rows behind
// the threshold and the output row y is written while the frame rows around
// it are still in cache. Every stage keeps only a ring of its last rows.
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

void clean_and_expand(const cv::Mat& frame, TargetColor color, cv::Mat& mask,
                      cv::Mat* color_only, std::vector<mask_rows::RowExtent>* row_extents) {
    const int rows = frame.rows;
    if (row_extents != nullptr) row_extents->assign(static_cast<size_t>(rows), {});
    const int cols = frame.cols;
    const bool use_avx2 = prefer_avx2();
    BitMask thresholded(rows, cols, true);
    BitMask eroded(rows, cols, true);
    BitMask opened(rows, cols, true);
    BitMask dilated(rows, cols, true);
    BitMask cleaned(rows, cols, true);
    std::vector<uint64_t> erode_column(thresholded.words_per_row() + 2, ~uint64_t{0});
    std::vector<uint64_t> dilate_column(thresholded.words_per_row() + 2, 0);
    const ColourTable* table = color == TargetColor::kNone ? nullptr : &colour_table(color);
    // Thresholded rows are only opened, so pixels no erosion window can see may stay clear.
    const auto row_pass = color == TargetColor::kRed ? threshold_row<TargetColor::kRed, true>
                                                     : threshold_row<TargetColor::kBlue, true>;
    constexpr int kLag = 4;  // erode, dilate, dilate, erode
    // After this many empty threshold rows every stage's rows in reach are
    // empty too (a stage k rows behind depends on threshold rows within k of
    // its own, and a skipped step leaves ring slots holding rows from up to
    // four steps earlier), so a step only has to clear its output row.
    constexpr int kQuietRows = 13;
    int quiet = 0;  // consecutive empty threshold rows up to row y
    for (int y = 0; y < rows + kLag; ++y) {
        if (y < rows) {
            thresholded.clear_row(y);
            if (table != nullptr) {
                row_pass(frame.ptr<uchar>(y), thresholded.row(y), cols, *table, use_avx2);
                thresholded.set_span(y, {0, thresholded.words_per_row()});
            }
            quiet = thresholded.nonzero(y) ? 0 : quiet + 1;
        } else {
            ++quiet;  // rows below the image are empty
        }
        if (quiet >= kQuietRows) {
            if (y - kLag >= 0) expand_empty_row(y - kLag, mask, color_only);
            continue;
        }
        auto due = [&](int lag) { return y - lag >= 0 && y - lag < rows; };
        if (due(1)) morph_step<MorphOp::kErode>(thresholded, eroded, erode_column, y - 1);
        if (due(2)) morph_step<MorphOp::kDilate>(eroded, opened, dilate_column, y - 2);
        if (due(3)) morph_step<MorphOp::kDilate>(opened, dilated, dilate_column, y - 3);
        if (due(4)) {
            morph_step<MorphOp::kErode>(dilated, cleaned, erode_column, y - 4);
            expand_row(cleaned, y - 4, frame, mask, color_only, use_avx2);
            if (row_extents != nullptr) (*row_extents)[y - 4] = extent_of(cleaned, y - 4);
        }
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
    clean_and_expand(frame, color, mask, nullptr, nullptr);
    return mask;
}

void clean_mask_and_color_only(const cv::Mat& frame, TargetColor color, cv::Mat& mask,
                               cv::Mat& color_only,
                               std::vector<mask_rows::RowExtent>* row_extents) {
    CV_Assert(frame.type() == CV_8UC3);
    // Fresh images, each byte written once from the cleaned bits.
    mask = cv::Mat(frame.size(), CV_8UC1);
    color_only = cv::Mat(frame.size(), frame.type());
    clean_and_expand(frame, color, mask, &color_only, row_extents);
}

}  // namespace fast_mask
