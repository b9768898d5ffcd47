#pragma once
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ArmorDetector.h"

// The detector written the plain way: every pair compared, every stage in
// order. The optimised ArmorDetector must give bit-identical results to it.
class ReferenceArmorDetector {
public:
    explicit ReferenceArmorDetector(const DetectorParams& params = DetectorParams());

    void detect(const cv::Mat& mask, const std::string& target_color,
                std::vector<LightBar>& valid_light_bars, std::vector<ArmorPlate>& armor_plates);

    // The stages are public here so identity tests can compare them one by one.
    std::vector<LightBar> extract_initial_light_bars(const cv::Mat& mask);
    std::vector<std::vector<cv::Point2f>> merge_nearby_light_bars(
        const std::vector<LightBar>& initial_light_bars);
    std::vector<LightBar> filter_valid_light_bars(
        const std::vector<std::vector<cv::Point2f>>& processed_boxes);
    std::vector<ArmorPlate> pair_light_bars_to_armor(const std::vector<LightBar>& light_bars,
                                                     const std::string& target_color);
    double calculate_iou(const cv::Rect& b1, const cv::Rect& b2);

private:
    DetectorParams params_;
    float angle_threshold_rad;
};
