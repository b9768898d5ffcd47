/*
 * Pins the pixels that Visualizer draws, and the wording of its labels, by producing each expected
 * result a second and plainer way. Most drawing tests hand a black frame to a draw method, repeat
 * the marks on another black frame with direct OpenCV calls at positions worked out by hand, and
 * require that no byte differs. Others check that absent or far-off points leave the frame black,
 * or that extreme input is survived. The label tests compare the text helpers with a stream and
 * with string concatenation over ties, extremes and random bit patterns. Tests share nothing but
 * constants and small helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "OverlayPoints.h"
#include "PixelConversion.h"
#include "Visualizer.h"

namespace {

const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kBlue(255, 0, 0);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kYellow(0, 255, 255);
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

cv::Mat blank(cv::Size size = cv::Size(640, 480)) { return cv::Mat::zeros(size, CV_8UC3); }

// countNonZero takes a single channel, so reshape(1) lays the three channels side by side. The
// result therefore counts differing channel bytes: one yellow pixel against a black one adds 2.
// The callers compare it with 0, where this makes no difference.
int differing_pixels(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    return cv::countNonZero(diff.reshape(1));
}

// The frames the overlays should produce, drawn directly at hand-computed
// integer positions.
void put_text(cv::Mat& frame, const std::string& text, cv::Point origin, double scale,
              const cv::Scalar& color, int thickness) {
    cv::putText(frame, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, color, thickness, cv::LINE_8,
                false);
}

// The empty braces zero the members that are not set here, so a test cannot depend on leftover
// memory; plate_at does the same.
LightBar bar_with_box(std::vector<cv::Point2f> box) {
    LightBar bar{};
    bar.box = std::move(box);
    return bar;
}

ArmorPlate plate_at(cv::Point2f center, double confidence) {
    ArmorPlate plate{};
    plate.center = center;
    plate.confidence = confidence;
    return plate;
}

// The outlines' inline rounding against rounding then clamping: halves on
// both sides of zero and of the limit, the int range's ends, non-finite
// values, and a sweep of floats spread over every exponent.
TEST(Visualizer, DrawableRoundingEqualsRoundingThenClamping) {
    // 0.49999997f is the largest float below one half: adding 0.5f to it rounds to 1.0f, so
    // rounding by adding a half and truncating would give 1 instead of 0. 2147483520.0f is the
    // largest float that still fits in an int, and the two after it lie at the ends of the range
    // or beyond.
    std::vector<float> values = {0.0f,
                                 -0.0f,
                                 0.5f,
                                 -0.5f,
                                 1.5f,
                                 -1.5f,
                                 2.5f,
                                 -2.5f,
                                 0.49999997f,
                                 16383.5f,
                                 -16383.5f,
                                 16384.0f,
                                 -16384.0f,
                                 16384.5f,
                                 -16384.5f,
                                 16385.0f,
                                 2147483520.0f,
                                 2147483648.0f,
                                 -2147483648.0f,
                                 -2147483904.0f,
                                 3.0e38f,
                                 -3.0e38f,
                                 std::nextafter(16384.0f, 0.0f),
                                 kInf,
                                 -kInf,
                                 kNaN,
                                 -kNaN,
                                 std::numeric_limits<float>::denorm_min()};
    // The step is 2^20 - 15, which gives about eight floats per exponent with changing low bits.
    // It visits 4096 patterns; the next would be 0xFFFF1000, past the bound, so the counter stops
    // before it could wrap round and loop for ever.
    for (uint32_t bits = 0; bits < 0xFFFFFFFFu - 0x10000u; bits += 0xFFFF1u) {
        float value;
        std::memcpy(&value, &bits, sizeof(value));
        values.push_back(value);
    }
    for (const float x : values) {
        // Pairing x with -x runs each value through both coordinates with opposite signs, so a
        // rule that treats the signs differently shows up.
        const cv::Point2f point(x, -x);
        EXPECT_EQ(drawable_rounded(point), drawable(round_point(point))) << x;
    }
}

TEST(Visualizer, LightBarOutlineRoundsVerticesHalfToEven) {
    // Halves round to the even neighbour: 10.5 -> 10, 11.5 -> 12, 40.5 -> 40.
    const LightBar bar =
        bar_with_box({{10.5f, 11.5f}, {40.5f, 11.5f}, {40.5f, 60.4f}, {10.5f, 60.6f}});
    cv::Mat frame = blank();
    Visualizer().draw_light_bars(frame, {bar}, "red");

    cv::Mat expected = blank();
    const std::vector<cv::Point> corners = {{10, 12}, {40, 12}, {40, 60}, {10, 61}};
    // The modulo joins the last corner to the first, 3 to 0, so the expected outline is closed.
    for (size_t i = 0; i < corners.size(); ++i) {
        cv::line(expected, corners[i], corners[(i + 1) % corners.size()], kRed, 2, cv::LINE_8);
    }
    EXPECT_EQ(differing_pixels(frame, expected), 0);
}

TEST(Visualizer, OnlyExactRedDrawsRedOutlines) {
    const struct {
        const char* color;
        cv::Scalar expected;
    } cases[] = {{"red", kRed}, {"blue", kBlue}, {"Red", kBlue}, {"red ", kBlue}, {"", kBlue}};
    const LightBar bar = bar_with_box({{100, 100}, {120, 100}, {120, 160}, {100, 160}});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("target colour '") + c.color + "'");
        cv::Mat frame = blank();
        Visualizer().draw_light_bars(frame, {bar}, c.color);
        // at() takes the row first, so this is x = 100, y = 130, halfway down the side from y =
        // 100 to 160 and away from the corners.
        const cv::Vec3b edge = frame.at<cv::Vec3b>(130, 100);  // on the left side
        EXPECT_EQ(cv::Scalar(edge[0], edge[1], edge[2]), c.expected);
    }
}

TEST(Visualizer, DegenerateBoxesDrawNothingOrADot) {
    cv::Mat frame = blank();
    Visualizer().draw_light_bars(frame, {}, "red");
    Visualizer().draw_light_bars(frame, {bar_with_box({})}, "red");
    EXPECT_EQ(cv::countNonZero(frame.reshape(1)), 0);

    // With a single vertex the closing edge runs from the point to itself, which still leaves a
    // dot of the line's thickness. 50.2 rounds to 50 and 70.7 to 71.
    Visualizer().draw_light_bars(frame, {bar_with_box({{50.2f, 70.7f}})}, "red");
    cv::Mat expected = blank();
    cv::line(expected, {50, 71}, {50, 71}, kRed, 2, cv::LINE_8);
    EXPECT_EQ(differing_pixels(frame, expected), 0);
    EXPECT_NE(cv::countNonZero(frame.reshape(1)), 0);
}

TEST(Visualizer, PlateCircleAndConfidenceLabel) {
    // Circle at the nearest pixel (10, 20); label at truncated (25.5, 5.5) = (25, 5).
    cv::Mat frame = blank();
    // The two marks use different rules: the circle's centre rounds halves to even, so 10.5 gives
    // 10 and 20.5 gives 20, while the label adds 15 to x and takes 15 from y before truncating.
    // 2/3 is printed as 0.67.
    Visualizer().draw_armor_plate(frame, plate_at({10.5f, 20.5f}, 2.0 / 3.0));

    cv::Mat expected = blank();
    cv::circle(expected, {10, 20}, 10, kGreen, 2, cv::LINE_8);
    put_text(expected, "Conf: 0.67", {25, 5}, 0.5, kGreen, 1);
    EXPECT_EQ(differing_pixels(frame, expected), 0);
}

// 0.005 becomes 0.01 because the nearest double lies slightly above 0.005, so it is no tie and
// rounds up.
TEST(Visualizer, ConfidenceLabelHasTwoDecimals) {
    const struct {
        double confidence;
        const char* label;
    } cases[] = {{2.0, "Conf: 2.00"},
                 {12.5, "Conf: 12.50"},
                 {0.005, "Conf: 0.01"},
                 {1234.5678, "Conf: 1234.57"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        cv::Mat frame = blank();
        Visualizer().draw_armor_plate(frame, plate_at({300, 200}, c.confidence));
        cv::Mat expected = blank();
        cv::circle(expected, {300, 200}, 10, kGreen, 2, cv::LINE_8);
        put_text(expected, c.label, {315, 185}, 0.5, kGreen, 1);
        EXPECT_EQ(differing_pixels(frame, expected), 0);
    }
}

TEST(Visualizer, OffsetTextTruncatesTowardZeroAndColoursPredictions) {
    const struct {
        const char* name;
        cv::Size frame_size;
        cv::Point2f center;
        bool is_predicted;
        const char* text;
        cv::Scalar color;
    } cases[] = {
        // -10.5 truncates to -10, not -11.
        {"measured", {640, 480}, {330.9f, 229.5f}, false, "Offset: (10, -10)", kGreen},
        {"predicted", {640, 480}, {330.9f, 229.5f}, true, "Offset: (10, -10)", kYellow},
        {"within a pixel", {640, 480}, {319.4f, 240.6f}, false, "Offset: (0, 0)", kGreen},
        // Odd sizes put the image centre on a half pixel: (320.5, 240.5).
        {"odd frame", {641, 481}, {330, 250}, false, "Offset: (9, 9)", kGreen},
        {"not a number", {640, 480}, {kNaN, kNaN}, false, "Offset: (0, 0)", kGreen},
        {"infinite", {640, 480}, {kInf, -kInf}, true, "Offset: (2147483647, -2147483648)", kYellow},
    };
    // The offset is the point minus the image centre, truncated. For the measured case 330.9 - 320
    // = 10.9 gives 10 and 229.5 - 240 = -10.5 gives -10; for the odd frame 330 - 320.5 = 9.5 gives
    // 9. Infinities saturate to the int limits and NaN becomes 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat frame = blank(c.frame_size);
        Visualizer().draw_offset_text(frame, &c.center, "red", c.is_predicted);
        cv::Mat expected = blank(c.frame_size);
        put_text(expected, c.text, {20, 30}, 0.7, c.color, 2);
        EXPECT_EQ(differing_pixels(frame, expected), 0);
    }
}

TEST(Visualizer, OffsetTextIgnoresTargetColourAndNeedsAPoint) {
    const cv::Point2f center(330.9f, 229.5f);
    cv::Mat red = blank(), other = blank();
    Visualizer().draw_offset_text(red, &center, "red", false);
    Visualizer().draw_offset_text(other, &center, "purple", false);
    EXPECT_EQ(differing_pixels(red, other), 0);

    for (bool is_predicted : {false, true}) {
        cv::Mat frame = blank();
        Visualizer().draw_offset_text(frame, nullptr, "red", is_predicted);
        EXPECT_EQ(cv::countNonZero(frame.reshape(1)), 0);
    }
}

TEST(Visualizer, BallisticPointCircleCrossAndLabel) {
    // Circle at nearest (51, 60); arms from truncated ends; "BP" at truncated (65.7, 45.2).
    const cv::Point2f point(50.7f, 60.2f);
    cv::Mat frame = blank();
    Visualizer().draw_ballistic_point(frame, &point);

    cv::Mat expected = blank();
    cv::circle(expected, {51, 60}, 8, kRed, 2, cv::LINE_8);
    // The arms reach 10 pixels each way before truncation: x runs from 40.7 to 60.7, hence 40 to
    // 60, and y from 50.2 to 70.2, hence 50 to 70. The vertical arm stands at x = 50, one column
    // left of the circle's rounded centre.
    cv::line(expected, {40, 60}, {60, 60}, kRed, 2, cv::LINE_8);
    cv::line(expected, {50, 50}, {50, 70}, kRed, 2, cv::LINE_8);
    put_text(expected, "BP", {65, 45}, 0.5, kRed, 1);
    EXPECT_EQ(differing_pixels(frame, expected), 0);

    cv::Mat untouched = blank();
    Visualizer().draw_ballistic_point(untouched, nullptr);
    EXPECT_EQ(cv::countNonZero(untouched.reshape(1)), 0);
}

TEST(Visualizer, CrosshairArmsUseTruncatedEnds) {
    cv::Mat frame = blank();
    // The size is added before truncation: 100.9 - 5 = 95.9 gives 95 and 100.9 + 5 = 105.9 gives
    // 105.
    Visualizer().draw_crosshair(frame, {100.9f, 200.9f}, kBlue, 5);
    cv::Mat expected = blank();
    cv::line(expected, {95, 200}, {105, 200}, kBlue, 2, cv::LINE_8);
    cv::line(expected, {100, 195}, {100, 205}, kBlue, 2, cv::LINE_8);
    EXPECT_EQ(differing_pixels(frame, expected), 0);
}

// Comparing addresses shows that the same cv::Mat object comes back and not a copy that shares its
// pixels. The null points check that the early way out returns it too.
TEST(Visualizer, EveryOperationReturnsTheFrameItWasGiven) {
    Visualizer visualizer;
    cv::Mat frame = blank();
    const cv::Point2f point(100, 100);
    EXPECT_EQ(&visualizer.draw_light_bars(frame, {bar_with_box({{1, 1}, {5, 5}})}, "red"), &frame);
    EXPECT_EQ(&visualizer.draw_armor_plate(frame, plate_at(point, 1.0)), &frame);
    EXPECT_EQ(&visualizer.draw_offset_text(frame, &point, "red", true), &frame);
    EXPECT_EQ(&visualizer.draw_offset_text(frame, nullptr, "red", true), &frame);
    EXPECT_EQ(&visualizer.draw_crosshair(frame, point, kRed, 10), &frame);
    EXPECT_EQ(&visualizer.draw_ballistic_point(frame, &point), &frame);
    EXPECT_EQ(&visualizer.draw_ballistic_point(frame, nullptr), &frame);
}

TEST(Visualizer, NonFiniteAndHugePointsDoNotCrash) {
    const cv::Point2f points[] = {{kNaN, kNaN},  {kInf, kInf},   {-kInf, kInf},
                                  {3e9f, -3e9f}, {1e30f, 1e30f}, {kNaN, 100}};
    Visualizer visualizer;
    for (const cv::Point2f& p : points) {
        cv::Mat frame = blank();
        // The bad point alternates with ordinary ones, so each of the four edges, the closing one
        // included, has one extreme end and one finite end.
        visualizer.draw_light_bars(frame, {bar_with_box({p, {10, 10}, p, {20, 400}})}, "red");
        visualizer.draw_armor_plate(frame, plate_at(p, kNaN));
        visualizer.draw_offset_text(frame, &p, "red", false);
        visualizer.draw_crosshair(frame, p, kRed, 10);
        visualizer.draw_ballistic_point(frame, &p);
        EXPECT_EQ(frame.size(), cv::Size(640, 480));
    }
    // Outlines and arms that span the whole int range once saturated.
    cv::Mat frame = blank();
    visualizer.draw_light_bars(frame, {bar_with_box({{-kInf, -kInf}, {kInf, kInf}, {kNaN, kInf}})},
                               "red");
    visualizer.draw_crosshair(frame, {320, 240}, kRed, INT_MAX);
    // INT_MIN is the one int whose negation does not fit in an int, so it tries the arm's
    // arithmetic on both sides of the centre.
    visualizer.draw_crosshair(frame, {320, 240}, kRed, INT_MIN);
    EXPECT_EQ(frame.at<cv::Vec3b>(240, 0), cv::Vec3b(0, 0, 255));  // the arm crosses the frame
}

TEST(Visualizer, MarksFarOffTheFrameLeaveItUntouched) {
    // Saturated coordinates land far outside and are clipped away entirely.
    const cv::Point2f points[] = {{kInf, kInf}, {-kInf, -kInf}, {1e30f, 240}, {320, -1e30f}};
    for (const cv::Point2f& p : points) {
        cv::Mat frame = blank();
        Visualizer().draw_armor_plate(frame, plate_at(p, 1.0));
        Visualizer().draw_ballistic_point(frame, &p);
        EXPECT_EQ(cv::countNonZero(frame.reshape(1)), 0) << p;
    }
}

}  // namespace

namespace {

// The labels as a stream writes them: the plain twin of the label helpers.
std::string confidence_label_by_stream(double confidence) {
    std::ostringstream label;
    // The classic locale fixes the decimal point as a dot and leaves out digit grouping, whatever
    // global locale the process has set.
    label.imbue(std::locale::classic());
    label << "Conf: " << std::fixed << std::setprecision(2) << confidence;
    return label.str();
}

std::string offset_text_by_concatenation(int offset_x, int offset_y) {
    return "Offset: (" + std::to_string(offset_x) + ", " + std::to_string(offset_y) + ")";
}

TEST(OverlayLabels, ConfidenceLabelIsWhatAStreamWrites) {
    // The largest double has 309 digits before the point, so its label runs to over 300 characters
    // and tests the helper well beyond ordinary lengths.
    constexpr double kMax = std::numeric_limits<double>::max();
    std::vector<double> values = {0.0,
                                  -0.0,
                                  2.0,
                                  2.0 / 3.0,
                                  0.005,
                                  0.015,
                                  0.125,
                                  0.375,
                                  0.625,
                                  2.675,
                                  1.005,
                                  12.345,
                                  -0.001,
                                  -0.005,
                                  -1.5,
                                  99.995,
                                  999999.995,
                                  1e15 + 0.5,
                                  1e22,
                                  3.4e38,
                                  kMax,
                                  -kMax,
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN(),
                                  static_cast<double>(kNaN)};
    // Exact ties at two decimals (k/8), values a hair beside them, and raw bit patterns.
    for (int k = -800; k <= 800; ++k) {
        // Eighths are exact in binary, so odd k gives a true tie at two decimals, such as 0.125,
        // and even k needs no rounding, such as 0.25. The nextafter values sit one step to each
        // side, where the tie is gone and the rounding direction is settled.
        values.push_back(k / 8.0);
        values.push_back(std::nextafter(k / 8.0, 1e9));
        values.push_back(std::nextafter(k / 8.0, -1e9));
    }
    cv::RNG rng(6011);
    for (int i = 0; i < 20000; ++i) {
        values.push_back(rng.uniform(0.0, 100.0));
        // next() yields 32 bits, so two draws fill a double. Raw patterns spread over the whole
        // range of exponents, which the uniform values from 0 to 100 do not.
        const uint64_t bits = (static_cast<uint64_t>(rng.next()) << 32) | rng.next();
        double raw;
        std::memcpy(&raw, &bits, sizeof(raw));
        values.push_back(raw);
    }
    for (const double value : values) {
        ASSERT_EQ(confidence_label(value), confidence_label_by_stream(value)) << value;
    }
}

TEST(OverlayLabels, OffsetTextIsThePlainConcatenation) {
    // Covers both signs, the step from one digit to two and INT_MIN, whose magnitude does not fit
    // in an int. The 11 values give 121 pairs, so each also appears in both places.
    const int values[] = {0, 1, -1, 9, 10, -10, 319, -240, 12345, INT_MAX, INT_MIN};
    for (const int x : values) {
        for (const int y : values) {
            ASSERT_EQ(offset_text(x, y), offset_text_by_concatenation(x, y)) << x << ", " << y;
        }
    }
}

}  // namespace
