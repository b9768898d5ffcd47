#pragma once
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "DetectionRecords.h"

// The plate's label: "Conf: " and the confidence with two decimals, as
// std::fixed with std::setprecision(2) writes it in the classic locale.
std::string confidence_label(double confidence);
// "Offset: (x, y)" in plain decimal.
std::string offset_text(int offset_x, int offset_y);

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

    // Renders, ahead of the first frame, the cached stamps the overlays of
    // frames of this size are drawn from (shapes of fixed size, every glyph
    // position of labels and offset texts for centres inside the frame), by
    // drawing them onto a scratch image: the first frame then costs what the
    // others do. Frames are drawn the same with or without it.
    void prepare(const cv::Size& frame_size);
};
