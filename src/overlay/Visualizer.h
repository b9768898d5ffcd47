#pragma once
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "DetectionRecords.h"

// Draws the pipeline's findings into the frame in place; every call returns the frame.
class Visualizer {
public:
    cv::Mat& draw_light_bars(cv::Mat& frame, const std::vector<LightBar>& light_bars,
                             const std::string& target_color);
    cv::Mat& draw_armor_plate(cv::Mat& frame, const ArmorPlate& armor_plate);
    cv::Mat& draw_offset_text(cv::Mat& frame, const cv::Point2f* display_center,
                              const std::string& target_color, bool is_predicted);
    cv::Mat& draw_crosshair(cv::Mat& frame, const cv::Point2f& center, const cv::Scalar& color,
                            int size);
    cv::Mat& draw_ballistic_point(cv::Mat& frame, const cv::Point2f* ballistic_point);
};
