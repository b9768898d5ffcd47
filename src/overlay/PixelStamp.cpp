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
    // Grouped by class, each class still in row order.
    std::stable_sort(stamp.runs_.begin(), stamp.runs_.end(), [](const Run& a, const Run& b) {
        return run_class(a.x_end - a.x_begin) < run_class(b.x_end - b.x_begin);
    });
    for (int c = 0, at = 0; c < kClasses; ++c) {
        while (at < static_cast<int>(stamp.runs_.size()) &&
               run_class(stamp.runs_[at].x_end - stamp.runs_[at].x_begin) == c) {
            ++at;
        }
        stamp.class_end_[c] = at;
    }
    stamp.bounds_ =
        cv::Rect(min_x - anchor.x, min_y - anchor.y, max_x - min_x + 1, max_y - min_y + 1);
    stamp.usable_ = within(min_x, max_x + 1, canvas.cols) && within(min_y, max_y + 1, canvas.rows);
    return stamp;
}

bool PixelStamp::paintable(const cv::Mat& frame) {
    return frame.dims == 2 && !frame.empty() && frame.depth() == CV_8U &&
           (frame.channels() == 1 || frame.channels() == 3);
}

// One colour's pixels as byte blocks of 4 to 96 bytes, each starting on the
// channel it is stored at. A run of n pixels is 3n bytes, so a block stored
// to end exactly at the run's end starts on channel (3n - size) mod 3, which
// is the same for every n: each run is filled with a head block and a tail
// block (overlapping where the run is not a multiple of the block), both from
// fixed places of the pattern, with no load that depends on the run's length.
PixelStamp::Colour::Colour(const cv::Scalar& color) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are laid out low byte first");
    const uchar bgr[3] = {cv::saturate_cast<uchar>(color[0]), cv::saturate_cast<uchar>(color[1]),
                          cv::saturate_cast<uchar>(color[2])};
    value_ = bgr[0];
    // From three 8-byte words (8 pixels): a byte loop is slow to fill.
    const uint64_t pixel = bgr[0] | (uint64_t{bgr[1]} << 8) | (uint64_t{bgr[2]} << 16);
    // Bytes 0-7, 8-15 and 16-23 of the repeated pixel, starting on channels 0, 2 and 1.
    const uint64_t words[3] = {pixel | pixel << 24 | pixel << 48,
                               pixel >> 16 | pixel << 8 | pixel << 32 | pixel << 56,
                               pixel >> 8 | pixel << 16 | pixel << 40};
    for (size_t at = 0; at < sizeof(bytes_); at += sizeof(words)) {
        std::memcpy(bytes_ + at, words, sizeof(words));
    }
}

template <size_t size>
__attribute__((always_inline)) inline void PixelStamp::Colour::store(uchar* dst,
                                                                     size_t phase) const {
    std::memcpy(dst, bytes_ + phase, size);
}

namespace {
// Channel of the block of `size` bytes that ends where a run ends.
constexpr size_t tail_phase(size_t size) { return (3 - size % 3) % 3; }
}  // namespace

// Inlined into paint()'s run loop, where its call would cost as much as the stores.
__attribute__((always_inline)) inline void PixelStamp::Colour::fill(uchar* dst,
                                                                    size_t count) const {
    size_t n = 3 * count;
    for (; n > kLong; n -= kLong, dst += kLong) store<kLong>(dst, 0);
    if (n >= 32) {
        // 32-byte blocks at 0, 32 and 64 start on channels 0, 2 and 1.
        store<32>(dst, 0);
        if (n >= 64) store<32>(dst + 32, 2);
        store<32>(dst + n - 32, tail_phase(32));
    } else if (n >= 16) {
        store<16>(dst, 0);
        store<16>(dst + n - 16, tail_phase(16));
    } else if (n >= 8) {
        store<8>(dst, 0);
        store<8>(dst + n - 8, tail_phase(8));
    } else if (n >= 4) {
        store<4>(dst, 0);
        store<4>(dst + n - 4, tail_phase(4));
    } else {
        store<3>(dst, 0);
    }
}

namespace {

// A head block at a run's start and a tail block ending at its end, taken
// from the pattern once: locals, which the frame's stores cannot change, so
// they stay in registers for the whole loop.
template <size_t size>
struct HeadAndTail {
    uchar head[size];
    uchar tail[size];
    explicit HeadAndTail(const uchar* pattern) {
        std::memcpy(head, pattern, size);
        std::memcpy(tail, pattern + tail_phase(size), size);
    }
    // From `size` to 2 * `size` bytes.
    __attribute__((always_inline)) void fill(uchar* dst, size_t bytes) const {
        std::memcpy(dst, head, size);
        std::memcpy(dst + bytes - size, tail, size);
    }
};

}  // namespace

template <int kClass>
void PixelStamp::Colour::fill_runs(uchar* data, ptrdiff_t step, int x, int y, const Run* begin,
                                   const Run* end) const {
    if (begin == end) return;  // most stamps use two or three classes
    auto start_of = [=](const Run* run) {
        return data + (y + run->dy) * step + 3 * (x + run->x_begin);
    };
    auto bytes_of = [](const Run* run) {
        return 3 * static_cast<size_t>(run->x_end - run->x_begin);
    };
    if constexpr (kClass == 0) {
        uchar pixel[3];
        std::memcpy(pixel, bytes_, 3);
        for (const Run* run = begin; run != end; ++run) std::memcpy(start_of(run), pixel, 3);
    } else if constexpr (kClass <= 4) {
        constexpr size_t kBlock = size_t{2} << kClass;  // 4, 8, 16, 32
        const HeadAndTail<kBlock> blocks(bytes_);
        for (const Run* run = begin; run != end; ++run) blocks.fill(start_of(run), bytes_of(run));
    } else if constexpr (kClass == 5) {
        // 32-byte blocks at 0, 32 and the end; the middle one starts on channel 2.
        const HeadAndTail<32> blocks(bytes_);
        uchar middle[32];
        std::memcpy(middle, bytes_ + 2, 32);
        for (const Run* run = begin; run != end; ++run) {
            uchar* dst = start_of(run);
            blocks.fill(dst, bytes_of(run));
            std::memcpy(dst + 32, middle, 32);
        }
    } else {
        for (const Run* run = begin; run != end; ++run) {
            fill(start_of(run), static_cast<size_t>(run->x_end - run->x_begin));
        }
    }
}

void PixelStamp::paint(cv::Mat& frame, int x, int y, const Colour& colour) const {
    // Row addresses from locals: the byte stores below may alias any memory,
    // so the Mat's fields would otherwise be read again for every run. The
    // anchor itself may lie off the frame (a text's baseline), so each
    // address is formed from the run's own row.
    uchar* const data = frame.data;
    const ptrdiff_t step = static_cast<ptrdiff_t>(frame.step[0]);
    const Run* const end = runs_.data() + runs_.size();
    if (frame.channels() == 1) {
        for (const Run* run = runs_.data(); run != end; ++run) {
            std::memset(data + (y + run->dy) * step + x + run->x_begin, colour.value_,
                        static_cast<size_t>(run->x_end - run->x_begin));
        }
        return;
    }
    // Runs are a few pixels long: whole-block copies instead of a byte at a time.
    const Run* const runs = runs_.data();
    if (runs_.size() <= kFewRuns) {
        colour.fill_runs<6>(data, step, x, y, runs, runs + runs_.size());
        return;
    }
    colour.fill_runs<0>(data, step, x, y, runs, runs + class_end_[0]);
    colour.fill_runs<1>(data, step, x, y, runs + class_end_[0], runs + class_end_[1]);
    colour.fill_runs<2>(data, step, x, y, runs + class_end_[1], runs + class_end_[2]);
    colour.fill_runs<3>(data, step, x, y, runs + class_end_[2], runs + class_end_[3]);
    colour.fill_runs<4>(data, step, x, y, runs + class_end_[3], runs + class_end_[4]);
    colour.fill_runs<5>(data, step, x, y, runs + class_end_[4], runs + class_end_[5]);
    colour.fill_runs<6>(data, step, x, y, runs + class_end_[5], runs + class_end_[6]);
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
