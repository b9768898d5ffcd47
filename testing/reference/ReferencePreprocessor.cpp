#include "reference/ReferencePreprocessor.h"

#include <opencv2/imgproc.hpp>

namespace {

cv::Mat threshold_target_color(const cv::Mat& hsv_frame, const std::string& target_color) {
    cv::Mat mask;
    if (target_color == "red") {
        cv::Mat mask1;
        cv::Mat mask2;
        cv::inRange(hsv_frame, cv::Scalar(0, 43, 49), cv::Scalar(25, 255, 255), mask1);
        cv::inRange(hsv_frame, cv::Scalar(156, 46, 49), cv::Scalar(180, 255, 255), mask2);
        mask = mask1 | mask2;
    } else if (target_color == "blue") {
        cv::inRange(hsv_frame, cv::Scalar(83, 200, 44), cv::Scalar(130, 255, 255), mask);
    } else {
        mask = cv::Mat::zeros(hsv_frame.size(), CV_8UC1);
    }
    return mask;
}

}  // namespace

cv::Mat ReferencePreprocessor::get_mask(const cv::Mat& frame, const std::string& target_color) {
    cv::Mat hsv_frame;
    cv::cvtColor(frame, hsv_frame, cv::COLOR_BGR2HSV);
    cv::Mat mask = threshold_target_color(hsv_frame, target_color);
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN, kernel);
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, kernel);
    return mask;
}

cv::Mat ReferencePreprocessor::get_color_only_frame(const cv::Mat& frame,
                                                const std::string& target_color) {
    const cv::Mat mask = get_mask(frame, target_color);
    cv::Mat color_only_frame;
    frame.copyTo(color_only_frame, mask);
    return color_only_frame;
}

void ReferencePreprocessor::process_frame(const cv::Mat& frame, const std::string& target_color,
                                          cv::Mat& mask, cv::Mat& color_only_frame) {
    // Literally as defined: the colour-only image derives its mask again.
    mask = get_mask(frame, target_color);
    color_only_frame = get_color_only_frame(frame, target_color);
}
