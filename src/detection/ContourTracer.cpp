#include "ContourTracer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <opencv2/core/hal/intrin.hpp>

namespace {

// Chain codes counter-clockwise from "right", y growing downwards.
const cv::Point kCodeSteps[8] = {{1, 0},  {1, -1}, {0, -1}, {-1, -1},
                                 {-1, 0}, {-1, 1}, {0, 1},  {1, 1}};

// Bytes past the padded copy's last row, so that the scan may read a whole
// block at any column of it.
constexpr size_t kScanSlack = 64;

// Index of the highest set bit of a non-zero block mask.
int highest_bit(uint64_t bits) { return 63 - __builtin_clzll(bits); }

// Foreground (all bits set) where a pixel is non-zero, background (0) elsewhere.
void binarize_row(const uchar* in, int8_t* out, int cols) {
    int x = 0;
#if CV_SIMD128
    const cv::v_uint8x16 zero = cv::v_setzero_u8();
    for (; x + 16 <= cols; x += 16) {
        cv::v_store(reinterpret_cast<uchar*>(out + x), cv::v_load(in + x) != zero);
    }
#endif
    for (; x < cols; ++x) out[x] = in[x] != 0 ? -1 : 0;
}

#if CV_SIMD128
// Bit k set where byte k of the four vectors, one after another, has its
// sign bit set.
inline uint64_t sign_bits(const cv::v_int8x16& v0, const cv::v_int8x16& v1, const cv::v_int8x16& v2,
                          const cv::v_int8x16& v3) {
    const auto lanes = [](const cv::v_int8x16& v) {
        return static_cast<uint64_t>(cv::v_signmask(v) & 0xffff);
    };
    return lanes(v0) | lanes(v1) << 16 | lanes(v2) << 32 | lanes(v3) << 48;
}
#endif

// The bits of a block from bit `low` to bit `high`, both inside.
inline uint64_t window_bits(int low, int high) {
    return (~uint64_t{0} << low) & (~uint64_t{0} >> (63 - high));
}

}  // namespace

// Bit i of each mask stands for the pixel at block[i]. Blocks of background
// are common and cost one test.
inline ContourTracer::BlockBits ContourTracer::block_bits(const int8_t* block) {
    static_assert(kForeground < 0 && kBorder > 0 && kRightBorder > 0,
                  "only unmarked foreground has the sign bit set");
    BlockBits bits;
#if CV_SIMD128
    const cv::v_int8x16 p0 = cv::v_load(block), p1 = cv::v_load(block + 16);
    const cv::v_int8x16 p2 = cv::v_load(block + 32), p3 = cv::v_load(block + 48);
    const cv::v_int8x16 zero = cv::v_setzero_s8();
    if (cv::v_signmask((p0 | p1 | p2 | p3) == zero) == 0xffff) return bits;
    bits.foreground = ~sign_bits(p0 == zero, p1 == zero, p2 == zero, p3 == zero);
    bits.unmarked = sign_bits(p0, p1, p2, p3);
#else
    for (int k = 0; k < kBlock; ++k) {
        bits.foreground |= static_cast<uint64_t>(block[k] != kBackground) << k;
        bits.unmarked |= static_cast<uint64_t>(block[k] == kForeground) << k;
    }
#endif
    return bits;
}

void ContourTracer::trace(const cv::Mat& image, std::vector<std::vector<cv::Point>>& contours) {
    CV_Assert(image.dims == 2 && image.type() == CV_8UC1);
    const cv::Rect whole(0, 0, image.cols, image.rows);
    trace_stacked(image, &whole, image.empty() ? 0 : 1, contours, nullptr);
}

void ContourTracer::trace_stacked(const cv::Mat& image, const cv::Rect* bands, size_t band_count,
                                  std::vector<std::vector<cv::Point>>& contours,
                                  const mask_rows::RowExtent* row_extents) {
    CV_Assert(image.dims == 2 && image.type() == CV_8UC1);
    const cv::Rect bounds(0, 0, image.cols, image.rows);
    for (size_t k = 0; k < band_count; ++k)
        CV_Assert(!bands[k].empty() && (bands[k] & bounds) == bands[k]);
    used_ = 0;
    ends_.clear();
    contours_from_runs_ = 0;
    if (band_count > 0) {
        // Band by band, each scanned while its copy is fresh in the cache:
        // its contours never reach past the zero row below it.
        size_up(bands, band_count);
        for (size_t k = 0, y = 1; k < band_count; y += static_cast<size_t>(bands[k++].height) + 1) {
            load_band(image, bands[k], row_extents, y);
            for (size_t row = y; row < y + static_cast<size_t>(bands[k].height); ++row)
                scan_row(static_cast<int>(row));
        }
    }
    // The call lists contours last found first.
    const size_t count = ends_.size();
    contours.resize(count);
    for (size_t k = 0; k < count; ++k) {
        const size_t first = k == 0 ? 0 : ends_[k - 1];
        contours[count - 1 - k].assign(points_.begin() + static_cast<ptrdiff_t>(first),
                                       points_.begin() + static_cast<ptrdiff_t>(ends_[k]));
    }
}

// Raster order over the row's pixels, 64 at a time as bit masks; a contour
// starts at an unmarked foreground pixel right of background unless the last
// pixel left of it on the row that was already marked when the scan passed
// it holds a plain kBorder mark (not a right-hand one), which means the
// pixel lies inside that contour. Following a border marks pixels right of
// its start on the row too, so the block's masks are read again after each.
void ContourTracer::scan_row(int y) {
    const Span span = spans_[static_cast<size_t>(y)];
    if (span.first >= span.end) return;
    int8_t* row = padded_.data() + static_cast<size_t>(y) * static_cast<size_t>(width_);
    const int end = width_ - 1;  // the right-hand padding column
    int last_marked = 0;         // column 0 is background, never kBorder
    uint64_t left_fg = 0;        // the pixel left of the block, as bit 0
    // Blocks wholly outside the span hold only background: nothing starts or
    // is marked there, so skipping them leaves last_marked and left_fg as
    // they would be.
    for (int x0 = span.first / kBlock * kBlock; x0 < span.end; x0 += kBlock) {
        const uint64_t inside = end - x0 >= kBlock ? ~uint64_t{0} : (uint64_t{1} << (end - x0)) - 1;
        BlockBits bits = block_bits(row + x0);
        const uint64_t fg = bits.foreground & inside;
        uint64_t marked = fg & ~bits.unmarked;
        uint64_t starts = fg & bits.unmarked & ~((fg << 1) | left_fg);
        while (starts != 0) {
            const int i = __builtin_ctzll(starts);
            const uint64_t before = (uint64_t{1} << i) - 1;
            const uint64_t marked_before = marked & before;
            const int lnbd = marked_before != 0 ? x0 + highest_bit(marked_before) : last_marked;
            starts &= ~(before | (before + 1));
            if (row[lnbd] == kBorder) continue;
            trace_from(y, x0 + i);
            bits = block_bits(row + x0);
            marked = marked_before | (fg & ~bits.unmarked & ~before);
            starts &= bits.unmarked;
        }
        if (marked != 0) last_marked = x0 + highest_bit(marked);
        left_fg = fg >> (kBlock - 1);
    }
}

// Sizes the padded copy and writes its top padding row and the slack.
void ContourTracer::size_up(const cv::Rect* bands, size_t band_count) {
    int cols = 0, rows = -1;
    for (size_t k = 0; k < band_count; ++k) {
        cols = std::max(cols, bands[k].width);
        rows += bands[k].height + 1;
    }
    width_ = cols + 2;
    height_ = rows + 2;
    const size_t width = static_cast<size_t>(width_);
    const size_t bytes = width * static_cast<size_t>(height_);
    padded_.resize(bytes + kScanSlack);
    spans_.assign(static_cast<size_t>(height_), Span{});
    if (runs_.size() < static_cast<size_t>(height_)) runs_.resize(static_cast<size_t>(height_));
    std::memset(padded_.data(), kBackground, width);
    std::memset(padded_.data() + bytes, kBackground, kScanSlack);
}

// Writes padded rows [y, y + band.height]: the band's pixels binarized, zero
// to the right of a band narrower than the widest and around it, and the
// zero row below it (between two bands, or the bottom padding row); and each
// row's span.
void ContourTracer::load_band(const cv::Mat& image, const cv::Rect& band,
                              const mask_rows::RowExtent* row_extents, size_t y) {
    const size_t width = static_cast<size_t>(width_);
    int8_t* out = padded_.data() + y * width;
    Span* span = spans_.data() + y;
    for (int row = band.y; row < band.y + band.height; ++row, out += width, ++span) {
        // The row's non-zero bytes within the band, as band columns.
        int first = 0, last = band.width;
        if (row_extents) {
            first = std::clamp(row_extents[row].first - band.x, 0, band.width);
            last = std::clamp(row_extents[row].end - band.x, first, band.width);
        }
        std::memset(out, kBackground, static_cast<size_t>(first) + 1);
        binarize_row(image.ptr<uchar>(row) + band.x + first, out + 1 + first, last - first);
        std::memset(out + 1 + last, kBackground, width - 1 - static_cast<size_t>(last));
        *span = {first + 1, last + 1};
    }
    std::memset(out, kBackground, width);
}

void ContourTracer::reserve_points(size_t count) {
    if (points_.size() - used_ < count) points_.resize(2 * (used_ + count));
}

void ContourTracer::trace_from(int y, int x) {
    if (from_runs_ && trace_runs(y, x)) {
        ++contours_from_runs_;
        return;
    }
    follow(padded_.data() + static_cast<ptrdiff_t>(y) * width_ + x, cv::Point(x - 1, y - 1));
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
    const ptrdiff_t w = width_;
    const int x0 = std::max(x - kBlock / 2, 0);  // the block's first column
    int8_t* const top = padded_.data() + static_cast<ptrdiff_t>(y) * w;
    // Block columns of the run [a, b] and its row's pixels. Within the
    // block, a - 1 >= 0 always; b + 1 <= kBlock - 1 is checked.
    uint64_t row_bits = block_bits(top + x0).foreground;
    const int a0 = x - x0;
    const uint64_t gaps0 = ~row_bits & (~uint64_t{0} << a0);
    if (gaps0 == 0) return false;
    int a = a0, b = __builtin_ctzll(gaps0) - 1;
    // A start below a traced or skipped pixel of its own component.
    if ((block_bits(top - w + x0).foreground & window_bits(a - 1, b + 1)) != 0) return false;
    // The runs go straight to the slots load sized, fields one by one: a
    // pushed pair costs a stalled reload of the pair just stored.
    Run* const run = runs_.data();
    size_t n = 0;
    run[n].first = x0 + a;
    run[n++].last = x0 + b;
    for (const int8_t* below = top + w;; below += w) {
        const uint64_t below_bits = block_bits(below + x0).foreground;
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
        row_bits = below_bits;
    }

    int8_t* marks = top;
    for (size_t i = 0; i < n; ++i, marks += w) {
        marks[run[i].first] = kBorder;
        marks[run[i].last] = kRightBorder;
    }
    reserve_points(4 * n + 1);
    cv::Point* const begin = points_.data() + used_;
    cv::Point* out = begin;
    cv::Point point(x - 1, y - 1);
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
    return true;
}

void ContourTracer::follow(int8_t* start, cv::Point origin) {
    // Neighbour offsets by chain code, twice over so that a search may run
    // past code 7 without wrapping.
    const ptrdiff_t w = width_;
    const ptrdiff_t steps[16] = {1, 1 - w, -w, -w - 1, -1, w - 1, w, w + 1,
                                 1, 1 - w, -w, -w - 1, -1, w - 1, w, w + 1};
    cv::Point point = origin;
    // The first neighbour clockwise from "left" (background at an outer start).
    int s = 4;
    const int8_t* second = nullptr;
    do {
        s = (s - 1) & 7;
        second = start + steps[s];
    } while (*second == kBackground && s != 4);
    if (s == 4) {  // a lone pixel
        *start = kRightBorder;
        if (used_ == points_.size()) points_.resize(2 * used_ + 64);
        points_[used_++] = point;
        ends_.push_back(used_);
        return;
    }
    int8_t* here = start;
    int8_t* next = nullptr;
    int prev_s = s ^ 4;
    // The point store in locals: the pixel marks are bytes, which may alias
    // anything, so the vector's own fields would be reloaded at every step.
    cv::Point* out = points_.data();
    size_t used = used_, room = points_.size();
    for (;;) {
        // The next border pixel: the first foreground neighbour
        // counter-clockwise from the one we came from.
        const int from = s;
        while (s < 15) {
            next = here + steps[++s];
            if (*next != kBackground) break;
        }
        s &= 7;
        if (static_cast<unsigned>(s - 1) < static_cast<unsigned>(from)) {
            *here = kRightBorder;  // the search passed the right-hand neighbour
        } else if (*here == kForeground) {
            *here = kBorder;
        }
        if (s != prev_s) {  // only the ends of straight runs are kept
            if (used == room) {
                points_.resize(2 * room + 64);
                out = points_.data();
                room = points_.size();
            }
            out[used++] = point;
            prev_s = s;
        }
        point += kCodeSteps[s];
        if (next == start && here == second) break;
        here = next;
        s = (s + 4) & 7;
    }
    used_ = used;
    ends_.push_back(used_);
}
