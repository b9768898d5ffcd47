#pragma once
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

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

class ArmorDetector {
public:
    ArmorDetector();

    // Overwrites both outputs: validated bars in box order, plates best first.
    void detect(const cv::Mat& mask, const std::string& target_color,
                std::vector<LightBar>& valid_light_bars, std::vector<ArmorPlate>& armor_plates);

private:
    friend class ArmorDetectorTestPeer;  // tests reach the stages one by one

    std::vector<LightBar> extract_initial_light_bars(const cv::Mat& mask);
    std::vector<std::vector<cv::Point2f>> merge_nearby_light_bars(
        const std::vector<LightBar>& initial_light_bars);
    std::vector<LightBar> filter_valid_light_bars(
        const std::vector<std::vector<cv::Point2f>>& processed_boxes);
    // The same, moving each kept box into its bar instead of copying it.
    std::vector<LightBar> filter_valid_light_bars(
        std::vector<std::vector<cv::Point2f>>&& processed_boxes);
    std::vector<ArmorPlate> pair_light_bars_to_armor(const std::vector<LightBar>& light_bars,
                                                     const std::string& target_color);
    double calculate_iou(const cv::Rect& b1, const cv::Rect& b2);

    float angle_threshold_rad;
};
