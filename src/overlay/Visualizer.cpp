#include "Visualizer.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>

#include <opencv2/imgproc.hpp>

#include "PixelConversion.h"
#include "OverlayPoints.h"
#include "PixelStamp.h"
#include "ShapeStamper.h"
#include "TextStamper.h"

namespace {
const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kBlue(255, 0, 0);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kYellow(0, 255, 255);

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr int kThickness = 2;
constexpr int kPlateCircleRadius = 10;
constexpr int kBallisticCircleRadius = 8;
constexpr int kBallisticCrossSize = 10;
// Labels sit up and to the right of the point they name.
constexpr float kLabelOffset = 15.0f;
constexpr double kLabelScale = 0.5;
constexpr int kLabelThickness = 1;
constexpr double kOffsetTextScale = 0.7;
const cv::Point kOffsetTextOrigin(20, 30);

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
    // Each vertex rounded once; every outline drawn in one call. The lists
    // are kept from frame to frame, sparing a cluttered frame their growth,
    // and written through plain pointers, which the stores cannot alias as
    // they would the thread-local vectors' own ends.
    thread_local std::vector<cv::Point> vertices;
    thread_local std::vector<size_t> outline_sizes;
    size_t vertex_count = 0;
    for (const LightBar& bar : light_bars) vertex_count += bar.box.size();
    vertices.resize(vertex_count);
    outline_sizes.resize(light_bars.size());
    cv::Point* vertex = vertices.data();
    size_t* outline_size = outline_sizes.data();
    for (const LightBar& bar : light_bars) {
        for (const cv::Point2f& corner : bar.box) *vertex++ = drawable_rounded(corner);
        *outline_size++ = bar.box.size();
    }
    ShapeStamper::shared().closed_outlines(frame, vertices, outline_sizes, color, kThickness);
    return frame;
}

cv::Mat& Visualizer::draw_armor_plate(cv::Mat& frame, const ArmorPlate& armor_plate) {
    draw_circle(frame, armor_plate.center, kPlateCircleRadius, kGreen);
    draw_text(frame, confidence_label(armor_plate.confidence), label_origin(armor_plate.center),
              kLabelScale, kGreen, kLabelThickness);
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
    draw_text(frame, text, kOffsetTextOrigin, kOffsetTextScale, is_predicted ? kYellow : kGreen,
              kThickness);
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
    draw_text(frame, "BP", label_origin(*ballistic_point), kLabelScale, kRed, kLabelThickness);
    return frame;
}

namespace {

// Decimal digits of a non-negative value.
int digit_count(int value) { return static_cast<int>(std::to_string(value).size()); }

// A number of `digits` digits, all `digit` but a leading 1 where a leading
// 0 would drop: every glyph of it sits where the same glyph of any number of
// that sign and length sits.
int number_of(int digit, int digits, bool negative) {
    int value = digit == 0 && digits > 1 ? 1 : digit;
    for (int i = 1; i < digits; ++i) value = value * 10 + digit;
    return negative ? -value : value;
}

// The box a text of this style covers around its origin, with room for the
// stroke width and the stamps' margin on every side.
cv::Size text_room(const std::string& text, double scale, int thickness) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, kFont, scale, thickness, &baseline);
    const int pad = 2 * (thickness + PixelStamp::kBorderMargin);
    return cv::Size(size.width + 2 * pad, size.height + baseline + 2 * pad);
}

// An arm that crosses a border is stamped by its distance from the borders
// it crosses, whatever the size of the image: the aim mark's cross is drawn
// at every whole and half position within its reach of each border of
// `scratch`, on each border's line and midway along it, the corners included.
// (Its circle and label there are drawn by OpenCV.)
void prepare_aim_marks_at_borders(cv::Mat& scratch, Visualizer& visualizer) {
    const int reach = kBallisticCrossSize + kThickness;
    auto near_border = [reach](int size) {
        std::vector<float> places;
        for (int i = 0; i <= reach; ++i) {
            for (const float half : {0.0f, 0.5f}) {
                places.push_back(static_cast<float>(i) + half);
                places.push_back(static_cast<float>(size - 1 - i) + half);
            }
        }
        return places;
    };
    auto on_lines = [](int size) {
        return std::vector<float>{0.0f, 0.5f, size * 0.5f, size - 1.0f, size - 0.5f};
    };
    for (const float x : near_border(scratch.cols)) {
        for (const float y : on_lines(scratch.rows)) {
            visualizer.draw_crosshair(scratch, {x, y}, kRed, kBallisticCrossSize);
        }
    }
    for (const float y : near_border(scratch.rows)) {
        for (const float x : on_lines(scratch.cols)) {
            visualizer.draw_crosshair(scratch, {x, y}, kRed, kBallisticCrossSize);
        }
    }
}

}  // namespace

void Visualizer::prepare(const cv::Size& frame_size) {
    if (frame_size.width <= 0 || frame_size.height <= 0) return;
    const int label_digits = digit_count(std::max(frame_size.width, frame_size.height));
    const int x_digits = digit_count(frame_size.width / 2 + 1);
    const int y_digits = digit_count(frame_size.height / 2 + 1);

    // The scratch image holds every text whole even where the frame would
    // clip it, so each glyph a frame can stamp is rendered; a stamp does not
    // depend on the image it is painted into.
    const std::string widest_label = confidence_label(number_of(8, label_digits, false) + 0.88);
    const std::string widest_offset = offset_text(number_of(8, x_digits, true),
                                                  number_of(8, y_digits, true));
    const cv::Size label = text_room(widest_label, kLabelScale, kLabelThickness);
    const cv::Size offset = text_room(widest_offset, kOffsetTextScale, kThickness);
    const int label_reach = static_cast<int>(kLabelOffset) + std::max(label.width, label.height);
    const cv::Size scratch_size(
        std::max({frame_size.width, kOffsetTextOrigin.x + offset.width, 2 * label_reach}),
        std::max({frame_size.height, kOffsetTextOrigin.y + offset.height, 2 * label_reach}));
    cv::Mat scratch(scratch_size, CV_8UC3, cv::Scalar::all(0));
    const cv::Point2f middle(scratch_size.width * 0.5f, scratch_size.height * 0.5f);

    // The aim mark's circle and arms; near the origin its arms straddle zero
    // and truncate one pixel shorter.
    const cv::Point2f aim_points[] = {middle + cv::Point2f(0.5f, 0.5f), cv::Point2f(0.5f, 0.5f)};
    for (const cv::Point2f& point : aim_points) draw_ballistic_point(scratch, &point);
    prepare_aim_marks_at_borders(scratch, *this);

    // Plate labels with as many whole digits as the frame's longer side has
    // (confidences stay far below that in practice), each digit in every place.
    ArmorPlate plate;
    plate.center = middle;
    for (int whole = 1; whole <= label_digits; ++whole) {
        for (int digit = 0; digit <= 9; ++digit) {
            plate.confidence = number_of(digit, whole, false) + digit * 0.11;
            draw_armor_plate(scratch, plate);
        }
    }

    // Offset texts of every sign and length a centre inside the frame gives.
    // The text shows the offset from the centre of the image drawn into, so
    // centres placed around the scratch's centre give exactly those offsets.
    const cv::Point2f img_center(scratch.cols * 0.5f, scratch.rows * 0.5f);
    for (int x_len = 1; x_len <= x_digits; ++x_len) {
        for (int y_len = 1; y_len <= y_digits; ++y_len) {
            for (int signs = 0; signs < 4; ++signs) {
                for (int digit = 0; digit <= 9; ++digit) {
                    // A lone zero has no sign, yet a zero y can follow a
                    // negative x: the x then takes another digit, which moves
                    // the pen as far.
                    const bool x_negative = (signs & 1) != 0;
                    const int x_digit = digit == 0 && x_len == 1 && x_negative ? 1 : digit;
                    const cv::Point2f offset(
                        static_cast<float>(number_of(x_digit, x_len, x_negative)),
                        static_cast<float>(number_of(digit, y_len, (signs & 2) != 0)));
                    const cv::Point2f center = img_center + offset;
                    draw_offset_text(scratch, &center, std::string(), false);
                }
            }
        }
    }
}
