#pragma once
#include <string>

#include <opencv2/core.hpp>

// The straightforward colour mask, kept unoptimised as the yardstick for
// ImagePreprocessor: cvtColor to HSV, inRange per colour, 3x3 opening then
// closing, masked copy. Outputs must match ImagePreprocessor bit for bit.
class ReferencePreprocessor {
public:
    cv::Mat get_mask(const cv::Mat& frame, const std::string& target_color);
    cv::Mat get_color_only_frame(const cv::Mat& frame, const std::string& target_color);
    void process_frame(const cv::Mat& frame, const std::string& target_color, cv::Mat& mask,
                       cv::Mat& color_only_frame);
};
