#pragma once
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "ColourTable.h"
#include "MaskParams.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define ARMOR_HAVE_AVX2_PATH 1
#endif

// One frame row thresholded into one bit per pixel: a cheap necessary
// condition (the prefilter) rejects most pixels, the colour table decides the
// rest exactly. On x86 CPUs with AVX2 the scans are AVX2 and also accept
// pixels that meet a cheap sufficient condition without the table; elsewhere
// OpenCV's portable SIMD with a scalar tail.
namespace fast_mask {

// The hue sector a colour's prefilter tests for: red (R the strict maximum),
// blue (B above R), or none (only the value floor).
enum class Sector { kRed, kBlue, kAny };

// p * x >= q * y for two of a pixel's byte quantities x and y (p and q
// 0..127, so one multiply-add of byte pairs computes it exactly).
struct RatioTest {
    RatioTest(int p_ = 1, int q_ = 0) : p(p_), q(q_) {
        const auto word = static_cast<uint16_t>(static_cast<uint8_t>(-q_) << 8 | p_);
        for (uint16_t& w : weights) w = word;
    }
    int p;
    int q;
    // The multiply-add's weights in every 16-bit lane of a 256-bit vector:
    // low byte p for x, high byte -q for y.
    alignas(32) uint16_t weights[16];
};

// The tighter tests for the pixels of one hue half: for red (G >= B or
// G < B) saturation as diff = V - min(G, B) against V, hue as |G - B|
// against diff; for blue with B the strict maximum, diff = B - min(G, R)
// against B and max(R - G, 0) against diff. The candidate tests are
// necessary for the colour, the sure ones sufficient.
struct HueHalfTests {
    RatioTest candidate_saturation;  // x = diff, y = V
    RatioTest sure_saturation;
    RatioTest candidate_hue;  // x = diff, y = |G - B| (red), max(R - G, 0) (blue)
    RatioTest sure_hue;
};

// The prefilter's numbers, derived from a colour's HSV ranges.
struct Prefilter {
    Sector sector = Sector::kAny;
    int value_floor = -1;  // every pixel of the colour has V above this (-1: no bound)
    // Red sector, the first tests of every block that may pass: the looser
    // of the hue halves' candidate tests and the tighter of their sure ones.
    HueHalfTests first;
    bool use_sure = false;  // the sure tests hold only colours of the table
    // The AVX2 scan tests the pixels the tests above leave undecided again
    // before it looks them up: red ones with the tests of their hue half, [0]
    // for G >= B and [1] for G < B; blue ones with B above G with blue_half.
    bool refine = false;
    HueHalfTests halves[2];
    HueHalfTests blue_half;
    // Falling pixels whose hue still rounds to 0 take that hue's saturation
    // bound: a candidate test of |G - B| against diff, one of diff against V.
    RatioTest zero_hue, zero_saturation;
};

// Derives the prefilter for `ranges` and proves it on every 24-bit colour
// against `table` (their decisions): a sector is only chosen when its tests
// keep every colour of the table, and the sure test only used when all it
// accepts is in the table; otherwise the plain value floor, which always
// holds. A few tens of milliseconds, once per colour rule.
Prefilter derive_prefilter(const std::vector<HsvRange>& ranges, const ColourTable& table);

// A colour's exact decision and its proven prefilter.
class ColourRule {
public:
    explicit ColourRule(const std::vector<HsvRange>& ranges);
    const std::vector<HsvRange>& ranges() const { return ranges_; }
    const ColourTable& table() const { return table_; }
    const Prefilter& prefilter() const { return prefilter_; }

private:
    std::vector<HsvRange> ranges_;
    ColourTable table_;
    Prefilter prefilter_;
};

// How threshold_row scans the AVX2 path's red rows: both scans give the
// same bits and differ only in cost. The dense scan looks at every block and
// leaves second looks for the end of a stretch; it pays on rows where every
// block is bright or many need a second look, the sparse scan elsewhere.
// Other colours and the portable path always scan sparse.
struct ScanHint {
    // In: the scan for this row. Out: the scan the row suggests for the
    // next row of the same frame.
    bool dense = false;
};

// The mask bits of one BGR row into `bits` (bit x % 64 of word x / 64 for
// column x; zero on entry). With `for_opening` the row is only ever opened
// (3x3): pixels whose decision no erosion window can see may stay clear.
// Pass one `hint` down the rows of a frame to let each row pick its scan
// from the row before; without one every row scans sparse.
void threshold_row(const uchar* bgr, uint64_t* bits, int cols, const ColourRule& rule,
                   bool use_avx2, bool for_opening, ScanHint* hint = nullptr);

// True when the AVX2 paths run: the CPU has AVX2 and tests have not disabled it.
bool prefer_avx2();

// Routes the thresholding through the portable SIMD path even on CPUs with
// AVX2, so tests can check that both paths agree. Not thread-safe.
void disable_avx2_for_testing(bool disabled);

}  // namespace fast_mask
