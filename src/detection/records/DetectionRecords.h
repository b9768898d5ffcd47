#pragma once
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

// The detector's results, as plain records: what drawing, tracking and the
// tools read without needing the detector itself.

// One bright bar-shaped lamp found in the target-colour mask.
struct LightBar {
    cv::Point2f center;                    // centre of the rotated rectangle
    cv::Size2f size;                       // validated: width = long side, height = short side
    float angle;                           // degrees, long-axis direction folded into [-90, 90]
    float angle_rad;                       // angle * pi / 180
    float area;                            // rotated-rectangle area, px^2
    std::vector<cv::Point2f> center_line;  // validated: {end1, end2}
    float center_line_length;              // long side length
    std::vector<cv::Point2f> box;          // four corners of the merged box
};

// Two validated light bars accepted as the lamps flanking one armor plate.
struct ArmorPlate {
    std::string color;
    cv::Point2f center;
    double confidence;
    std::pair<LightBar, LightBar> pair;
    std::vector<cv::Point2f> corners_2d;  // always left empty by pairing
};
