/*
 * Draws detection results directly onto the caller's BGR frame with plain OpenCV calls. Each
 * method changes the frame in place and returns the same reference, so calls can be chained, and
 * whatever is drawn later covers what was drawn earlier. Coordinates become pixels in one of two
 * ways, rounding for circles and outlines or truncation for text origins and cross arms, and that
 * choice decides which pixels are touched.
 */
#include "reference/ReferenceVisualizer.h"

#include <iomanip>
#include <locale>
#include <sstream>

#include <opencv2/imgproc.hpp>

namespace {

// OpenCV channel order is blue, green, red, so red carries its 255 in the third place.
const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kBlue(255, 0, 0);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kYellow(0, 255, 255);

// Circle centres and outline vertices: cvRound, through OpenCV's own conversion.
cv::Point nearest(const cv::Point2f& p) { return cv::Point(p); }

// Text origins and cross-arm ends: computed in float, then toward zero.
cv::Point truncated(float x, float y) {
    // The cast drops the fraction: -3.7 becomes -3 here, where nearest() gives -4.
    return cv::Point(static_cast<int>(x), static_cast<int>(y));
}

void line(cv::Mat& frame, cv::Point a, cv::Point b, const cv::Scalar& color) {
    cv::line(frame, a, b, color, 2, cv::LINE_8, 0);
}

void text(cv::Mat& frame, const std::string& s, cv::Point origin, double scale,
          const cv::Scalar& color, int thickness) {
    cv::putText(frame, s, origin, cv::FONT_HERSHEY_SIMPLEX, scale, color, thickness, cv::LINE_8,
                false);
}

}  // namespace

cv::Mat& ReferenceVisualizer::draw_light_bars(cv::Mat& frame,
                                              const std::vector<LightBar>& light_bars,
                                              const std::string& target_color) {
    // The match is exact, so "Red" or an empty string also draws in blue.
    const cv::Scalar color = target_color == "red" ? kRed : kBlue;
    for (const LightBar& bar : light_bars) {
        const size_t n = bar.box.size();
        for (size_t i = 0; i < n; ++i) {
            // The modulo closes the outline: with four corners, i = 3 joins corner 3 back to
            // corner 0.
            line(frame, nearest(bar.box[i]), nearest(bar.box[(i + 1) % n]), color);
        }
    }
    return frame;
}

cv::Mat& ReferenceVisualizer::draw_armor_plate(cv::Mat& frame, const ArmorPlate& armor_plate) {
    cv::circle(frame, nearest(armor_plate.center), 10, kGreen, 2, cv::LINE_8, 0);
    std::ostringstream label;
    // The classic locale keeps the decimal separator a point even if the global locale uses a
    // comma.
    label.imbue(std::locale::classic());
    label << "Conf: " << std::fixed << std::setprecision(2) << armor_plate.confidence;
    // A centre of (100.6, 50.2) puts the label at (115, 35), while the circle is rounded to (101,
    // 50).
    text(frame, label.str(), truncated(armor_plate.center.x + 15, armor_plate.center.y - 15), 0.5,
         kGreen, 1);
    return frame;
}

cv::Mat& ReferenceVisualizer::draw_offset_text(cv::Mat& frame, const cv::Point2f* display_center,
                                               const std::string&, bool is_predicted) {
    if (display_center == nullptr) return frame;
    const cv::Point2f img_center(frame.cols * 0.5f, frame.rows * 0.5f);
    // Subtract first, then truncate: x = 330.9 on a 640 px wide frame gives 10, and positive means
    // right of centre.
    const int offset_x = static_cast<int>(display_center->x - img_center.x);
    const int offset_y = static_cast<int>(display_center->y - img_center.y);
    const std::string s =
        "Offset: (" + std::to_string(offset_x) + ", " + std::to_string(offset_y) + ")";
    text(frame, s, cv::Point(20, 30), 0.7, is_predicted ? kYellow : kGreen, 2);
    return frame;
}

cv::Mat& ReferenceVisualizer::draw_crosshair(cv::Mat& frame, const cv::Point2f& center,
                                             const cv::Scalar& color, int size) {
    const float s = static_cast<float>(size);
    // Each end is truncated separately, so near the left edge the arms can differ: x = 0.5 with
    // size 10 runs from -9 to 10.
    line(frame, truncated(center.x - s, center.y), truncated(center.x + s, center.y), color);
    line(frame, truncated(center.x, center.y - s), truncated(center.x, center.y + s), color);
    return frame;
}

cv::Mat& ReferenceVisualizer::draw_ballistic_point(cv::Mat& frame,
                                                   const cv::Point2f* ballistic_point) {
    if (ballistic_point == nullptr) return frame;
    const cv::Point2f& p = *ballistic_point;
    cv::circle(frame, nearest(p), 8, kRed, 2, cv::LINE_8, 0);
    draw_crosshair(frame, p, kRed, 10);
    text(frame, "BP", truncated(p.x + 15, p.y - 15), 0.5, kRed, 1);
    return frame;
}
