#include "ContourTracer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <tuple>
#include <utility>

#include <opencv2/core/hal/intrin.hpp>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the follower reads bit rows as bytes: bit x lies in byte x / 8");

namespace {

// Chain codes counter-clockwise from "right", y growing downwards.
constexpr int kStepX[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr int kStepY[8] = {0, -1, -1, -1, 0, 1, 1, 1};
const cv::Point kCodeSteps[8] = {{kStepX[0], kStepY[0]}, {kStepX[1], kStepY[1]},
                                 {kStepX[2], kStepY[2]}, {kStepX[3], kStepY[3]},
                                 {kStepX[4], kStepY[4]}, {kStepX[5], kStepY[5]},
                                 {kStepX[6], kStepY[6]}, {kStepX[7], kStepY[7]}};
constexpr int kLeft = 4;  // the chain code of the left neighbour

// A pixel's 3x3 neighbourhood as nine bits, three per row from the row above
// down, each row's left pixel lowest.
constexpr int kNeighbourhoods = 512;
// For each chain code `from` and neighbourhood, the code of the first
// foreground neighbour after `from`, `from` itself last or when there is
// none: counter-clockwise, the border follower's next step (`from` pointing
// back to the pixel it came from); clockwise, the step that led to the pixel
// (`from` pointing on to the pixel after it), since every neighbour between
// the two is background. An outer border's first step is the first
// foreground neighbour clockwise after "left".
struct StepTable {
    uint8_t ahead[8][kNeighbourhoods] = {};
    uint8_t back[8][kNeighbourhoods] = {};
};
constexpr StepTable make_step_table() {
    StepTable table;
    for (int from = 0; from < 8; ++from) {
        for (int around = 0; around < kNeighbourhoods; ++around) {
            table.ahead[from][around] = table.back[from][around] = static_cast<uint8_t>(from);
            for (const int sense : {1, -1}) {
                for (int turn = 1; turn <= 8; ++turn) {
                    const int code = (from + sense * turn) & 7;
                    const int bit = 3 * (kStepY[code] + 1) + kStepX[code] + 1;
                    if ((around >> bit) & 1) {
                        (sense > 0 ? table.ahead : table.back)[from][around] =
                            static_cast<uint8_t>(code);
                        break;
                    }
                }
            }
        }
    }
    return table;
}
constexpr StepTable kSteps = make_step_table();

// Index of the highest set bit of a non-zero word.
int highest_bit(uint64_t bits) { return 63 - __builtin_clzll(bits); }

// The three bits of `bytes`, read as one bit string, from bit `bit` on.
inline unsigned three_bits(const unsigned char* bytes, size_t bit) {
    uint16_t pair;
    std::memcpy(&pair, bytes + bit / 8, sizeof pair);
    return (static_cast<unsigned>(pair) >> (bit % 8)) & 7u;
}

// Bit k set where in[k] is non-zero, for the `count` (at most 64) bytes at in.
uint64_t nonzero_bits(const uchar* in, int count) {
    uint64_t bits = 0;
    int k = 0;
#if CV_SIMD128
    const cv::v_uint8x16 zero = cv::v_setzero_u8();
    const auto lanes = [&](int at) {
        const cv::v_int8x16 set = cv::v_reinterpret_as_s8(cv::v_load(in + at) == zero);
        return static_cast<uint64_t>(cv::v_signmask(set) & 0xffff) << at;
    };
    if (count == 64) return ~(lanes(0) | lanes(16) | lanes(32) | lanes(48));
    for (; k + 16 <= count; k += 16) bits |= lanes(k);
    bits = ~bits & ((uint64_t{1} << k) - 1);
#endif
    for (; k < count; ++k) bits |= static_cast<uint64_t>(in[k] != 0) << k;
    return bits;
}

// The unmarked bits of a word whose last marked bit before them holds a
// plain mark: `marked` its marks, `plain` those of them that are plain, and
// `plain_before` (0 or 1) whether the last mark before the word is. Each
// plain mark's carry runs up the unmarked bits after it and stops at the
// next mark, which takes it without passing it on.
inline uint64_t inside_marks(uint64_t marked, uint64_t plain, uint64_t plain_before) {
    const uint64_t unmarked = ~marked;
    return unmarked & ~(unmarked + ((plain << 1) | plain_before));
}

// Every band must be a non-empty rectangle inside the image's bounds.
void check_bands(const cv::Rect& bounds, const cv::Rect* bands, size_t band_count) {
    for (size_t k = 0; k < band_count; ++k)
        CV_Assert(!bands[k].empty() && (bands[k] & bounds) == bands[k]);
}

// A row's extent as band columns [first, end), cut to the band.
std::pair<int, int> extent_in_band(const mask_rows::RowExtent& extent, const cv::Rect& band) {
    const int first = std::clamp(extent.first - band.x, 0, band.width);
    return {first, std::clamp(extent.end - band.x, first, band.width)};
}

// The bits of a word from bit `low` to bit `high`, both inside.
inline uint64_t window_bits(int low, int high) {
    return (~uint64_t{0} << low) & (~uint64_t{0} >> (63 - high));
}

}  // namespace

uint64_t ContourTracer::foreground_from(int y, int x) const {
    const uint64_t* word = foreground_.data() + static_cast<size_t>(y) * words_ + x / kBlock;
    const int shift = x % kBlock;
    return shift == 0 ? word[0] : (word[0] >> shift) | (word[1] << (kBlock - shift));
}

void ContourTracer::trace(const cv::Mat& image, std::vector<std::vector<cv::Point>>& contours) {
    CV_Assert(image.dims == 2 && image.type() == CV_8UC1);
    const cv::Rect whole(0, 0, image.cols, image.rows);
    trace_stacked(image, &whole, image.empty() ? 0 : 1, contours, nullptr);
}

void ContourTracer::trace_stacked(const cv::Mat& image, const cv::Rect* bands, size_t band_count,
                                  std::vector<std::vector<cv::Point>>& contours,
                                  const mask_rows::RowExtent* row_extents) {
    min_run_box_area_ = 0.0;
    trace_image(image, bands, band_count, row_extents, false);
    copy_out(contours);
}

void ContourTracer::trace_stacked(const MaskBits& rows, const cv::Rect* bands, size_t band_count,
                                  std::vector<std::vector<cv::Point>>& contours) {
    min_run_box_area_ = 0.0;
    trace_rows(rows, bands, band_count, false);
    copy_out(contours);
}

void ContourTracer::trace_in_place(const cv::Mat& image, const cv::Rect* bands,
                                   size_t band_count, const mask_rows::RowExtent* row_extents,
                                   double min_run_box_area) {
    min_run_box_area_ = min_run_box_area;
    trace_image(image, bands, band_count, row_extents, true);
}

void ContourTracer::trace_in_place(const MaskBits& rows, const cv::Rect* bands, size_t band_count,
                                   double min_run_box_area) {
    min_run_box_area_ = min_run_box_area;
    trace_rows(rows, bands, band_count, true);
}

void ContourTracer::trace_image(const cv::Mat& image, const cv::Rect* bands, size_t band_count,
                                const mask_rows::RowExtent* row_extents, bool in_place) {
    CV_Assert(image.dims == 2 && image.type() == CV_8UC1);
    check_bands(cv::Rect(0, 0, image.cols, image.rows), bands, band_count);
    trace_loaded(bands, band_count, in_place,
                 [&](const cv::Rect& band, size_t y) { load_band(image, band, row_extents, y); });
}

void ContourTracer::trace_rows(const MaskBits& rows, const cv::Rect* bands, size_t band_count,
                               bool in_place) {
    CV_Assert(rows.has_bits() && rows.extents().size() == static_cast<size_t>(rows.rows()));
    check_bands(cv::Rect(0, 0, rows.cols(), rows.rows()), bands, band_count);
    trace_loaded(bands, band_count, in_place,
                 [&](const cv::Rect& band, size_t y) { load_band_bits(rows, band, y); });
}

template <typename LoadBand>
void ContourTracer::trace_loaded(const cv::Rect* bands, size_t band_count, bool in_place,
                                 LoadBand load_band) {
    used_ = 0;
    ends_.clear();
    contours_from_runs_ = 0;
    if (band_count > 0) {
        // Band by band, each scanned while its copy is fresh in the cache:
        // its contours never reach past the zero row below it.
        size_up(bands, band_count);
        planes_clear_ = false;
        for (size_t k = 0, y = 1; k < band_count; y += static_cast<size_t>(bands[k++].height) + 1) {
            // Padded column 1 is the band's first column; padded row y its first row.
            origin_ = in_place ? cv::Point(bands[k].x - 1, bands[k].y - static_cast<int>(y))
                               : cv::Point(-1, -1);
            load_band(bands[k], y);
            for (size_t row = y; row < y + static_cast<size_t>(bands[k].height); ++row)
                scan_row(static_cast<int>(row));
            clear_band(bands[k], y);
        }
        planes_clear_ = true;
    }
}

void ContourTracer::copy_out(std::vector<std::vector<cv::Point>>& contours) const {
    contours.resize(contour_count());
    for (size_t k = 0; k < contours.size(); ++k) {
        const ContourView view = contour(k);
        contours[k].assign(view.points, view.points + view.size);
    }
}

// Raster order over the row's pixels, a word at a time; a contour starts at
// an unmarked foreground pixel right of background unless the last pixel
// left of it on the row that was already marked when the scan passed it
// holds a plain mark (not a right one), which means the pixel lies inside
// that contour. Following a border marks pixels right of its start on the
// row too, so the word's marks are read again after each.
//
// Inside a traced contour every hole's left border is such a pixel; the
// starts of a word that lie inside are found together (see inside_marks) and
// dropped at once, so only real starts cost a branch each.
void ContourTracer::scan_row(int y) {
    const Span span = spans_[static_cast<size_t>(y)];
    if (span.first >= span.end) return;
    const size_t row = static_cast<size_t>(y) * words_;
    const uint64_t* const fg_row = foreground_.data() + row;
    const uint64_t* const marked_row = marked_.data() + row;
    const uint64_t* const right_row = right_.data() + row;
    int last_marked = 0;   // column 0 is background, never marked
    uint64_t left_fg = 0;  // the pixel left of the word, as bit 0
    // Words wholly outside the span hold only background: nothing starts or
    // is marked there, so skipping them leaves last_marked and left_fg as
    // they would be.
    for (int k = span.first / kBlock; k * kBlock < span.end; ++k) {
        const int x0 = k * kBlock;
        const uint64_t fg = fg_row[k];
        uint64_t marked = fg & marked_row[k];
        uint64_t starts = fg & ~marked & ~((fg << 1) | left_fg);
        while (starts != 0) {
            const size_t last = static_cast<size_t>(last_marked);
            const uint64_t plain_before =
                ((marked_row[last / kBlock] & ~right_row[last / kBlock]) >> (last % kBlock)) & 1;
            starts &= ~inside_marks(marked, marked & ~right_row[k], plain_before);
            if (starts == 0) break;
            const int i = __builtin_ctzll(starts);
            const uint64_t before = (uint64_t{1} << i) - 1;
            starts &= ~(before + before + 1);
            trace_from(y, x0 + i);
            const uint64_t now_marked = fg & marked_row[k];
            marked = (marked & before) | (now_marked & ~before);
            starts &= ~now_marked;
        }
        if (marked != 0) last_marked = x0 + highest_bit(marked);
        left_fg = fg >> (kBlock - 1);
    }
}

// Sizes the copy and writes its top padding row.
void ContourTracer::size_up(const cv::Rect* bands, size_t band_count) {
    int cols = 0, rows = -1;
    for (size_t k = 0; k < band_count; ++k) {
        cols = std::max(cols, bands[k].width);
        rows += bands[k].height + 1;
    }
    width_ = cols + 2;
    height_ = rows + 2;
    // The spare word lets a word be read from any column, and the follower
    // read two bytes from any pixel's left neighbour.
    words_ = static_cast<size_t>(width_ + kBlock - 1) / kBlock + 1;
    const size_t words = words_ * static_cast<size_t>(height_);
    // All-zero planes are all-zero in any layout, and growing adds zeros.
    if (!planes_clear_) {
        for (std::vector<uint64_t>* plane : {&foreground_, &marked_, &right_})
            std::fill(plane->begin(), plane->end(), 0);
    }
    foreground_.resize(words);
    marked_.resize(words);
    right_.resize(words);
    spans_.assign(static_cast<size_t>(height_), Span{});
    if (runs_.size() < static_cast<size_t>(height_)) runs_.resize(static_cast<size_t>(height_));
}

// Every bit the band's load and tracing set lies in the words of its rows'
// spans: marks are only set on foreground pixels.
void ContourTracer::clear_band(const cv::Rect& band, size_t y) {
    for (size_t row = y; row < y + static_cast<size_t>(band.height); ++row) {
        const Span span = spans_[row];
        if (span.first >= span.end) continue;
        const size_t first = row * words_ + static_cast<size_t>(span.first / kBlock);
        const size_t end = row * words_ + static_cast<size_t>((span.end - 1) / kBlock) + 1;
        std::fill(foreground_.begin() + first, foreground_.begin() + end, 0);
        std::fill(marked_.begin() + first, marked_.begin() + end, 0);
        std::fill(right_.begin() + first, right_.begin() + end, 0);
    }
}

// Writes padded rows [y, y + band.height), which are clear: the band's
// foreground bits, and each row's span. The rows around stay clear: right
// of a band narrower than the widest, and the row below it (between two
// bands, or the bottom padding row).
void ContourTracer::load_band(const cv::Mat& image, const cv::Rect& band,
                              const mask_rows::RowExtent* row_extents, size_t y) {
    uint64_t* out = foreground_.data() + y * words_;
    Span* span = spans_.data() + y;
    for (int row = band.y; row < band.y + band.height; ++row, out += words_, ++span) {
        // The row's non-zero bytes within the band, as band columns.
        int first = 0, last = band.width;
        if (row_extents) std::tie(first, last) = extent_in_band(row_extents[row], band);
        const uchar* in = image.ptr<uchar>(row) + band.x;
        for (int x = first; x < last; x += kBlock) {
            const uint64_t bits = nonzero_bits(in + x, std::min(kBlock, last - x));
            const size_t at = static_cast<size_t>(x) + 1;  // padded column
            const size_t shift = at % kBlock;
            out[at / kBlock] |= bits << shift;
            if (shift != 0) out[at / kBlock + 1] |= bits >> (kBlock - shift);
        }
        *span = {first + 1, last + 1};
    }
}

// load_band from the rows' bits: padded word k of a row is the mask row's 64
// bits from column 64 k + band.x - 1 on (the padded copy's column 0 is the
// column left of the band), cut to the row's extent within the band. The
// words read around the extent belong to other rows, hence the cut.
void ContourTracer::load_band_bits(const MaskBits& rows, const cv::Rect& band, size_t y) {
    uint64_t* out = foreground_.data() + y * words_;
    Span* span = spans_.data() + y;
    const std::vector<mask_rows::RowExtent>& extents = rows.extents();
    // Padded word k starts at bit `shift` of mask word k + skip.
    const int from = band.x - 1;
    const int skip = (from + kBlock) / kBlock - 1;  // rounded down: -1 for from == -1
    const int shift = from - skip * kBlock;
    for (int row = band.y; row < band.y + band.height; ++row, out += words_, ++span) {
        const auto [band_first, band_end] = extent_in_band(extents[static_cast<size_t>(row)], band);
        const int first = band_first + 1, end = band_end + 1;  // padded columns
        *span = {first, end};
        if (first == end) continue;
        const int k0 = first / kBlock, k1 = (end - 1) / kBlock;
        // From one word before the row's first stored word at most.
        const uint64_t* in = rows.row_words(row, k0 + skip);
        for (int j = 0; j <= k1 - k0; ++j) {
            // The high word shifted in two steps, so that a shift of 0 takes none of it.
            out[k0 + j] = (in[j] >> shift) | ((in[j + 1] << 1) << (kBlock - 1 - shift));
        }
        out[k0] &= ~uint64_t{0} << (first % kBlock);
        out[k1] &= ~uint64_t{0} >> (kBlock - 1 - (end - 1) % kBlock);
    }
}

void ContourTracer::reserve_points(size_t count) {
    if (points_.size() - used_ < count) points_.resize(2 * (used_ + count));
}

void ContourTracer::trace_from(int y, int x) {
    if (from_runs_ && trace_runs(y, x)) return;
    follow(y, x);
}

// Border following on a component that is one run per row goes, from the
// top-left pixel, down the runs' left ends, right along the bottom run, up
// the right ends and left along the top run back to the start; between two
// rows it steps by the rules below, which depend only on the two runs' ends.
// The points are the pixels where the step's direction changes, the start
// included when the last step differs from the first. Only the run ends are
// marked: a row's first pixel keeps later starts off it, and its last pixel,
// which following always marks as right of background, is what the scan
// reads for pixels further right.
//
// The component is known to be exactly these runs when each row's run
// touches one run of the row below and that one touches no other run above.
// Every row is read as one block of kBlock pixels at the same columns, so
// the reads do not wait on the last row's run; a component that leaves the
// block is followed instead.
bool ContourTracer::trace_runs(int y, int x) {
    const int x0 = std::max(x - kBlock / 2, 0);  // the block's first column
    // Block columns of the run [a, b] and its row's pixels. Within the
    // block, a - 1 >= 0 always; b + 1 <= kBlock - 1 is checked.
    uint64_t row_bits = foreground_from(y, x0);
    const int a0 = x - x0;
    const uint64_t gaps0 = ~row_bits & (~uint64_t{0} << a0);
    if (gaps0 == 0) return false;
    int a = a0, b = __builtin_ctzll(gaps0) - 1;
    // A start below a traced or skipped pixel of its own component.
    if ((foreground_from(y - 1, x0) & window_bits(a - 1, b + 1)) != 0) return false;
    // The runs go straight to the slots load sized, fields one by one: a
    // pushed pair costs a stalled reload of the pair just stored.
    Run* const run = runs_.data();
    size_t n = 0;
    run[n].first = x0 + a;
    run[n++].last = x0 + b;
    int leftmost = a, rightmost = b;  // block columns
    for (int below = y + 1;; ++below) {
        const uint64_t below_bits = foreground_from(below, x0);
        const uint64_t touching = below_bits & window_bits(a - 1, b + 1);
        if (touching == 0) break;  // the last row
        // The run below holding the first touching pixel f; its ends must
        // lie inside the block.
        const int f = __builtin_ctzll(touching);
        const uint64_t gaps_after = ~below_bits & (~uint64_t{0} << f);
        const uint64_t gaps_before = ~below_bits & ((uint64_t{1} << f) - 1);
        if (gaps_after == 0 || gaps_before == 0) return false;
        const int first = kBlock - __builtin_clzll(gaps_before);
        const int last = __builtin_ctzll(gaps_after) - 1;
        // A second run below this one, or a second run above the one below.
        if ((touching >> (last + 1)) != 0) return false;
        if ((row_bits & window_bits(first - 1, last + 1) & ~window_bits(a, b)) != 0) return false;
        run[n].first = x0 + first;
        run[n++].last = x0 + last;
        a = first;
        b = last;
        leftmost = std::min(leftmost, first);
        rightmost = std::max(rightmost, last);
        row_bits = below_bits;
    }

    const size_t stride = words_ * kBlock;
    size_t row = static_cast<size_t>(y) * stride;
    for (size_t i = 0; i < n; ++i, row += stride) {
        mark(row + static_cast<size_t>(run[i].first), false);
        mark(row + static_cast<size_t>(run[i].last), true);
    }
    // The contour's corners are pixel centres at the component's extremes.
    const double box_area =
        static_cast<double>(rightmost - leftmost) * static_cast<double>(n - 1);
    if (box_area < min_run_box_area_) return true;
    reserve_points(4 * n + 1);
    cv::Point* const begin = points_.data() + used_;
    cv::Point* out = begin;
    cv::Point point = origin_ + cv::Point(x, y);
    if (n == 1 && run[0].first == run[0].last) {  // a lone pixel
        *out++ = point;
    } else {
        // The last step, back into the start: along the top run, or up
        // from the second row when the top run is one pixel.
        int prev = 4;
        if (run[0].first == run[0].last) {
            const int rise = run[0].last - run[1].last;
            prev = rise > 1 ? 0 : rise == 1 ? 1 : rise == 0 ? 2 : 3;
        }
        // `count` steps in direction `code`.
        auto step = [&](int code, int count) {
            if (count <= 0) return;
            if (code != prev) {
                *out++ = point;
                prev = code;
            }
            point += kCodeSteps[code] * count;
        };
        for (size_t i = 0; i + 1 < n; ++i) {  // down the left ends
            const int from = run[i].first, to = run[i + 1].first;
            if (to < from) {
                step(5, 1);
                step(4, from - 1 - to);
            } else if (to == from) {
                step(6, 1);
            } else {
                step(0, to - 1 - from);
                step(7, 1);
            }
        }
        step(0, run[n - 1].last - run[n - 1].first);  // along the bottom
        for (size_t i = n - 1; i > 0; --i) {          // up the right ends
            const int from = run[i].last, to = run[i - 1].last;
            if (to > from) {
                step(1, 1);
                step(0, to - from - 1);
            } else if (to == from) {
                step(2, 1);
            } else {
                step(4, from - to - 1);
                step(3, 1);
            }
        }
        step(4, run[0].last - run[0].first);  // along the top
    }
    used_ += static_cast<size_t>(out - begin);
    ends_.push_back(used_);
    ++contours_from_runs_;
    return true;
}

// The border is walked from the start both ways at once, ahead as the
// follower goes and back from the last pixel before the start, until the two
// ends meet: each step waits on a table read from the step before, and two
// walks keep twice as many reads in flight. Each pixel of the walk is marked
// and its point kept exactly as the forward walk alone would.
void ContourTracer::follow(int y, int x) {
    // Pixels as bit indices into the planes; a neighbour is a fixed offset.
    const size_t stride = words_ * kBlock;
    ptrdiff_t offsets[8];
    for (int code = 0; code < 8; ++code)
        offsets[code] = kStepY[code] * static_cast<ptrdiff_t>(stride) + kStepX[code];
    const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(foreground_.data());
    uint64_t* const marked = marked_.data();
    uint64_t* const right = right_.data();
    // The 3x3 neighbourhood of a pixel.
    const auto neighbourhood = [&](size_t pixel) {
        const size_t corner = pixel - stride - 1;  // the top-left neighbour
        return three_bits(bytes, corner) | three_bits(bytes, corner + stride) << 3 |
               three_bits(bytes, corner + 2 * stride) << 6;
    };
    // A walked pixel whose step left `from` for `to`: marked, right-marked
    // when the search from `from` to `to` wrapped past the right-hand
    // neighbour, and its point kept where the direction changes.
    const auto visit = [&](size_t pixel, int from, int to) {
        const unsigned shift = pixel % kBlock;
        marked[pixel / kBlock] |= uint64_t{1} << shift;
        right[pixel / kBlock] |=
            uint64_t{static_cast<unsigned>(to - 1) < static_cast<unsigned>(from)} << shift;
        return to != (from ^ 4);
    };
    const size_t start = static_cast<size_t>(y) * stride + static_cast<size_t>(x);
    const cv::Point first_point = origin_ + cv::Point(x, y);
    const unsigned around = neighbourhood(start);
    // The first neighbour clockwise from "left" (background at an outer start).
    const int first = kSteps.back[kLeft][around];
    if (first == kLeft) {  // a lone pixel
        mark(start, true);
        reserve_points(1);
        points_[used_++] = first_point;
        ends_.push_back(used_);
        return;
    }
    // Ahead: at `here`, come from `from`. Back: at `there`, going on to `to`;
    // it starts at the pixel the border returns to the start from.
    size_t here = start;
    int from = first;
    unsigned here_around = around;
    cv::Point here_point = first_point;
    size_t there = start + static_cast<size_t>(offsets[first]);
    int to = first ^ 4;
    unsigned there_around = neighbourhood(there);
    cv::Point there_point = first_point + kCodeSteps[first];
    // The point stores in locals, so the vectors' fields are not reloaded
    // after every mark; a point is always written and kept only when its
    // pixel's direction changes. The back walk's points go to their own
    // store, last first.
    cv::Point* out = points_.data();
    size_t used = used_, room = points_.size();
    cv::Point* back_out = back_points_.data();
    size_t back_used = 0, back_room = back_points_.size();
    const auto grow = [](std::vector<cv::Point>& store, cv::Point*& data, size_t& store_room) {
        store.resize(2 * store_room + 64);
        data = store.data();
        store_room = store.size();
    };
    for (;;) {
        const int ahead = kSteps.ahead[from][here_around];
        const int back = kSteps.back[to][there_around];
        if (used == room) grow(points_, out, room);
        out[used] = here_point;
        if (here == there && ahead == to) {  // both at the walk's middle pixel
            used += visit(here, from, ahead);
            break;
        }
        used += visit(here, from, ahead);
        if (back_used == back_room) grow(back_points_, back_out, back_room);
        back_out[back_used] = there_point;
        back_used += visit(there, back, to);
        here += static_cast<size_t>(offsets[ahead]);
        from = ahead ^ 4;
        if (here == there && from == back) break;  // ahead reached what back walked
        here_point += kCodeSteps[ahead];
        here_around = neighbourhood(here);
        there += static_cast<size_t>(offsets[back]);
        to = back ^ 4;
        there_point += kCodeSteps[back];
        there_around = neighbourhood(there);
    }
    used_ = used;
    reserve_points(back_used);
    std::reverse_copy(back_out, back_out + back_used, points_.data() + used_);
    used_ += back_used;
    ends_.push_back(used_);
}
