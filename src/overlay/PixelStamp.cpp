#include "PixelStamp.h"

#include <algorithm>
#include <climits>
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

void PixelStamp::paint(cv::Mat& frame, int x, int y, const cv::Scalar& color) const {
    if (frame.channels() == 1) {
        const uchar value = cv::saturate_cast<uchar>(color[0]);
        for (const Run& run : runs_) {
            uchar* row = frame.ptr<uchar>(y + run.dy);
            std::memset(row + x + run.x_begin, value, static_cast<size_t>(run.x_end - run.x_begin));
        }
        return;
    }
    const uchar bgr[3] = {cv::saturate_cast<uchar>(color[0]), cv::saturate_cast<uchar>(color[1]),
                          cv::saturate_cast<uchar>(color[2])};
    for (const Run& run : runs_) {
        uchar* p = frame.ptr<uchar>(y + run.dy) + 3 * (x + run.x_begin);
        for (int i = run.x_begin; i < run.x_end; ++i, p += 3) {
            p[0] = bgr[0];
            p[1] = bgr[1];
            p[2] = bgr[2];
        }
    }
}
