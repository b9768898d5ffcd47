#pragma once
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// The colour mask of ImagePreprocessor computed in one pass over the frame and
// a few passes over the (mostly empty) mask, with output identical to
// cvtColor(BGR2HSV) + inRange + 3x3 opening and closing + masked copy.
//
// Only 8-bit three-channel frames take this path; ImagePreprocessor sends
// anything else through OpenCV so that it converts or throws exactly as
// cvtColor does.
//
// The exact per-pixel decision comes from a 2 MB table per colour (one bit
// per 24-bit colour), built on the first frame of that colour (tens of
// milliseconds, once per process) and kept until exit. On x86 CPUs with AVX2
// the row scans use it; elsewhere OpenCV's portable SIMD with a scalar tail.
namespace fast_mask {

enum class TargetColor { kNone, kRed, kBlue };

// "red" and "blue" exactly; anything else selects no colour.
TargetColor parse_target_color(const std::string& target_color);

// Columns [lo, hi) of one mask row that may hold 255; everything else is 0.
struct Span {
    int lo = 0;
    int hi = 0;
    bool empty() const { return lo >= hi; }
};
using RowSpans = std::vector<Span>;

// OpenCV's 8-bit BGR to HSV conversion of one pixel (H 0..179, S and V 0..255).
cv::Vec3b bgr_to_hsv(uchar b, uchar g, uchar r);

// True when the pixel's HSV lies in the target colour's range(s).
bool in_target_range(uchar b, uchar g, uchar r, TargetColor color);

// The thresholded mask before morphology (0/255), and its row spans.
cv::Mat threshold(const cv::Mat& frame, TargetColor color, RowSpans* spans = nullptr);

// The cleaned mask: threshold, then 3x3 opening and closing with OpenCV's
// border semantics. `spans` receives the rows' non-zero column ranges.
cv::Mat clean_mask(const cv::Mat& frame, TargetColor color, RowSpans* spans = nullptr);

// A fresh image of the frame's size and type: the frame's pixels where
// `mask` is non-zero, 0 elsewhere. `spans` must cover every non-zero mask pixel.
cv::Mat masked_copy(const cv::Mat& frame, const cv::Mat& mask, const RowSpans& spans);

// Routes the thresholding through the portable SIMD path even on CPUs with
// AVX2, so tests can check that both paths agree. Not thread-safe.
void disable_avx2_for_testing(bool disabled);

}  // namespace fast_mask
