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
    const cv::v_int8x16 pixels[4] = {p0, p1, p2, p3};
    uint64_t background = 0;
    for (int k = 0; k < 4; ++k) {
        const uint64_t shift = 16u * static_cast<unsigned>(k);
        background |= static_cast<uint64_t>(cv::v_signmask(pixels[k] == zero) & 0xffff) << shift;
        bits.unmarked |= static_cast<uint64_t>(cv::v_signmask(pixels[k]) & 0xffff) << shift;
    }
    bits.foreground = ~background;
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
    if (band_count > 0) {
        load(image, bands, band_count, row_extents);
        for (int y = 1; y < height_ - 1; ++y) scan_row(y);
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
            follow(row + x0 + i, cv::Point(x0 + i - 1, y - 1));
            bits = block_bits(row + x0);
            marked = marked_before | (fg & ~bits.unmarked & ~before);
            starts &= bits.unmarked;
        }
        if (marked != 0) last_marked = x0 + highest_bit(marked);
        left_fg = fg >> (kBlock - 1);
    }
}

// Writes every byte of the padded copy: the bands' pixels binarized, zero
// to the right of a band narrower than the widest, zero rows between bands
// and the background frame around it all; and each row's span.
void ContourTracer::load(const cv::Mat& image, const cv::Rect* bands, size_t band_count,
                         const mask_rows::RowExtent* row_extents) {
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
    Span* span = spans_.data() + 1;
    int8_t* out = padded_.data();
    std::memset(out, kBackground, width);  // the top padding row
    out += width;
    for (size_t k = 0; k < band_count; ++k) {
        const cv::Rect& band = bands[k];
        if (k > 0) {  // the zero row between two bands
            std::memset(out, kBackground, width);
            out += width;
            ++span;
        }
        for (int y = band.y; y < band.y + band.height; ++y, out += width, ++span) {
            // The row's non-zero bytes within the band, as band columns.
            int first = 0, last = band.width;
            if (row_extents) {
                first = std::clamp(row_extents[y].first - band.x, 0, band.width);
                last = std::clamp(row_extents[y].end - band.x, first, band.width);
            }
            std::memset(out, kBackground, static_cast<size_t>(first) + 1);
            binarize_row(image.ptr<uchar>(y) + band.x + first, out + 1 + first, last - first);
            std::memset(out + 1 + last, kBackground, width - 1 - static_cast<size_t>(last));
            *span = {first + 1, last + 1};
        }
    }
    std::memset(out, kBackground, width + kScanSlack);  // the bottom padding row and the slack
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
