/*
 * Turns a BGR frame into a binary mask of the target color, by HSV thresholding followed by
 * morphological clean-up, and into a copy of the frame that is black outside that mask.
 */
#include "reference/ReferencePreprocessor.h"

#include <opencv2/imgproc.hpp>

namespace {

cv::Mat threshold_target_color(const cv::Mat& hsv_frame, const std::string& target_color,
                               const MaskParams& params) {
    cv::Mat mask = cv::Mat::zeros(hsv_frame.size(), CV_8UC1);
    const std::vector<HsvRange>* ranges = target_color == "red"    ? &params.red
                                          : target_color == "blue" ? &params.blue
                                                                   : nullptr;
    // A color other than "red" or "blue" yields an all-zero mask, not an error.
    if (ranges == nullptr) return mask;
    for (const HsvRange& r : *ranges) {
        cv::Mat in_range;
        cv::inRange(hsv_frame, cv::Scalar(r.h_min, r.s_min, r.v_min),
                    cv::Scalar(r.h_max, r.s_max, r.v_max), in_range);
        // A pixel counts if it falls in at least one range, which lets a hue that wraps around the
        // end of the scale, as red does, be given as two ranges.
        mask = mask | in_range;
    }
    return mask;
}

}  // namespace

cv::Mat ReferencePreprocessor::get_mask(const cv::Mat& frame, const std::string& target_color) {
    cv::Mat hsv_frame;
    cv::cvtColor(frame, hsv_frame, cv::COLOR_BGR2HSV);
    cv::Mat mask = threshold_target_color(hsv_frame, target_color, params_);
    const cv::Mat kernel = cv::getStructuringElement(
        cv::MORPH_RECT, cv::Size(params_.kernel_size, params_.kernel_size));
    // Opening goes first so that specks smaller than the kernel vanish before closing can join
    // them to something; closing then fills small gaps.
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN, kernel);
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, kernel);
    return mask;
}

cv::Mat ReferencePreprocessor::get_color_only_frame(const cv::Mat& frame,
                                                    const std::string& target_color) {
    const cv::Mat mask = get_mask(frame, target_color);
    cv::Mat color_only_frame;
    // The destination starts empty, so copyTo allocates it zeroed and unmasked pixels stay black.
    frame.copyTo(color_only_frame, mask);
    return color_only_frame;
}

void ReferencePreprocessor::process_frame(const cv::Mat& frame, const std::string& target_color,
                                          cv::Mat& mask, cv::Mat& color_only_frame) {
    // Literally as defined: the colour-only image derives its mask again.
    mask = get_mask(frame, target_color);
    color_only_frame = get_color_only_frame(frame, target_color);
}
