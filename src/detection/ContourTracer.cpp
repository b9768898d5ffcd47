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
// vector at any column of it.
constexpr size_t kScanSlack = 16;

// Foreground (1) where a pixel is non-zero, background (0) elsewhere.
void binarize_row(const uchar* in, int8_t* out, int cols) {
    int x = 0;
#if CV_SIMD128
    const cv::v_uint8x16 one = cv::v_setall_u8(1);
    for (; x + 16 <= cols; x += 16) {
        cv::v_store(reinterpret_cast<uchar*>(out + x), cv::v_min(cv::v_load(in + x), one));
    }
#endif
    for (; x < cols; ++x) out[x] = in[x] != 0 ? 1 : 0;
}

}  // namespace

void ContourTracer::trace(const cv::Mat& image, std::vector<std::vector<cv::Point>>& contours) {
    CV_Assert(image.dims == 2 && image.type() == CV_8UC1);
    points_.clear();
    ends_.clear();
    if (!image.empty()) {
        load(image);
        // Raster order over the image's pixels; a contour starts at a
        // foreground pixel right of background that no traced border holds:
        // the last border pixel met on the row decides, a plain kBorder mark
        // (not a right-hand one) meaning the pixel lies inside that contour.
        const int end = width_ - 1;
        for (int y = 1; y < height_ - 1; ++y) {
            int8_t* row = padded_.data() + static_cast<size_t>(y) * static_cast<size_t>(width_);
            int8_t prev = kBackground;
            int last_border = 0;  // column of the last border-marked pixel passed
            for (int x = next_change(row, 1, end, prev); x < end;
                 x = next_change(row, x + 1, end, prev)) {
                int8_t p = row[x];
                if (prev == kBackground && p == kForeground && row[last_border] != kBorder) {
                    follow(row + x, cv::Point(x - 1, y - 1));
                    p = row[x];  // now marked
                } else if (p == kBackground && prev == kBorder) {
                    last_border = x - 1;  // a hole starts right of a marked pixel
                }
                prev = p;
                if (prev != kBackground && prev != kForeground) last_border = x;
            }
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

void ContourTracer::load(const cv::Mat& image) {
    width_ = image.cols + 2;
    height_ = image.rows + 2;
    const size_t width = static_cast<size_t>(width_);
    const size_t bytes = width * static_cast<size_t>(height_);
    padded_.resize(bytes + kScanSlack);
    int8_t* data = padded_.data();
    // Background around the image; every other byte is written below.
    std::memset(data, kBackground, width);
    std::memset(data + bytes - width, kBackground, width + kScanSlack);
    for (int y = 1; y < height_ - 1; ++y) {
        data[static_cast<size_t>(y) * width] = kBackground;
        data[static_cast<size_t>(y) * width + width - 1] = kBackground;
    }
    for (int y = 0; y < image.rows; ++y) {
        binarize_row(image.ptr<uchar>(y), data + (static_cast<size_t>(y) + 1) * width + 1,
                     image.cols);
    }
}

int ContourTracer::next_change(const int8_t* row, int x, int end, int8_t state) const {
#if CV_SIMD128
    const cv::v_int8x16 same = cv::v_setall_s8(state);
    for (; x < end; x += 16) {
        const unsigned differ =
            static_cast<unsigned>(cv::v_signmask(cv::v_load(row + x) == same)) ^ 0xffffu;
        if (differ != 0) return std::min(x + __builtin_ctz(differ), end);
    }
#else
    const uint64_t same = 0x0101010101010101ull * static_cast<uint8_t>(state);
    for (; x < end; x += 8) {
        uint64_t word;
        std::memcpy(&word, row + x, sizeof word);
        const uint64_t differ = word ^ same;
        if (differ != 0) return std::min(x + __builtin_ctzll(differ) / 8, end);
    }
#endif
    return end;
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
        points_.push_back(point);
        ends_.push_back(points_.size());
        return;
    }
    int8_t* here = start;
    int8_t* next = nullptr;
    int prev_s = s ^ 4;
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
            points_.push_back(point);
            prev_s = s;
        }
        point += kCodeSteps[s];
        if (next == start && here == second) break;
        here = next;
        s = (s + 4) & 7;
    }
    ends_.push_back(points_.size());
}
