#pragma once
#include <algorithm>

#include <opencv2/core.hpp>

// Positions saturated near INT_MAX break OpenCV's drawing: its int arithmetic
// overflows (a circle at INT_MAX wraps into view, a line spanning +-2^30 dies
// of SIGFPE) and a thick line millions of pixels long takes seconds. Every
// position is therefore held within +-16384 px, far beyond any camera frame,
// where each call stays well under a millisecond.
constexpr int kDrawLimit = 1 << 14;

inline cv::Point drawable(cv::Point p) {
    return cv::Point(std::clamp(p.x, -kDrawLimit, kDrawLimit),
                     std::clamp(p.y, -kDrawLimit, kDrawLimit));
}

// drawable(round_point(point)) for one coordinate, inline: the float is held
// within the limit first, which rounds to the limit wherever the int would
// have been clamped to it, so no saturation test is needed; NaN gives 0.
inline int drawable_rounded(float value) {
    constexpr float kLimit = static_cast<float>(kDrawLimit);
    if (!(value == value)) return 0;
    return cvRound(std::min(std::max(value, -kLimit), kLimit));
}

// The same as drawable(round_point(point)), which is its plain twin.
inline cv::Point drawable_rounded(const cv::Point2f& point) {
    return cv::Point(drawable_rounded(point.x), drawable_rounded(point.y));
}
