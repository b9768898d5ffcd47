#include "PixelStamp.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// Whether [begin, end) lies inside [0, size) with the margin on both sides.
bool within(int64_t begin, int64_t end, int size) {
    return begin >= PixelStamp::kBorderMargin &&
           end <= static_cast<int64_t>(size) - PixelStamp::kBorderMargin;
}

}  // namespace

PixelStamp PixelStamp::from_canvas(const cv::Mat& canvas, cv::Point anchor) {
    CV_Assert(canvas.type() == CV_8UC1);
    PixelStamp stamp;
    int min_x = INT_MAX, max_x = INT_MIN, min_y = INT_MAX, max_y = INT_MIN;
    for (int y = 0; y < canvas.rows; ++y) {
        const uchar* row = canvas.ptr<uchar>(y);
        for (int x = 0; x < canvas.cols;) {
            if (row[x] == 0) {
                ++x;
                continue;
            }
            const int begin = x;
            while (x < canvas.cols && row[x] != 0) ++x;
            stamp.runs_.push_back({y - anchor.y, begin - anchor.x, x - anchor.x});
            min_x = std::min(min_x, begin);
            max_x = std::max(max_x, x - 1);
            min_y = std::min(min_y, y);
            max_y = std::max(max_y, y);
        }
    }
    if (stamp.runs_.empty()) return stamp;
    stamp.bounds_ =
        cv::Rect(min_x - anchor.x, min_y - anchor.y, max_x - min_x + 1, max_y - min_y + 1);
    stamp.usable_ = within(min_x, max_x + 1, canvas.cols) && within(min_y, max_y + 1, canvas.rows);
    return stamp;
}

bool PixelStamp::fits(const cv::Mat& frame, int64_t x, int64_t y) const {
    if (runs_.empty()) return true;
    return within(x + bounds_.x, x + bounds_.x + bounds_.width, frame.cols) &&
           within(y + bounds_.y, y + bounds_.y + bounds_.height, frame.rows);
}

bool PixelStamp::paintable(const cv::Mat& frame) {
    return frame.dims == 2 && !frame.empty() && frame.depth() == CV_8U &&
           (frame.channels() == 1 || frame.channels() == 3);
}

namespace {

// One colour's bytes repeated: a whole number of pixels that is also a whole
// number of 32-byte blocks, so a long run is filled in blocks that start on
// the same channel.
constexpr size_t kPatternPixels = 32;
constexpr size_t kPatternBytes = 3 * kPatternPixels;
using ColorPattern = std::array<uchar, kPatternBytes>;

// Built from three 8-byte words (8 pixels), as a byte loop would be slow to
// fill and slow to read back.
ColorPattern color_pattern(const uchar bgr[3]) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are laid out low byte first");
    const uint64_t pixel = bgr[0] | (uint64_t{bgr[1]} << 8) | (uint64_t{bgr[2]} << 16);
    // Bytes 0-7, 8-15 and 16-23 of the repeated pixel, starting on channels 0, 2 and 1.
    const uint64_t words[3] = {pixel | pixel << 24 | pixel << 48,
                               pixel >> 16 | pixel << 8 | pixel << 32 | pixel << 56,
                               pixel >> 8 | pixel << 16 | pixel << 40};
    ColorPattern pattern;
    for (size_t at = 0; at < kPatternBytes; at += sizeof(words)) {
        std::memcpy(pattern.data() + at, words, sizeof(words));
    }
    return pattern;
}

// Copies bytes [0, n) of the pattern to `dst` with a few fixed-size copies,
// overlapping where n is not a multiple of their size; 3 <= n <= kPatternBytes.
// Byte i always receives pattern[i], so overlaps write what was there.
void copy_pattern_prefix(uchar* dst, const uchar* pattern, size_t n) {
    if (n >= 32) {
        for (size_t i = 0; i + 32 <= n; i += 32) std::memcpy(dst + i, pattern + i, 32);
        std::memcpy(dst + n - 32, pattern + n - 32, 32);
    } else if (n >= 16) {
        std::memcpy(dst, pattern, 16);
        std::memcpy(dst + n - 16, pattern + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(dst, pattern, 8);
        std::memcpy(dst + n - 8, pattern + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(dst, pattern, 4);
        std::memcpy(dst + n - 4, pattern + n - 4, 4);
    } else {
        std::memcpy(dst, pattern, 3);
    }
}

void fill_pixels(uchar* dst, const ColorPattern& pattern, size_t pixels) {
    size_t bytes = 3 * pixels;
    for (; bytes > kPatternBytes; bytes -= kPatternBytes, dst += kPatternBytes) {
        std::memcpy(dst, pattern.data(), kPatternBytes);
    }
    if (bytes > 0) copy_pattern_prefix(dst, pattern.data(), bytes);
}

}  // namespace

void PixelStamp::paint(cv::Mat& frame, int x, int y, const cv::Scalar& color) const {
    if (frame.channels() == 1) {
        const uchar value = cv::saturate_cast<uchar>(color[0]);
        for (const Run& run : runs_) {
            uchar* row = frame.ptr<uchar>(y + run.dy);
            std::memset(row + x + run.x_begin, value, static_cast<size_t>(run.x_end - run.x_begin));
        }
        return;
    }
    // Runs are a few pixels long: whole-block copies instead of a byte at a time.
    const uchar bgr[3] = {cv::saturate_cast<uchar>(color[0]), cv::saturate_cast<uchar>(color[1]),
                          cv::saturate_cast<uchar>(color[2])};
    const ColorPattern pattern = color_pattern(bgr);
    for (const Run& run : runs_) {
        uchar* p = frame.ptr<uchar>(y + run.dy) + 3 * (x + run.x_begin);
        fill_pixels(p, pattern, static_cast<size_t>(run.x_end - run.x_begin));
    }
}

void PixelStamp::paint_pixelwise(cv::Mat& frame, int x, int y, const cv::Scalar& color) const {
    const int channels = frame.channels();
    uchar values[3] = {};
    for (int c = 0; c < channels; ++c) values[c] = cv::saturate_cast<uchar>(color[c]);
    for (const Run& run : runs_) {
        uchar* row = frame.ptr<uchar>(y + run.dy);
        for (int i = x + run.x_begin; i < x + run.x_end; ++i) {
            for (int c = 0; c < channels; ++c) row[channels * i + c] = values[c];
        }
    }
}
