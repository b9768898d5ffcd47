#pragma once
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "MaskRowScan.h"

// The colour mask of ImagePreprocessor computed in one sweep down the frame:
// each row is thresholded into one bit per pixel, opened and closed (3x3)
// a few rows behind, and written out as mask and colour-only row while the
// frame rows around it are still in cache. Output identical to
// cvtColor(BGR2HSV) + inRange + 3x3 opening and closing + masked copy.
//
// Only 8-bit three-channel frames take this path; ImagePreprocessor sends
// anything else through OpenCV so that it converts or throws exactly as
// cvtColor does.
//
// A cheap necessary condition rejects most pixels; the exact decision for
// the rest comes from a 2 MB table per colour (one bit per 24-bit colour),
// built on the first frame of that colour (tens of milliseconds, once per
// process) and kept until exit. On x86 CPUs with AVX2 the row scans are AVX2
// and also accept pixels that meet a cheap sufficient condition without the
// table; elsewhere OpenCV's portable SIMD with a scalar tail.
namespace fast_mask {

enum class TargetColor { kNone, kRed, kBlue };

// "red" and "blue" exactly; anything else selects no colour.
TargetColor parse_target_color(const std::string& target_color);

// OpenCV's 8-bit BGR to HSV conversion of one pixel (H 0..179, S and V 0..255).
cv::Vec3b bgr_to_hsv(uchar b, uchar g, uchar r);

// True when the pixel's HSV lies in the target colour's range(s).
bool in_target_range(uchar b, uchar g, uchar r, TargetColor color);

// The thresholded mask before morphology (0/255).
cv::Mat threshold(const cv::Mat& frame, TargetColor color);

// The cleaned mask: threshold, then 3x3 opening and closing with OpenCV's
// border semantics.
cv::Mat clean_mask(const cv::Mat& frame, TargetColor color);

// The cleaned mask and the colour-only image (the frame's pixels where the
// mask is set, 0 elsewhere), both assigned fresh images. With `row_extents`
// set it also receives, per mask row, the columns from its first to one past
// its last non-zero byte (empty for an all-zero row), as mask_rows::row_extent
// would find them, at no extra pass.
void clean_mask_and_color_only(const cv::Mat& frame, TargetColor color, cv::Mat& mask,
                               cv::Mat& color_only,
                               std::vector<mask_rows::RowExtent>* row_extents = nullptr);

// Routes the thresholding through the portable SIMD path even on CPUs with
// AVX2, so tests can check that both paths agree. Not thread-safe.
void disable_avx2_for_testing(bool disabled);

}  // namespace fast_mask
