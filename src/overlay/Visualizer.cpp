#include "Visualizer.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <opencv2/imgproc.hpp>

#include "PixelConversion.h"
#include "ShapeStamper.h"
#include "TextStamper.h"

namespace {
const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kBlue(255, 0, 0);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kYellow(0, 255, 255);

constexpr int kThickness = 2;
constexpr int kPlateCircleRadius = 10;
constexpr int kBallisticCircleRadius = 8;
constexpr int kBallisticCrossSize = 10;
// Labels sit up and to the right of the point they name.
constexpr float kLabelOffset = 15.0f;
const cv::Point kOffsetTextOrigin(20, 30);

// Positions saturated near INT_MAX break OpenCV's drawing: its int arithmetic
// overflows (a circle at INT_MAX wraps into view, a line spanning +-2^30 dies
// of SIGFPE) and a thick line millions of pixels long takes seconds. Every
// position is therefore held within +-16384 px, far beyond any camera frame,
// where each call stays well under a millisecond.
constexpr int kDrawLimit = 1 << 14;

cv::Point drawable(cv::Point p) {
    return cv::Point(std::clamp(p.x, -kDrawLimit, kDrawLimit),
                     std::clamp(p.y, -kDrawLimit, kDrawLimit));
}

// Lines and circles are pixel-identical to cv::line / cv::circle with LINE_8
// and no fractional bits, from cached stamps where that is exact.
void draw_line(cv::Mat& frame, cv::Point from, cv::Point to, const cv::Scalar& color) {
    ShapeStamper::shared().line(frame, drawable(from), drawable(to), color, kThickness);
}

void draw_circle(cv::Mat& frame, const cv::Point2f& center, int radius, const cv::Scalar& color) {
    ShapeStamper::shared().circle(frame, drawable(round_point(center)), radius, color, kThickness);
}

// Pixel-identical to cv::putText(..., cv::FONT_HERSHEY_SIMPLEX, scale, color, thickness,
// cv::LINE_8, false), from cached glyph stamps where that is exact.
void draw_text(cv::Mat& frame, const std::string& text, cv::Point origin, double scale,
               const cv::Scalar& color, int thickness) {
    TextStamper::shared().put_text(frame, text, drawable(origin), scale, color, thickness);
}

cv::Point label_origin(const cv::Point2f& point) {
    return truncate_point(point.x + kLabelOffset, point.y - kLabelOffset);
}
}  // namespace

std::string confidence_label(double confidence) {
    // std::fixed with precision 2 in the classic locale is printf's "%.2f",
    // which is what to_chars writes, without a stream's locale set-up (the
    // costliest part of drawing a plate from cold caches). The largest
    // double has 309 digits before the point.
    char digits[320];
    const std::to_chars_result written = std::to_chars(std::begin(digits), std::end(digits),
                                                       confidence, std::chars_format::fixed, 2);
    std::string label = "Conf: ";
    label.append(digits, written.ptr);
    return label;
}

std::string offset_text(int offset_x, int offset_y) {
    char x_digits[12];  // "-2147483648" has 11 characters
    char y_digits[12];
    char* x_end = std::to_chars(std::begin(x_digits), std::end(x_digits), offset_x).ptr;
    char* y_end = std::to_chars(std::begin(y_digits), std::end(y_digits), offset_y).ptr;
    std::string text;
    text.reserve(48);
    text.append("Offset: (")
        .append(x_digits, x_end - x_digits)
        .append(", ")
        .append(y_digits, y_end - y_digits);
    text.push_back(')');
    return text;
}

cv::Mat& Visualizer::draw_light_bars(cv::Mat& frame, const std::vector<LightBar>& light_bars,
                                     const std::string& target_color) {
    const cv::Scalar& color = target_color == "red" ? kRed : kBlue;
    for (const LightBar& bar : light_bars) {
        const std::vector<cv::Point2f>& box = bar.box;
        for (size_t i = 0; i < box.size(); ++i) {
            draw_line(frame, round_point(box[i]), round_point(box[(i + 1) % box.size()]), color);
        }
    }
    return frame;
}

cv::Mat& Visualizer::draw_armor_plate(cv::Mat& frame, const ArmorPlate& armor_plate) {
    draw_circle(frame, armor_plate.center, kPlateCircleRadius, kGreen);
    draw_text(frame, confidence_label(armor_plate.confidence), label_origin(armor_plate.center),
              0.5, kGreen, 1);
    return frame;
}

cv::Mat& Visualizer::draw_offset_text(cv::Mat& frame, const cv::Point2f* display_center,
                                      const std::string& /*target_color*/, bool is_predicted) {
    if (display_center == nullptr) {
        return frame;
    }
    const cv::Point2f img_center(frame.cols * 0.5f, frame.rows * 0.5f);
    const int offset_x = truncate_to_int(display_center->x - img_center.x);
    const int offset_y = truncate_to_int(display_center->y - img_center.y);
    const std::string text = offset_text(offset_x, offset_y);
    draw_text(frame, text, kOffsetTextOrigin, 0.7, is_predicted ? kYellow : kGreen, kThickness);
    return frame;
}

cv::Mat& Visualizer::draw_crosshair(cv::Mat& frame, const cv::Point2f& center,
                                    const cv::Scalar& color, int size) {
    const float s = static_cast<float>(size);
    draw_line(frame, truncate_point(center.x - s, center.y), truncate_point(center.x + s, center.y),
              color);
    draw_line(frame, truncate_point(center.x, center.y - s), truncate_point(center.x, center.y + s),
              color);
    return frame;
}

cv::Mat& Visualizer::draw_ballistic_point(cv::Mat& frame, const cv::Point2f* ballistic_point) {
    if (ballistic_point == nullptr) {
        return frame;
    }
    draw_circle(frame, *ballistic_point, kBallisticCircleRadius, kRed);
    draw_crosshair(frame, *ballistic_point, kRed, kBallisticCrossSize);
    draw_text(frame, "BP", label_origin(*ballistic_point), 0.5, kRed, 1);
    return frame;
}
