#pragma once
// Hand-built inputs for the detector's stages: boxes as the merge hands them
// to validation, candidates as extraction makes them, and validated bars with
// the fields pairing reads.
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ArmorDetector.h"

namespace detect_bars {

using Box = std::vector<cv::Point2f>;

inline Box corners_of(const cv::RotatedRect& rect) {
    cv::Point2f p[4];
    rect.points(p);
    return Box(p, p + 4);
}

// An upright box with the given corners, as the merge stage sees it.
inline Box upright_box(float x0, float y0, float x1, float y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// A length x width rectangle around (100, 100) whose long side points angle_deg from +x.
inline Box tilted(float length, float width, float angle_deg) {
    return corners_of(cv::RotatedRect({100, 100}, cv::Size2f(length, width), angle_deg));
}

// A candidate as extraction builds it from a contour with these corners.
inline LightBar candidate_from_box(const Box& box) {
    const cv::RotatedRect rect = cv::minAreaRect(box);
    LightBar bar{};
    bar.center = rect.center;
    bar.size = rect.size;
    bar.angle = rect.angle;
    bar.area = rect.size.width * rect.size.height;
    bar.box = box;
    return bar;
}

// The fields pairing reads, as validation would set them.
inline LightBar validated_bar(cv::Point2f center, float length, float angle_deg,
                              float area = 0.0f) {
    LightBar bar{};
    bar.center = center;
    bar.size = cv::Size2f(length, 8.0f);
    bar.angle = angle_deg;
    bar.angle_rad = static_cast<float>(static_cast<double>(angle_deg) * 3.141592653589793 / 180.0);
    bar.area = area > 0.0f ? area : length * 8.0f;
    bar.center_line_length = length;
    bar.center_line = {center, center};
    bar.box = corners_of(cv::RotatedRect(center, bar.size, angle_deg));
    return bar;
}

}  // namespace detect_bars
