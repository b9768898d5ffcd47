#pragma once
#include <optional>
#include <string>

#include <opencv2/core.hpp>

// The built-in arena scene of the virtual camera: a dark arena with one red and
// one blue armor plate moving smoothly, with occlusion gaps. Every frame is a
// pure function of its index, size and exposure, so runs are reproducible.
//
// Usage:
//   cv::Mat img = mvsim::render_synthetic_frame(i, {640, 480}, 10000.0);  // CV_8UC3
//   auto red = mvsim::synthetic_truth(i, "red", {640, 480});  // nullopt while hidden
//
// The red plate moves in the upper half of the frame, the blue one in the lower
// half, on Lissajous paths; their bars lean a few degrees either side of
// vertical and grow and shrink slowly. Each plate is hidden behind a grey
// pillar for 3-8 frames about every 80 frames and for 25-30 frames once in
// every 340; the two colours follow different schedules. Positions are
// fractions of the frame's width and height; sizes scale with its height (480
// rows is scale 1), so a 1280x1024 frame shows the same scene, larger.
// Exposure: pixel values scale linearly with exposure_us / kNominalExposureUs
// (saturating at 255). The colours are chosen so that at 10000 us the red
// plate, and at 4000 us the blue plate, sit inside the program's HSV ranges.
namespace mvsim {

// Exposure (microseconds) at which the scene is rendered at its nominal brightness.
inline constexpr double kNominalExposureUs = 10000.0;

// Frame `index` (0 first) of the scene as 8-bit BGR at `size`. A longer
// exposure makes the frame brighter, a shorter one darker.
cv::Mat render_synthetic_frame(int index, cv::Size size = cv::Size(640, 480),
                               double exposure_us = kNominalExposureUs);

// True centre of the plate of `color` ("red" or "blue") in frame `index` at
// `size`, or nothing while that plate is occluded.
std::optional<cv::Point2f> synthetic_truth(int index, const std::string& color,
                                           cv::Size size = cv::Size(640, 480));

}  // namespace mvsim
