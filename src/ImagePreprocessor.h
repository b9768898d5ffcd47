#pragma once
#include <string>

#include <opencv2/core.hpp>

// Target-colour segmentation: HSV ranges per colour, then a 3x3 opening and closing.
class ImagePreprocessor {
public:
    cv::Mat get_mask(const cv::Mat& frame, const std::string& target_color);
    cv::Mat get_color_only_frame(const cv::Mat& frame, const std::string& target_color);
    // Replaces both outputs with fresh images; the mask is computed once.
    void process_frame(const cv::Mat& frame, const std::string& target_color, cv::Mat& mask,
                       cv::Mat& color_only_frame);
};
