#pragma once
#include <string>

#include <opencv2/core.hpp>

#include "MaskParams.h"

// The straightforward colour mask, kept unoptimised as the yardstick for
// ImagePreprocessor: cvtColor to HSV, inRange per range of the colour, the
// opening then the closing, masked copy. Outputs must match ImagePreprocessor
// (given the same parameters) bit for bit.
class ReferencePreprocessor {
public:
    explicit ReferencePreprocessor(const MaskParams& params = MaskParams()) : params_(params) {}

    cv::Mat get_mask(const cv::Mat& frame, const std::string& target_color);
    cv::Mat get_color_only_frame(const cv::Mat& frame, const std::string& target_color);
    void process_frame(const cv::Mat& frame, const std::string& target_color, cv::Mat& mask,
                       cv::Mat& color_only_frame);

private:
    MaskParams params_;
};
