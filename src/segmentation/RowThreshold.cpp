#include "RowThreshold.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <opencv2/core/hal/intrin.hpp>

#include "CpuFeatures.h"

namespace fast_mask {
namespace {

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

// The prefilter is a cheap necessary condition: for ranges in the red sector
// R strictly above G and B and at the value floor (V = R); in the blue sector
// B above R and V = max(B, G) at the floor (the AVX2 scan adds saturation
// bounds); elsewhere V at the floor. Pixels failing it are 0 without a lookup.
// Each scan handles a prefix of the row and returns where it stopped; the
// caller decides the rest one by one.

#ifdef ARMOR_HAVE_AVX2_PATH

// A ratio test's byte weights for each hue half of the red sector.
struct HalfWeights {
    __m256i rising;   // G >= B
    __m256i falling;  // G < B
};

// The prefilter's numbers as vectors (see avx2_bounds).
struct Avx2Bounds {
    __m256i floor;                                  // the value floor in every byte
    __m256i candidate_saturation, sure_saturation;  // the red first tests' weights
    __m256i candidate_hue, sure_hue;
    uint32_t sure_mask;          // all ones when sure pixels may skip the table
    bool refine;                 // undecided pixels get the hue halves' tests
    const Prefilter* prefilter;  // ... which are read from here when needed
};

// 96 bytes: one mask byte per byte of a run of 32 BGR pixels.
struct ByteMask96 {
    alignas(32) uint8_t bytes[96];
};

// The bytes of a 96-byte run that can hold a colour's value V: R for red
// (V = R when R is above G and B), B and G for blue (B above R).
template <Sector kSector>
constexpr ByteMask96 make_value_bytes() {
    ByteMask96 value{};
    for (int k = 0; k < 96; ++k) {
        const bool red_byte = k % 3 == 2;
        value.bytes[k] =
            kSector == Sector::kAny || (kSector == Sector::kRed) == red_byte ? 0xff : 0;
    }
    return value;
}
constexpr ByteMask96 kRedValueBytes = make_value_bytes<Sector::kRed>();
constexpr ByteMask96 kBlueValueBytes = make_value_bytes<Sector::kBlue>();
constexpr ByteMask96 kAnyValueBytes = make_value_bytes<Sector::kAny>();

// The 32 bytes at `p` where `keep` is 0xff, 0 elsewhere.
__attribute__((target("avx2"))) inline __m256i masked_load_avx2(const uchar* p,
                                                                const uint8_t* keep) {
    return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(keep)));
}

// Per byte, the brightest of the colour's value channel(s) of the 32 pixels
// at `p` (96 bytes) that share the byte's position modulo 32 (0 elsewhere).
template <Sector kSector>
__attribute__((target("avx2"), always_inline)) inline __m256i brightest_avx2(const uchar* p) {
    const uint8_t* value_bytes = kSector == Sector::kRed    ? kRedValueBytes.bytes
                                 : kSector == Sector::kBlue ? kBlueValueBytes.bytes
                                                            : kAnyValueBytes.bytes;
    return _mm256_max_epu8(_mm256_max_epu8(masked_load_avx2(p, value_bytes),
                                           masked_load_avx2(p + 32, value_bytes + 32)),
                           masked_load_avx2(p + 64, value_bytes + 64));
}

__attribute__((target("avx2"))) inline bool above_floor_avx2(__m256i brightest, __m256i floor) {
    const __m256i above = _mm256_subs_epu8(brightest, floor);
    return !_mm256_testz_si256(above, above);
}

// False when no pixel of the 32 at `p` (96 bytes) can pass: the colour's
// value channel(s) never reach its floor. Most blocks of a dark arena stop here.
// `floor` holds the value floor in every byte.
template <Sector kSector>
__attribute__((target("avx2"), always_inline)) inline bool may_pass_avx2(const uchar* p,
                                                                         __m256i floor) {
    return above_floor_avx2(brightest_avx2<kSector>(p), floor);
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
        any = _mm256_or_si256(
            any, _mm256_and_si256(lead, _mm256_load_si256(reinterpret_cast<const __m256i*>(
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
    return _mm256_and_si256(_mm256_srli_epi16(v, n),
                            _mm256_set1_epi8(static_cast<char>(0xff >> n)));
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

// Ratio tests p * x >= q * y on two byte quantities of each pixel: one
// multiply-add per pixel pair of (x, y) bytes, exact in 16 bits.
struct BytePairs {
    __m256i low, high;  // (x, y) byte pairs of pixels 0-7 | 16-23 and 8-15 | 24-31
};

__attribute__((target("avx2"))) inline BytePairs byte_pairs(__m256i x, __m256i y) {
    return {_mm256_unpacklo_epi8(x, y), _mm256_unpackhi_epi8(x, y)};
}

// p * x - q * y per pixel in 16 bits, in BytePairs' lane order: negative
// exactly where the test fails.
struct RatioMargins {
    __m256i low, high;
};

__attribute__((target("avx2"))) inline RatioMargins ratio_margins(const BytePairs& pairs,
                                                                  __m256i weights) {
    return {_mm256_maddubs_epi16(pairs.low, weights), _mm256_maddubs_epi16(pairs.high, weights)};
}

// Per pixel, in pixel order, a byte whose sign bit is set where `a` or `b`
// fails: the OR of two margins is negative when either is, and the signed
// pack keeps signs.
__attribute__((target("avx2"))) inline __m256i either_fails(const RatioMargins& a,
                                                            const RatioMargins& b) {
    return _mm256_packs_epi16(_mm256_or_si256(a.low, b.low), _mm256_or_si256(a.high, b.high));
}

// The pixels whose byte has its sign bit clear, as bits.
__attribute__((target("avx2"))) inline uint32_t sign_clear_bits(__m256i v) {
    return ~static_cast<uint32_t>(_mm256_movemask_epi8(v));
}

__attribute__((target("avx2"))) inline __m256i ratio_weights(const RatioTest& test) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(test.weights));
}

template <RatioTest HueHalfTests::*kTest>
__attribute__((target("avx2"))) inline HalfWeights half_weights(const Prefilter& prefilter) {
    return {ratio_weights(prefilter.halves[0].*kTest), ratio_weights(prefilter.halves[1].*kTest)};
}

// The prefilter's numbers as vectors, set up once per row.
__attribute__((target("avx2"))) inline Avx2Bounds avx2_bounds(const Prefilter& prefilter) {
    return {_mm256_set1_epi8(static_cast<char>(prefilter.value_floor)),
            ratio_weights(prefilter.first.candidate_saturation),
            ratio_weights(prefilter.first.sure_saturation),
            ratio_weights(prefilter.first.candidate_hue),
            ratio_weights(prefilter.first.sure_hue),
            prefilter.use_sure ? ~0u : 0u,
            prefilter.refine,
            &prefilter};
}

// 0xffff in the 16-bit lanes of the rising half's pixels, in the lane order
// of BytePairs.
struct HalfSelect {
    __m256i low, high;
};

// p * x - q * y with each pixel's own half's weights (see ratio_margins).
__attribute__((target("avx2"))) inline RatioMargins half_margins(const BytePairs& pairs,
                                                                 const HalfWeights& weights,
                                                                 const HalfSelect& rising) {
    return {_mm256_maddubs_epi16(pairs.low,
                                 _mm256_blendv_epi8(weights.falling, weights.rising, rising.low)),
            _mm256_maddubs_epi16(pairs.high,
                                 _mm256_blendv_epi8(weights.falling, weights.rising, rising.high))};
}

// Red sector: V = R strictly above G and B (ties go to other hue sectors)
// and R at the floor, then ratio tests of diff against V (saturation) and of
// |G - B| against diff (hue), one pair necessary, one sufficient (see
// Prefilter::first).
// Blue sector: B above R and V = max(B, G) at the floor with min(G, R) at
// most V/4 (which S >= 200 needs). It is sure with B strictly above G and R (the blue
// sector), min(G, R) <= B/8 (S >= 223) and R - G <= diff/4 (hue at most
// 128; R below G only lowers it towards 90).
// derive_prefilter proves both against the table before a rule uses them.
// Always inlined: the row scan's speed rests on it.
template <Sector kSector>
__attribute__((target("avx2"), always_inline)) inline BlockBits classify_avx2(
    const Planes& px, const Avx2Bounds& bounds) {
    const __m256i floor = bounds.floor;
    __m256i candidate;
    __m256i sure;
    if constexpr (kSector == Sector::kAny) {
        // The value floor alone: V = max(B, G, R).
        candidate = greater(_mm256_max_epu8(_mm256_max_epu8(px.b, px.g), px.r), floor);
        sure = _mm256_setzero_si256();
    } else if constexpr (kSector == Sector::kRed) {
        // Worked in sign bits (set where a pixel fails), so that each pair
        // of tests costs one OR and a pack, and the block one movemask each.
        const __m256i low = _mm256_min_epu8(px.g, px.b);
        const __m256i high = _mm256_max_epu8(px.g, px.b);
        const __m256i diff = _mm256_subs_epu8(px.r, low);
        const __m256i green_blue_gap = _mm256_subs_epu8(high, low);  // |G - B|
        // R above G, B and the floor: R - max(G, B, floor) saturates to 0 otherwise.
        const __m256i outside = _mm256_cmpeq_epi8(
            _mm256_subs_epu8(px.r, _mm256_max_epu8(high, floor)), _mm256_setzero_si256());
        const BytePairs saturation = byte_pairs(diff, px.r);
        const BytePairs hue = byte_pairs(diff, green_blue_gap);
        const __m256i not_candidate = _mm256_or_si256(
            outside, either_fails(ratio_margins(saturation, bounds.candidate_saturation),
                                  ratio_margins(hue, bounds.candidate_hue)));
        const __m256i not_sure = _mm256_or_si256(
            not_candidate, either_fails(ratio_margins(saturation, bounds.sure_saturation),
                                        ratio_margins(hue, bounds.sure_hue)));
        return {sign_clear_bits(not_candidate), sign_clear_bits(not_sure) & bounds.sure_mask};
    } else {
        const __m256i value = _mm256_max_epu8(px.b, px.g);
        const __m256i low = _mm256_min_epu8(px.g, px.r);
        candidate = _mm256_and_si256(_mm256_and_si256(greater(px.b, px.r), greater(value, floor)),
                                     at_most(low, shift_bytes_right<2>(value)));
        const __m256i diff = _mm256_subs_epu8(px.b, low);
        sure = _mm256_and_si256(
            _mm256_and_si256(candidate, greater(px.b, px.g)),
            _mm256_and_si256(at_most(low, shift_bytes_right<3>(px.b)),
                             at_most(_mm256_subs_epu8(px.r, px.g), shift_bytes_right<2>(diff))));
    }
    return {static_cast<uint32_t>(_mm256_movemask_epi8(candidate)),
            static_cast<uint32_t>(_mm256_movemask_epi8(sure)) & bounds.sure_mask};
}

// The red sector's second look at pixels the first tests leave undecided:
// each hue half (G >= B, G < B) has its own saturation and hue bounds, from
// the ranges that reach it, as exact ratio tests (see derive_red_halves).
// Both results only hold for candidates of classify_avx2<kRed>.
__attribute__((target("avx2"), always_inline)) inline BlockBits refine_red_avx2(
    const Planes& px, const Avx2Bounds& bounds) {
    const __m256i low = _mm256_min_epu8(px.g, px.b);
    const __m256i diff = _mm256_subs_epu8(px.r, low);
    const __m256i green_blue_gap = _mm256_subs_epu8(_mm256_max_epu8(px.g, px.b), low);
    const __m256i rising = at_most(px.b, px.g);
    const HalfSelect select{_mm256_unpacklo_epi8(rising, rising),
                            _mm256_unpackhi_epi8(rising, rising)};
    const BytePairs saturation = byte_pairs(diff, px.r);
    const BytePairs hue = byte_pairs(diff, green_blue_gap);
    // Pixels of hue 0 in either half (the zero tests are no tighter than the
    // rising half's own). Sign bits set where a pixel fails, as in
    // classify_avx2.
    const Prefilter& tests = *bounds.prefilter;
    const __m256i not_zero =
        either_fails(ratio_margins(hue, ratio_weights(tests.zero_hue)),
                     ratio_margins(saturation, ratio_weights(tests.zero_saturation)));
    const __m256i not_candidate = _mm256_and_si256(
        either_fails(half_margins(saturation,
                                  half_weights<&HueHalfTests::candidate_saturation>(tests), select),
                     half_margins(hue, half_weights<&HueHalfTests::candidate_hue>(tests), select)),
        not_zero);
    const __m256i not_sure = either_fails(
        half_margins(saturation, half_weights<&HueHalfTests::sure_saturation>(tests), select),
        half_margins(hue, half_weights<&HueHalfTests::sure_hue>(tests), select));
    return {sign_clear_bits(not_candidate), sign_clear_bits(not_sure)};
}

// The blue sector's second look at pixels the first tests leave undecided:
// those with B above G get exact ratio tests of saturation (diff against B)
// and hue (max(R - G, 0) against diff) from the ranges (see
// derive_blue_half); the others stay undecided. Both results only hold for
// candidates of classify_avx2<kBlue>.
__attribute__((target("avx2"), always_inline)) inline BlockBits refine_blue_avx2(
    const Planes& px, const Avx2Bounds& bounds) {
    const __m256i diff = _mm256_subs_epu8(px.b, _mm256_min_epu8(px.g, px.r));
    const BytePairs saturation = byte_pairs(diff, px.b);
    const BytePairs hue = byte_pairs(diff, _mm256_subs_epu8(px.r, px.g));
    const HueHalfTests& tests = bounds.prefilter->blue_half;
    const __m256i green_lead = at_most(px.b, px.g);  // B not above G: no second look
    // Sign bits set where a pixel fails, as in classify_avx2.
    const __m256i not_candidate = _mm256_andnot_si256(
        green_lead,
        either_fails(ratio_margins(saturation, ratio_weights(tests.candidate_saturation)),
                     ratio_margins(hue, ratio_weights(tests.candidate_hue))));
    const __m256i not_sure = _mm256_or_si256(
        green_lead, either_fails(ratio_margins(saturation, ratio_weights(tests.sure_saturation)),
                                 ratio_margins(hue, ratio_weights(tests.sure_hue))));
    return {sign_clear_bits(not_candidate), sign_clear_bits(not_sure)};
}

template <Sector kSector>
__attribute__((target("avx2"), always_inline)) inline BlockBits refine_avx2(
    const Planes& px, const Avx2Bounds& bounds) {
    if constexpr (kSector == Sector::kRed) return refine_red_avx2(px, bounds);
    return refine_blue_avx2(px, bounds);
}

// The whole row, 32 pixels per step. Sure pixels are set at once; the rest
// of the candidates are looked up one by one: on this project's CPUs (AMD
// Zen 2) eight-lane gathers from the table cost more than the same lookups
// one at a time, even for blocks where most pixels need one. The last
// partial step runs on a zero-padded copy: black pixels never pass.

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

// A block's first look: the pixels it sets at once and the candidates it
// leaves undecided.
struct FirstLook {
    uint32_t set;
    uint32_t unsure;
};

template <Sector kSector>
__attribute__((target("avx2"), always_inline)) inline FirstLook first_look_avx2(
    const RowWriter& row, const Avx2Bounds& bounds, const Planes& px, uint32_t beyond) {
    const BlockBits bits = classify_avx2<kSector>(px, bounds);
    const uint32_t reach = row.for_opening() ? opening_reach(bits.candidate, beyond) : ~0u;
    return {bits.sure & reach, bits.candidate & ~bits.sure & reach};
}

// The second look at the pixels a first look left undecided: returns those
// it sets and leaves in `unsure` the ones that still need the table.
template <Sector kSector>
__attribute__((target("avx2"), always_inline)) inline uint32_t second_look_avx2(
    const Avx2Bounds& bounds, const Planes& px, uint32_t& unsure) {
    if constexpr (kSector != Sector::kAny) {
        if (bounds.refine) {
            const BlockBits refined = refine_avx2<kSector>(px, bounds);
            const uint32_t set = unsure & refined.sure;
            unsure &= refined.candidate & ~refined.sure;
            return set;
        }
    }
    (void)bounds;
    (void)px;
    return 0;
}

template <Sector kSector, bool kAtRowEnd = false>
__attribute__((target("avx2,popcnt"), always_inline)) inline uint32_t decide_step_avx2(
    const RowWriter& row, const Avx2Bounds& bounds, const uchar* p, int x, int& second_looks,
    uint32_t beyond = 0) {
    // Red blocks go straight to the classification: on arena footage most
    // blocks that reach here hold a pixel with R above G and B, so a like
    // early test (R above G and B) cost more than it saved, and so did an
    // early exit after the classification's first test.
    if constexpr (kSector == Sector::kBlue) {
        if (!may_beat_red_avx2<kAtRowEnd>(p)) return 0;
    }
    const Planes px = deinterleave_avx2(p);
    const FirstLook first = first_look_avx2<kSector>(row, bounds, px, beyond);
    if (first.unsure == 0) return first.set;
    ++second_looks;
    uint32_t unsure = first.unsure;
    uint32_t set = first.set | second_look_avx2<kSector>(bounds, px, unsure);
    for (uint32_t b = unsure; b != 0; b &= b - 1) {
        const int offset = __builtin_ctz(b);
        set |= uint32_t{row.hit(x + offset)} << offset;
    }
    return set;
}

// The block of 32 pixels at column x, followed by at least one more pixel,
// once it may pass.
template <Sector kSector>
__attribute__((target("avx2,popcnt"), always_inline)) inline void decide_block_avx2(
    RowWriter& row, const Avx2Bounds& bounds, int x, int& second_looks) {
    // Unconditional: whether a block sets bits is hard to predict.
    row.set_block(x, decide_step_avx2<kSector>(row, bounds, row.bgr() + 3 * x, x, second_looks));
}

// What a row's scan of its block pairs saw, to choose the next row's scan.
struct PairCounts {
    int passed = 0;        // blocks whose value channel(s) reach the floor
    int second_looks = 0;  // blocks a first look left undecided pixels in
};

// The pairs of a row up to `end`, each block tested against the floor
// first. Cheapest where most blocks stay below it.
template <Sector kSector>
__attribute__((target("avx2,popcnt"), always_inline)) inline PairCounts sparse_pairs_avx2(
    RowWriter& row, const Avx2Bounds& bounds, int end) {
    // A copy the calls below cannot touch, so it stays in a register.
    const __m256i floor = bounds.floor;
    const uchar* bgr = row.bgr();
    PairCounts counts;
    // One test rejects two dark blocks, and a pair that may pass reuses the
    // halves' maxima.
    for (int x = 0; x < end; x += 64) {
        const __m256i first = brightest_avx2<kSector>(bgr + 3 * x);
        const __m256i second = brightest_avx2<kSector>(bgr + 3 * x + 96);
        if (!above_floor_avx2(_mm256_max_epu8(first, second), floor)) continue;
        if (above_floor_avx2(first, floor)) {
            ++counts.passed;
            decide_block_avx2<kSector>(row, bounds, x, counts.second_looks);
        }
        if (above_floor_avx2(second, floor)) {
            ++counts.passed;
            decide_block_avx2<kSector>(row, bounds, x + 32, counts.second_looks);
        }
    }
    return counts;
}

// Blocks of a dense stretch whose first look left pixels undecided.
constexpr int kPendingBlocks = 32;
struct PendingBlocks {
    int x[kPendingBlocks];
    uint32_t unsure[kPendingBlocks];
    int count = 0;
};

// The second looks of the pending blocks, then the table lookups they leave,
// one after another: no jump depends on a block's pixels but the rare block
// with more than one lookup.
template <Sector kSector>
__attribute__((target("avx2,popcnt"))) void finish_pending_avx2(RowWriter& row,
                                                                const Avx2Bounds& bounds,
                                                                PendingBlocks& pending) {
    int lookups[kPendingBlocks * 32];
    int n = 0;
    for (int i = 0; i < pending.count; ++i) {
        const int x = pending.x[i];
        uint32_t unsure = pending.unsure[i];
        row.set_block(
            x, second_look_avx2<kSector>(bounds, deinterleave_avx2(row.bgr() + 3 * x), unsure));
        // The first lookup is stored whether or not there is one (the top
        // bit keeps the count of trailing zeros defined), and counted only if so.
        lookups[n] = x + __builtin_ctz(unsure | 0x80000000u);
        n += unsure != 0;
        for (uint32_t b = unsure & (unsure - 1); b != 0; b &= b - 1)
            lookups[n++] = x + __builtin_ctz(b);
    }
    for (int i = 0; i < n; ++i) row.decide(lookups[i]);
    pending.count = 0;
}

template <Sector kSector>
__attribute__((target("avx2,popcnt"), always_inline)) inline void first_look_pending_avx2(
    RowWriter& row, const Avx2Bounds& bounds, int x, PendingBlocks& pending, PairCounts& counts) {
    static_assert(kSector == Sector::kRed, "only the red scan was measured dense");
    const Planes px = deinterleave_avx2(row.bgr() + 3 * x);
    counts.passed += above_floor_avx2(px.r, bounds.floor);  // V = R
    const FirstLook first = first_look_avx2<kSector>(row, bounds, px, 0);
    row.set_block(x, first.set);
    pending.x[pending.count] = x;
    pending.unsure[pending.count] = first.unsure;
    pending.count += first.unsure != 0;
}

// The pairs of a row up to `end` without floor tests: every block gets its
// first look, and the second looks wait for the end of a stretch. The same
// bits as sparse_pairs_avx2; cheaper where most blocks pass the floor or
// many need a second look, as then the tests' outcomes are hard to predict.
template <Sector kSector>
__attribute__((target("avx2,popcnt"), always_inline)) inline PairCounts dense_pairs_avx2(
    RowWriter& row, const Avx2Bounds& bounds, int end) {
    PairCounts counts;
    PendingBlocks pending;
    for (int x = 0; x < end; x += 64) {
        first_look_pending_avx2<kSector>(row, bounds, x, pending, counts);
        first_look_pending_avx2<kSector>(row, bounds, x + 32, pending, counts);
        if (pending.count > kPendingBlocks - 2) {
            counts.second_looks += pending.count;
            finish_pending_avx2<kSector>(row, bounds, pending);
        }
    }
    counts.second_looks += pending.count;
    if (pending.count != 0) finish_pending_avx2<kSector>(row, bounds, pending);
    return counts;
}

// The next row of a frame scans dense when this one's second looks were
// neither rare nor the rule: in at least one block of kDenseSecondLookShare
// but at most three in four of the blocks that passed the floor, where
// whether a block needs one is hardest to predict; or, with fewer, when every
// block passed the floor, so the floor tests only cost. Rows of a frame look
// alike, so the row before predicts the next. Measured with BM_ColourScan and
// interleaved runs on one core: 1/8 and 1/32 did about as well as 1/16
// (1/8 a few per cent worse on real_purdue_far613_1280); bright_640, whose
// second looks are in 85 % of its blocks, ran 8 % slower dense; dense rows on
// dark frames cost up to 2.5 times as much.
constexpr int kDenseSecondLookShare = 16;

bool next_row_dense(const PairCounts& counts, int blocks) {
    if (counts.second_looks * kDenseSecondLookShare >= blocks)
        return counts.second_looks * 4 <= counts.passed * 3;
    return counts.passed == blocks;
}

// The blocks after the pairs, from x on: single blocks while a pixel
// follows, then the last full block or a zero-padded partial one.
template <Sector kSector>
__attribute__((target("avx2,popcnt"), always_inline)) inline int scan_row_end_avx2(
    RowWriter& row, const Avx2Bounds& bounds, int x, int cols) {
    // A copy the calls below cannot touch, so it stays in a register.
    const __m256i floor = bounds.floor;
    const uchar* bgr = row.bgr();
    int second_looks = 0;  // the row's last blocks are not counted
    for (; x + 33 <= cols; x += 32) {
        if (may_pass_avx2<kSector>(bgr + 3 * x, floor))
            decide_block_avx2<kSector>(row, bounds, x, second_looks);
    }
    if (x + 32 == cols) {
        if (may_pass_avx2<kSector>(bgr + 3 * x, floor)) {
            const uint32_t set =
                decide_step_avx2<kSector, true>(row, bounds, bgr + 3 * x, x, second_looks);
            if (set != 0) row.set_block(x, set);
        }
        x = cols;
    }
    if (x < cols) {
        alignas(32) uchar padded[96 + 32] = {};
        std::memcpy(padded, bgr + 3 * x, 3 * static_cast<size_t>(cols - x));
        // Padding pixels are black, so they never set a bit past the row's end
        // (the prefilter's value floor is never negative here); the lookups
        // read the copy.
        const RowWriter tail(padded, nullptr, row.table(), row.for_opening());
        const uint32_t beyond = ~0u << (cols - x);
        const uint32_t set =
            may_pass_avx2<kSector>(padded, floor)
                ? decide_step_avx2<kSector>(tail, bounds, padded, 0, second_looks, beyond)
                : 0;
        if (set != 0) row.set_block(x, set);
        x = cols;
    }
    return x;
}

// Pairs of blocks while a pixel follows the pair (a blue step reads two
// bytes past its 32 pixels, so it needs a 33rd pixel).
inline int pairs_end(int cols) { return cols >= 65 ? (cols - 1) / 64 * 64 : 0; }

// The dense scan of a red row, a function of its own so that the sparse
// scan's loop keeps its numbers in registers.
template <Sector kSector>
__attribute__((target("avx2,popcnt"), noinline)) int scan_dense_avx2(RowWriter& row,
                                                                     const Prefilter& prefilter,
                                                                     int cols, ScanHint& hint) {
    const Avx2Bounds bounds = avx2_bounds(prefilter);
    const int end = pairs_end(cols);
    hint.dense = next_row_dense(dense_pairs_avx2<kSector>(row, bounds, end), end / 32);
    return scan_row_end_avx2<kSector>(row, bounds, end, cols);
}

// The whole row, sparse unless the hint asks for dense (red only: on blue
// footage dense rows made the mask pass 6-14 % slower). The steps are inlined:
// as calls, their stack frames and returns cost more than the classification
// itself on the many blocks they reject.
template <Sector kSector>
__attribute__((target("avx2,popcnt"))) int scan_avx2(RowWriter& row, const Prefilter& prefilter,
                                                     int cols, ScanHint* hint) {
    if constexpr (kSector == Sector::kRed) {
        if (hint != nullptr && hint->dense)
            return scan_dense_avx2<kSector>(row, prefilter, cols, *hint);
    }
    const Avx2Bounds bounds = avx2_bounds(prefilter);
    const int end = pairs_end(cols);
    const PairCounts counts = sparse_pairs_avx2<kSector>(row, bounds, end);
    if (hint != nullptr) hint->dense = kSector == Sector::kRed && next_row_dense(counts, end / 32);
    return scan_row_end_avx2<kSector>(row, bounds, end, cols);
}

bool cpu_has_avx2() { return cpu_features::has_avx2(); }

// Whether the AVX2 classification of `sector` keeps every colour of the
// table as a candidate, and whether its sure pixels all belong to it: run on
// all 2^24 colours, 32 at a time.
struct Avx2Proof {
    bool candidates_cover = true;
    bool sure_inside = true;
    bool refined_exact = true;  // the halves' tests hold on every candidate
};

template <Sector kSector>
__attribute__((target("avx2,popcnt"))) Avx2Proof prove_avx2(const ColourTable& table,
                                                            Prefilter prefilter) {
    prefilter.use_sure = true;
    const Avx2Bounds bounds = avx2_bounds(prefilter);
    Avx2Proof proof;
    // Two bytes past the 32 pixels: the blue reject reads them.
    alignas(32) uchar block[96 + 32] = {};
    for (int r = 0; r < 256; ++r) {
        for (int g = 0; g < 256; ++g) {
            for (int k = 0; k < 32; ++k) {
                block[3 * k + 1] = static_cast<uchar>(g);
                block[3 * k + 2] = static_cast<uchar>(r);
            }
            for (int b0 = 0; b0 < 256; b0 += 32) {
                for (int k = 0; k < 32; ++k) block[3 * k] = static_cast<uchar>(b0 + k);
                const uint32_t truth = table.block(
                    static_cast<uint32_t>(b0), static_cast<uint32_t>(g), static_cast<uint32_t>(r));
                uint32_t candidate = 0;
                uint32_t sure = 0;
                const bool reject = !may_pass_avx2<kSector>(block, bounds.floor) ||
                                    (kSector == Sector::kBlue && !may_beat_red_avx2(block));
                if (!reject) {
                    const Planes px = deinterleave_avx2(block);
                    const BlockBits bits = classify_avx2<kSector>(px, bounds);
                    candidate = bits.candidate;
                    sure = bits.sure;
                    if (bounds.refine && candidate != 0) {
                        const BlockBits refined = refine_avx2<kSector>(px, bounds);
                        if ((truth & ~refined.candidate) | (candidate & refined.sure & ~truth))
                            proof.refined_exact = false;
                    }
                }
                if (truth & ~candidate) return {false, false, false};
                if (sure & ~truth) proof.sure_inside = false;
            }
        }
    }
    return proof;
}

Avx2Proof prove_avx2_sector(Sector sector, const ColourTable& table, const Prefilter& prefilter) {
    if (sector == Sector::kRed) return prove_avx2<Sector::kRed>(table, prefilter);
    return prove_avx2<Sector::kBlue>(table, prefilter);
}
#endif

template <Sector kSector>
int scan_universal(RowWriter& row, const Prefilter& prefilter, int cols) {
    int x = 0;
#if CV_SIMD128
    // No floor: every pixel goes to the table.
    if (prefilter.value_floor < 0) return 0;
    constexpr int kLanes = cv::v_uint8x16::nlanes;
    const cv::v_uint8x16 floor = cv::v_setall_u8(static_cast<uchar>(prefilter.value_floor));
    for (; x + kLanes <= cols; x += kLanes) {
        cv::v_uint8x16 b, g, r;
        cv::v_load_deinterleave(row.bgr() + 3 * x, b, g, r);
        cv::v_uint8x16 candidate;
        if (kSector == Sector::kRed) {
            candidate = (r > cv::v_max(g, b)) & (r > floor);
        } else if (kSector == Sector::kBlue) {
            candidate = (b > r) & (cv::v_max(b, g) > floor);
        } else {
            candidate = cv::v_max(cv::v_max(b, g), r) > floor;
        }
        for (unsigned bits = static_cast<unsigned>(cv::v_signmask(candidate)); bits != 0;
             bits &= bits - 1) {
            row.decide(x + __builtin_ctz(bits));
        }
    }
#endif
    (void)row;
    (void)prefilter;
    (void)cols;
    return x;
}

// The portable prefilter for one pixel, as scan_universal tests it.
bool universal_candidate(Sector sector, int value_floor, int b, int g, int r) {
    switch (sector) {
        case Sector::kRed:
            return r > g && r > b && r > value_floor;
        case Sector::kBlue:
            return b > r && std::max(b, g) > value_floor;
        case Sector::kAny:
            break;
    }
    return std::max({b, g, r}) > value_floor;
}

// True when every colour of the table passes the portable prefilter.
bool universal_covers(Sector sector, int value_floor, const ColourTable& table) {
    for (uint32_t key = 0; key < (uint32_t{1} << 24); key += 32) {
        for (uint32_t set = table.block(key & 0xff, (key >> 8) & 0xff, key >> 16); set != 0;
             set &= set - 1) {
            const uint32_t colour = key + static_cast<uint32_t>(__builtin_ctz(set));
            if (!universal_candidate(sector, value_floor, static_cast<int>(colour & 0xff),
                                     static_cast<int>((colour >> 8) & 0xff),
                                     static_cast<int>(colour >> 16)))
                return false;
        }
    }
    return true;
}

template <Sector kSector>
void scan_row(RowWriter& row, const Prefilter& prefilter, int cols, bool use_avx2, ScanHint* hint) {
    int x;
#ifdef ARMOR_HAVE_AVX2_PATH
    // The AVX2 scan pads the row's tail with black, which a negative floor would pass.
    x = use_avx2 && prefilter.value_floor >= 0 ? scan_avx2<kSector>(row, prefilter, cols, hint)
                                               : scan_universal<kSector>(row, prefilter, cols);
#else
    (void)use_avx2;
    (void)hint;
    x = scan_universal<kSector>(row, prefilter, cols);
#endif
    for (; x < cols; ++x) row.decide(x);
}

// n / d with d > 0, compared exactly.
struct Fraction {
    int n;
    int d;
};
bool below(Fraction a, Fraction b) { return a.n * b.d < b.n * a.d; }

// Ratio tests run as one multiply-add of byte pairs: signed byte weights.
constexpr int kMaxWeight = std::numeric_limits<int8_t>::max();

// The largest (or, with `smallest`, the least) fraction of weights on the
// allowed side of `bound`: at most it, or below it with `strict` (at least
// it, or above it, for the least). False when there is none.
bool closest_fraction(Fraction bound, bool smallest, bool strict, Fraction& best) {
    bool found = false;
    for (int d = 1; d <= kMaxWeight; ++d) {
        for (int n = 0; n <= kMaxWeight; ++n) {
            const Fraction f{n, d};
            const bool on_side = smallest ? (strict ? below(bound, f) : !below(f, bound))
                                          : (strict ? below(f, bound) : !below(bound, f));
            if (on_side && (!found || (smallest ? below(f, best) : below(best, f)))) {
                best = f;
                found = true;
            }
        }
    }
    return found;
}

// The extremes of x / y over pixels inside a set and outside it.
struct RatioSpread {
    bool any_in = false, any_out = false;
    Fraction least_in{1, 1}, most_in{0, 1}, least_out{1, 1}, most_out{0, 1};
    void add(int x, int y, bool in) {
        const Fraction f{x, y};
        if (in) {
            if (!any_in || below(f, least_in)) least_in = f;
            if (!any_in || below(most_in, f)) most_in = f;
            any_in = true;
        } else {
            if (!any_out || below(f, least_out)) least_out = f;
            if (!any_out || below(most_out, f)) most_out = f;
            any_out = true;
        }
    }
};

// The signed hue of a red-sector pixel: H, or H - 180 past the wrap.
int signed_red_hue(int h) { return h > 90 ? h - 180 : h; }

// Saturation tests diff >= (q / p) V for red-sector pixels with V above the
// floor: the candidate one holds wherever S >= s_candidate, the sure one only
// where S >= s_sure. Exact: the bounds come from the conversion itself.
bool derive_saturation_tests(int value_floor, int s_candidate, int s_sure, HueHalfTests& tests) {
    RatioSpread candidate, sure;
    for (int v = value_floor + 1; v < 256; ++v) {
        for (int diff = 1; diff <= v; ++diff) {
            const int s = bgr_to_hsv(static_cast<uchar>(v - diff), static_cast<uchar>(v - diff),
                                     static_cast<uchar>(v))[1];
            candidate.add(diff, v, s >= s_candidate);
            sure.add(diff, v, s >= s_sure);
        }
    }
    Fraction c{0, 1}, k{0, 1};
    if (candidate.any_in && !closest_fraction(candidate.least_in, false, false, c)) return false;
    if (sure.any_out && !closest_fraction(sure.most_out, true, true, k)) return false;
    if (!sure.any_in) return false;
    tests.candidate_saturation = {c.d, c.n};
    tests.sure_saturation = {k.d, k.n};
    return true;
}

// Calls visit(gap, diff, signed hue) for every kind of red-sector pixel of
// one half: R strictly the largest, gap = |G - B| < diff, G >= B rising and
// G < B falling. The hue depends on these alone (V = 255 here).
template <class Visit>
void for_each_red_hue(bool rising, Visit visit) {
    for (int diff = 1; diff < 256; ++diff) {
        const int lo = 255 - diff;
        for (int gap = rising ? 0 : 1; gap < diff; ++gap) {
            visit(gap, diff,
                  signed_red_hue(bgr_to_hsv(static_cast<uchar>(rising ? lo : lo + gap),
                                            static_cast<uchar>(rising ? lo + gap : lo), 255)[0]));
        }
    }
}

// Hue tests |G - B| <= (p / q) diff for one half: the candidate one holds for
// every signed hue in [low, high], the sure one only there.
bool derive_hue_tests(bool rising, int low, int high, HueHalfTests& tests) {
    RatioSpread spread;
    for_each_red_hue(
        rising, [&](int gap, int diff, int h) { spread.add(gap, diff, h >= low && h <= high); });
    if (!spread.any_in) return false;
    Fraction c{0, 1};
    Fraction k{kMaxWeight, 1};
    if (!closest_fraction(spread.most_in, true, false, c)) return false;
    if (spread.any_out && !closest_fraction(spread.least_out, false, true, k)) return false;
    tests.candidate_hue = {c.n, c.d};
    tests.sure_hue = {k.n, k.d};
    return true;
}

// The candidate tests of falling pixels whose hue rounds to 0, for a
// saturation bound of s_zero: |G - B| small enough, and S >= s_zero.
bool derive_zero_tests(int value_floor, int s_zero, Prefilter& prefilter) {
    RatioSpread spread;
    for_each_red_hue(false, [&](int gap, int diff, int h) { spread.add(gap, diff, h == 0); });
    Fraction f{0, 1};
    if (spread.any_in && !closest_fraction(spread.most_in, true, false, f)) return false;
    HueHalfTests saturation;
    if (!derive_saturation_tests(value_floor, s_zero, s_zero, saturation)) return false;
    // Without falling pixels of hue 0, gap 0 only: never falling.
    prefilter.zero_hue = spread.any_in ? RatioTest{f.n, f.d} : RatioTest{0, 1};
    prefilter.zero_saturation = saturation.candidate_saturation;
    return true;
}

// The tests of each red hue half from the ranges: the half's signed hues in
// some range must form one run from 0 (0..e rising, -e..0 falling); its
// saturation bounds are the least and the greatest of the smallest s_min that
// admits each of those hues. Ranges whose other bounds differ are caught by
// the proof. False when the ranges do not split this way.
bool derive_red_halves(const std::vector<HsvRange>& ranges, int value_floor, Prefilter& prefilter) {
    // The signed hues a red-sector pixel can have, by the 2^12 fixed point
    // of the conversion: within 30 of 0.
    const int reach = bgr_to_hsv(0, 255, 255)[0];
    for (int half = 0; half < 2; ++half) {
        const bool rising = half == 0;
        int extent = -1;
        int s_candidate = 256, s_sure = -1, s_zero = 256;
        for (int step = 0; step <= reach; ++step) {
            const int signed_hue = rising ? step : -step;
            const int h = signed_hue < 0 ? signed_hue + 180 : signed_hue;
            int least_s = 256;
            for (const HsvRange& range : ranges) {
                if (h >= range.h_min && h <= range.h_max) least_s = std::min(least_s, range.s_min);
            }
            if (least_s > 255) continue;
            if (extent != step - 1) return false;  // not one run from 0
            extent = step;
            // Falling pixels of hue 0 have a test of their own.
            if (!rising && step == 0) {
                s_zero = least_s;
                continue;
            }
            s_candidate = std::min(s_candidate, least_s);
            s_sure = std::max(s_sure, least_s);
        }
        if (extent < 0) return false;
        if (!rising) {
            // Sure pixels of hue 0 must meet their own bound too.
            if (extent == 0) s_candidate = s_zero;
            s_sure = std::max(s_sure, s_zero);
        }
        const int low = rising ? 0 : -extent;
        const int high = rising ? extent : 0;
        HueHalfTests& tests = prefilter.halves[half];
        if (!derive_saturation_tests(value_floor, std::max(s_candidate, 0), s_sure, tests) ||
            !derive_hue_tests(rising, low, high, tests))
            return false;
        if (!rising && !derive_zero_tests(value_floor, s_zero, prefilter)) return false;
    }
    return true;
}

// Calls visit(gap, diff, hue) for every kind of blue-sector pixel with B
// strictly the largest: diff = B - min(G, R), gap = max(R - G, 0). The hue
// depends on R - G and diff alone (B = 255 here).
template <class Visit>
void for_each_blue_hue(Visit visit) {
    for (int diff = 1; diff < 256; ++diff) {
        const int lo = 255 - diff;
        for (int lead = 1 - diff; lead < diff; ++lead) {  // R - G
            const int g = lead < 0 ? lo - lead : lo;
            const int r = lead < 0 ? lo : lo + lead;
            visit(std::max(lead, 0), diff,
                  bgr_to_hsv(255, static_cast<uchar>(g), static_cast<uchar>(r))[0]);
        }
    }
}

// The blue second look's tests, for pixels with B above G: the hues of that
// half some range admits, the least and the greatest of their smallest s_min
// for the saturation tests, and max(R - G, 0) against diff for the hue.
// Ranges whose other bounds differ are caught by the proof. False when no
// such tests exist.
bool derive_blue_half(const std::vector<HsvRange>& ranges, int value_floor, HueHalfTests& tests) {
    int s_candidate = 256, s_sure = -1;
    RatioSpread spread;
    for_each_blue_hue([&](int gap, int diff, int h) {
        int least_s = 256;
        for (const HsvRange& range : ranges) {
            if (h >= range.h_min && h <= range.h_max) least_s = std::min(least_s, range.s_min);
        }
        const bool in = least_s <= 255;
        if (in) {
            s_candidate = std::min(s_candidate, least_s);
            s_sure = std::max(s_sure, least_s);
        }
        spread.add(gap, diff, in);
    });
    if (!spread.any_in) return false;
    Fraction c{0, 1};
    Fraction k{kMaxWeight, 1};
    if (!closest_fraction(spread.most_in, true, false, c)) return false;
    if (spread.any_out && !closest_fraction(spread.least_out, false, true, k)) return false;
    if (!derive_saturation_tests(value_floor, std::max(s_candidate, 0), s_sure, tests))
        return false;
    tests.candidate_hue = {c.n, c.d};
    tests.sure_hue = {k.n, k.d};
    return true;
}

// The first tests both halves share: the looser candidate and the tighter
// sure test of each pair. Saturation tests diff >= (q / p) V, hue tests
// |G - B| <= (p / q) diff.
HueHalfTests loosest_and_tightest(const HueHalfTests (&halves)[2]) {
    auto ratio = [](const RatioTest& t, bool hue) {
        return hue ? Fraction{t.p, t.q} : Fraction{t.q, t.p};
    };
    auto pick = [&](RatioTest HueHalfTests::*test, bool hue, bool larger) {
        const RatioTest& a = halves[0].*test;
        const RatioTest& b = halves[1].*test;
        return below(ratio(a, hue), ratio(b, hue)) == larger ? b : a;
    };
    return {pick(&HueHalfTests::candidate_saturation, false, false),
            pick(&HueHalfTests::sure_saturation, false, true),
            pick(&HueHalfTests::candidate_hue, true, true),
            pick(&HueHalfTests::sure_hue, true, false)};
}

bool avx2_disabled_for_testing = false;

}  // namespace

Prefilter derive_prefilter(const std::vector<HsvRange>& ranges, const ColourTable& table) {
    Prefilter prefilter;
    if (ranges.empty()) {
        prefilter.value_floor = 255;  // nothing is of the colour
        return prefilter;
    }
    int min_v = 255, min_s = 255, max_s = 0;
    for (const HsvRange& range : ranges) {
        min_v = std::min(min_v, std::max(range.v_min, 0));
        min_s = std::min(min_s, std::max(range.s_min, 0));
        max_s = std::max(max_s, std::min(range.s_min, 255));
    }
    // A pixel of the colour has V >= the least v_min, and S >= the least s_min.
    // OpenCV's rounded S differs from 255 * diff / V by less than 0.53, so
    // that needs 255 * diff >= 3w V for 3w <= s_min - 1, and S >= every s_min
    // follows from 255 * diff >= 3w V for 3w >= s_max + 1. A hue within 26 of
    // 0 has |G - B| below diff; with |G - B| within 3/4 of diff it is within
    // 23 of 0. The halves' tests, where the ranges split so, are tighter.
    prefilter.value_floor = min_v - 1;
    const int third = 255 / 3;
    prefilter.first = {{third, std::clamp((min_s - 1) / 3, 0, third)},
                       {third, std::clamp((max_s + 3) / 3, 0, third)},
                       {1, 1},
                       {3, 4}};
    // The sector tests assume a positive floor: black never passes them.
    if (prefilter.value_floor < 0) return prefilter;
    // Only the AVX2 scan refines, and only once its proof below holds.
    const bool red_refines = derive_red_halves(ranges, prefilter.value_floor, prefilter);
    if (red_refines) prefilter.first = loosest_and_tightest(prefilter.halves);
    // Builds without the AVX2 scan derive the tests but never use them.
    [[maybe_unused]] const bool blue_refines =
        derive_blue_half(ranges, prefilter.value_floor, prefilter.blue_half);
    for (const Sector sector : {Sector::kRed, Sector::kBlue}) {
        if (!universal_covers(sector, prefilter.value_floor, table)) continue;
#ifdef ARMOR_HAVE_AVX2_PATH
        if (cpu_has_avx2()) {
            prefilter.refine = sector == Sector::kRed ? red_refines : blue_refines;
            const Avx2Proof proof = prove_avx2_sector(sector, table, prefilter);
            if (!proof.candidates_cover) continue;
            prefilter.use_sure = proof.sure_inside;
            prefilter.refine = prefilter.refine && proof.refined_exact;
        } else {
            prefilter.refine = false;
        }
#else
        prefilter.refine = false;
#endif
        prefilter.sector = sector;
        return prefilter;
    }
    prefilter.refine = false;
    return prefilter;
}

ColourRule::ColourRule(const std::vector<HsvRange>& ranges)
    : ranges_(ranges), table_(ranges), prefilter_(derive_prefilter(ranges, table_)) {}

void threshold_row(const uchar* bgr, uint64_t* bits, int cols, const ColourRule& rule,
                   bool use_avx2, bool for_opening, ScanHint* hint) {
    RowWriter row(bgr, bits, rule.table(), for_opening);
    const Prefilter& prefilter = rule.prefilter();
    switch (prefilter.sector) {
        case Sector::kRed:
            scan_row<Sector::kRed>(row, prefilter, cols, use_avx2, hint);
            break;
        case Sector::kBlue:
            scan_row<Sector::kBlue>(row, prefilter, cols, use_avx2, hint);
            break;
        case Sector::kAny:
            scan_row<Sector::kAny>(row, prefilter, cols, use_avx2, hint);
            break;
    }
}

bool prefer_avx2() {
#ifdef ARMOR_HAVE_AVX2_PATH
    return cpu_has_avx2() && !avx2_disabled_for_testing;
#else
    return false;
#endif
}

void disable_avx2_for_testing(bool disabled) { avx2_disabled_for_testing = disabled; }

}  // namespace fast_mask
