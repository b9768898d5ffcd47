#pragma once
// Hand-drawn target-colour masks for driving the target stage frame by frame.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace stage_masks {

inline const cv::Size kFrameSize(640, 480);

// One upright light bar about 10 x 40 px centred at `center`. A filled
// ellipse rather than a rectangle: an exact pixel rectangle compresses to a
// four-point contour, which extraction skips.
inline void draw_bar(cv::Mat& mask, cv::Point center) {
    cv::ellipse(mask, center, cv::Size(5, 20), 0.0, 0.0, 360.0, cv::Scalar(255), cv::FILLED);
}

// Two upright bars 70 px apart, which pair into one plate around `center`.
inline cv::Mat plate_mask(cv::Point center = cv::Point(320, 240)) {
    cv::Mat mask = cv::Mat::zeros(kFrameSize, CV_8UC1);
    draw_bar(mask, center + cv::Point(-35, 0));
    draw_bar(mask, center + cv::Point(35, 0));
    return mask;
}

// A single bar: it validates but has no partner, so there is no plate.
inline cv::Mat single_bar_mask() {
    cv::Mat mask = cv::Mat::zeros(kFrameSize, CV_8UC1);
    draw_bar(mask, cv::Point(320, 240));
    return mask;
}

inline cv::Mat empty_mask() { return cv::Mat::zeros(kFrameSize, CV_8UC1); }

}  // namespace stage_masks
