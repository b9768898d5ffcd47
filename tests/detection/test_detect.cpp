/*
 * Checks a light-bar detector one stage at a time and then as a whole. Masks drawn with OpenCV
 * feed extraction, hand-made boxes feed merging and validation, and hand-made bars feed pairing,
 * all called through Peer; the last group calls detect itself with a mask and a colour. Tables of
 * named cases sit on both sides of the thresholds, while the single tests cover order, scores and
 * stale output. Each test builds its own ArmorDetector, so no detector state passes from one test
 * to another. Float results are compared exactly where the test can repeat the same arithmetic,
 * and within a tolerance elsewhere.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ArmorDetector.h"
#include "MinAreaRect.h"
#include "detection/detect_bars.h"
#include "detection/test_detect_peer.h"

namespace {

using detect_bars::Box;
using detect_bars::candidate_from_box;
using detect_bars::corners_of;
using detect_bars::tilted;
using detect_bars::upright_box;
using detect_bars::validated_bar;
using Peer = ArmorDetectorTestPeer;

// Width and height are plain coordinate differences, not pixel counts: corners running from 10 to
// 19 give 9, not 10. The box must hold at least one point, because the limits start from box[0].
cv::Rect2f extent_of(const Box& box) {
    float x0 = box[0].x, x1 = box[0].x, y0 = box[0].y, y1 = box[0].y;
    for (const cv::Point2f& p : box) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

// Comparing extents instead of corners leaves the result independent of which corner comes first
// and of the winding direction.
void expect_extent(const Box& box, const cv::Rect2f& expected) {
    const cv::Rect2f got = extent_of(box);
    EXPECT_NEAR(got.x, expected.x, 1e-3);
    EXPECT_NEAR(got.y, expected.y, 1e-3);
    EXPECT_NEAR(got.width, expected.width, 1e-3);
    EXPECT_NEAR(got.height, expected.height, 1e-3);
}

// The parameters are width then height, but cv::Mat::zeros takes rows first, so they are swapped
// in the call.
cv::Mat blank_mask(int width = 200, int height = 200) {
    return cv::Mat::zeros(height, width, CV_8UC1);
}

// A filled upright lamp of pixels with a one-pixel notch in its top edge, so its
// contour has more than four points and the fill stays far above 0.4.
void draw_lamp(cv::Mat& mask, int x, int y, int width, int height) {
    // The fill covers width x height pixels, but a contour runs through pixel centres, so its
    // rectangle measures one less each way: a lamp of 10 x 40 gives 9 x 39.
    cv::rectangle(mask, cv::Rect(x, y, width, height), 255, cv::FILLED);
    // at() takes the row before the column. The notch must stay inside the top edge: at a corner
    // it would change the outline that the expected sizes rely on.
    mask.at<uchar>(y, x + width / 2) = 0;
}

// ---------------------------------------------------------------- extraction

struct ExtractCase {
    // Used as the suffix of the generated test name, so it must be unique within its table and
    // hold only letters, digits and underscores.
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*draw)(cv::Mat&);
    size_t expected_candidates;
};

class ExtractionRules : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractionRules, KeepsOnlyQualifyingBlobs) {
    cv::Mat mask = blank_mask();
    GetParam().draw(mask);
    ArmorDetector detector;
    EXPECT_EQ(Peer::extract(detector, mask).size(), GetParam().expected_candidates);
}

INSTANTIATE_TEST_SUITE_P(
    Blobs, ExtractionRules,
    ::testing::Values(
        // Straight runs compress to four corner points: too few.
        ExtractCase{"upright_pixel_rectangle",
                    [](cv::Mat& m) { cv::rectangle(m, cv::Rect(20, 20, 10, 40), 255, cv::FILLED); },
                    0},
        ExtractCase{"diamond_of_diagonal_runs",
                    [](cv::Mat& m) {
                        // All four sides run at exactly 45 degrees, for example (50, 20) to (70,
                        // 40), so each compresses to its end points just as a straight side does.
                        const std::vector<cv::Point> d{{50, 20}, {70, 40}, {50, 60}, {30, 40}};
                        cv::fillConvexPoly(m, d, 255, cv::LINE_8);
                    },
                    0},
        // Contour spans 5 x 6 px: rotated rectangle area exactly 30.
        ExtractCase{"rect_area_exactly_30", [](cv::Mat& m) { draw_lamp(m, 20, 20, 6, 7); }, 0},
        ExtractCase{"rect_area_35", [](cv::Mat& m) { draw_lamp(m, 20, 20, 6, 8); }, 1},
        // A small plus: contour area 13 in a tilted rectangle of area 30.08, fill 0.43.
        ExtractCase{"small_plus_in_tilted_rect",
                    [](cv::Mat& m) {
                        // The two bars cross at x 4..5, y 5..6. The arms make the outline longer
                        // than four points, so the case reaches the area and fill rules, and it
                        // passes both only narrowly.
                        cv::rectangle(m, cv::Rect(2, 5, 6, 2), 255, cv::FILLED);
                        cv::rectangle(m, cv::Rect(4, 2, 2, 8), 255, cv::FILLED);
                    },
                    1},
        ExtractCase{"ellipse",
                    [](cv::Mat& m) {
                        cv::ellipse(m, {100, 100}, {6, 20}, 15, 0, 360, 255, cv::FILLED);
                    },
                    1},
        // Thin L: the outer contour fills well under 0.4 of its rectangle.
        ExtractCase{"thin_l_shape",
                    [](cv::Mat& m) {
                        // The strokes are 3 px wide, so their contour area is about 39 x 2 + 37 x
                        // 2 = 152 inside a rectangle of 39 x 39 = 1521, a fill of roughly 0.1.
                        cv::rectangle(m, cv::Rect(20, 20, 3, 40), 255, cv::FILLED);
                        cv::rectangle(m, cv::Rect(20, 57, 40, 3), 255, cv::FILLED);
                    },
                    0},
        // A ring counts by its outer contour only: one candidate, filled enough.
        ExtractCase{"ring_with_hole",
                    [](cv::Mat& m) {
                        // A thickness of 3 draws only the stroke and leaves the middle black,
                        // unlike cv::FILLED in the ellipse case.
                        cv::ellipse(m, {100, 100}, {20, 40}, 0, 0, 360, 255, 3);
                    },
                    1}),
    [](const ::testing::TestParamInfo<ExtractCase>& info) { return std::string(info.param.name); });

TEST(Extraction, FillRatioOfExactlyPointFourInSinglePrecisionIsKept) {
    // A T: top bar 6 x 3, stem 2 px wide, 10 px tall. Contour area 18 over a
    // 9 x 5 rectangle: 18/45 rounds to the float 0.4, which exceeds the double 0.4.
    cv::Mat mask = blank_mask(40, 40);
    // The bar contributes 5 x 2 = 10 to the contour area, the stem below it 7 x 1 = 7, and the
    // contour cuts each of the two inner corners diagonally for 0.5 more, which makes 18.
    cv::rectangle(mask, cv::Rect(2, 2, 6, 3), 255, cv::FILLED);
    cv::rectangle(mask, cv::Rect(4, 2, 2, 10), 255, cv::FILLED);

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    ASSERT_EQ(contours.size(), 1u);
    const cv::RotatedRect rect = cv::minAreaRect(contours[0]);
    // Confirms that the drawing really lands on the boundary before the detector is asked. With
    // any other ratio the final check could pass without testing the limit.
    ASSERT_EQ(
        static_cast<float>(cv::contourArea(contours[0])) / (rect.size.width * rect.size.height),
        0.4f);

    ArmorDetector detector;
    EXPECT_EQ(Peer::extract(detector, mask).size(), 1u);
}

TEST(Extraction, RingIsMeasuredOnItsOuterContour) {
    cv::Mat mask = blank_mask();
    cv::ellipse(mask, {100, 100}, {20, 40}, 0, 0, 360, 255, 3);
    ArmorDetector detector;
    const std::vector<LightBar> bars = Peer::extract(detector, mask);
    ASSERT_EQ(bars.size(), 1u);
    // The outer outline spans about 43 x 83 px, not the 3 px stroke.
    EXPECT_GT(bars[0].area, 40.0f * 80.0f);
}

TEST(Extraction, CandidatesFollowContourOrderAndCarryTheRawRectangle) {
    cv::Mat mask = blank_mask(300, 300);
    // The three ellipses have different sizes and tilts, so a swapped order or a mixed-up
    // rectangle shows in the comparisons below.
    cv::ellipse(mask, {60, 40}, {6, 20}, 10, 0, 360, 255, cv::FILLED);
    cv::rectangle(mask, cv::Rect(140, 120, 10, 30), 255, cv::FILLED);  // dropped: 4 points
    cv::ellipse(mask, {220, 150}, {8, 25}, -20, 0, 360, 255, cv::FILLED);
    cv::ellipse(mask, {100, 250}, {5, 18}, 80, 0, 360, 255, cv::FILLED);

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    // The program's own fit and corners (held to OpenCV's elsewhere): OpenCV's
    // build may fuse multiply-adds and move the last bits on some machines.
    MinAreaRectFit fit;
    // Only the point-count rule is repeated here, because the ellipses also pass the area and fill
    // rules. The list keeps the order findContours returned, whatever that order is, and the
    // detector has to match it.
    std::vector<cv::RotatedRect> expected;
    for (const auto& contour : contours)
        if (contour.size() >= 5)
            expected.push_back(fit.fit(contour.data(), static_cast<int>(contour.size())));
    // Box is a vector of points, so the four corners are copied out of the array in the order
    // rotated_rect_points wrote them. The comparison below depends on that order too.
    const auto own_corners = [](const cv::RotatedRect& rect) {
        cv::Point2f corners[4];
        rotated_rect_points(rect, corners);
        return Box(corners, corners + 4);
    };

    ArmorDetector detector;
    const std::vector<LightBar> bars = Peer::extract(detector, mask);
    // Both sizes are asserted before the loop, since it indexes expected with the positions of
    // bars.
    ASSERT_EQ(bars.size(), 3u);
    ASSERT_EQ(expected.size(), 3u);
    for (size_t k = 0; k < bars.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(bars[k].center, expected[k].center);
        EXPECT_EQ(bars[k].size, expected[k].size);  // unordered, as OpenCV reports it
        EXPECT_EQ(bars[k].angle, expected[k].angle);
        EXPECT_EQ(bars[k].area, expected[k].size.width * expected[k].size.height);
        EXPECT_EQ(bars[k].box, own_corners(expected[k]));
        // The angle in radians and the centre line are still unset at this stage; the validation
        // tests check the centre line once it is filled.
        EXPECT_EQ(bars[k].angle_rad, 0.0f);
        EXPECT_EQ(bars[k].center_line_length, 0.0f);
        EXPECT_TRUE(bars[k].center_line.empty());
    }
}

// ---------------------------------------------------------------- IoU

struct IouCase {
    const char* name;
    cv::Rect b1, b2;
    // Compared exactly, so fractions are written as a float division widened to double. 50.0 /
    // 150.0 in double would differ from double(50.0f / 150.0f) in the low bits and fail.
    double expected;
};

class IntersectionOverUnion : public ::testing::TestWithParam<IouCase> {};

TEST_P(IntersectionOverUnion, MatchesAreas) {
    ArmorDetector detector;
    const IouCase& c = GetParam();
    // Both argument orders are checked because the measure must be symmetric. For half_overlap the
    // shared area is 5 x 10 = 50 and the union 100 + 100 - 50 = 150. Two empty rectangles have a
    // union of 0 and must give 0.0 rather than the NaN of 0 / 0.
    EXPECT_EQ(Peer::iou(detector, c.b1, c.b2), c.expected);
    EXPECT_EQ(Peer::iou(detector, c.b2, c.b1), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rects, IntersectionOverUnion,
    ::testing::Values(IouCase{"identical", {0, 0, 10, 10}, {0, 0, 10, 10}, 1.0},
                      IouCase{"shared_edge", {0, 0, 10, 10}, {10, 0, 10, 10}, 0.0},
                      IouCase{"shared_corner", {0, 0, 10, 10}, {10, 10, 10, 10}, 0.0},
                      IouCase{"apart", {0, 0, 10, 10}, {30, 30, 5, 5}, 0.0},
                      IouCase{
                          "half_overlap", {0, 0, 10, 10}, {5, 0, 10, 10}, double(50.0f / 150.0f)},
                      IouCase{"contained", {0, 0, 10, 10}, {2, 2, 4, 4}, double(16.0f / 100.0f)},
                      IouCase{"one_column", {0, 0, 10, 20}, {9, 0, 10, 20}, double(20.0f / 380.0f)},
                      IouCase{"empty_rects", {5, 5, 0, 0}, {5, 5, 0, 0}, 0.0}),
    [](const ::testing::TestParamInfo<IouCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- merging

struct MergeCase {
    const char* name;
    // The order matters: an earlier candidate becomes the seed that later ones are compared with,
    // so the same boxes listed differently can group differently.
    std::vector<Box> candidates;
    // Extents use the corner differences of extent_of, so the merged columns 0..18 are written
    // with width 18.
    std::vector<cv::Rect2f> expected_extents;  // one per output box, in output order
};

class Merging : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merging, GroupsCandidatesWithTheirSeed) {
    std::vector<LightBar> candidates;
    for (const Box& box : GetParam().candidates) candidates.push_back(candidate_from_box(box));
    ArmorDetector detector;
    const std::vector<Box> boxes = Peer::merge(detector, candidates);
    // Checked first because the loop reads the expected extents by the index of each output box.
    // In centres_exactly_500_apart the boxes share 701 of 1701 columns, an overlap near 0.41, so
    // only the distance rule can keep them apart.
    ASSERT_EQ(boxes.size(), GetParam().expected_extents.size());
    for (size_t k = 0; k < boxes.size(); ++k) {
        SCOPED_TRACE(k);
        // A merged group must again be a four-corner box, the form that validation accepts: the
        // three_points case there is dropped.
        ASSERT_EQ(boxes[k].size(), 4u);
        expect_extent(boxes[k], GetParam().expected_extents[k]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, Merging,
    ::testing::Values(MergeCase{"lone_candidate", {upright_box(10, 10, 19, 49)}, {{10, 10, 9, 39}}},
                      // Bounding rects x 0..9 and x 10..19 only touch: IoU 0.
                      MergeCase{"touching_edges",
                                {upright_box(0, 0, 9, 39), upright_box(10, 0, 19, 39)},
                                {{0, 0, 9, 39}, {10, 0, 9, 39}}},
                      // One shared pixel column of 20 covered: IoU 1/19, just above 0.05.
                      MergeCase{"one_shared_column",
                                {upright_box(0, 0, 9, 39), upright_box(9, 0, 18, 39)},
                                {{0, 0, 18, 39}}},
                      // Long overlapping bars whose centres are exactly 500 px apart.
                      MergeCase{"centres_exactly_500_apart",
                                {upright_box(0, 0, 1200, 10), upright_box(500, 0, 1700, 10)},
                                {{0, 0, 1200, 10}, {500, 0, 1200, 10}}},
                      MergeCase{"centres_499_apart",
                                {upright_box(0, 0, 1200, 10), upright_box(499, 0, 1699, 10)},
                                {{0, 0, 1699, 10}}},
                      // P overlaps Q, Q overlaps R, P and R apart: R is compared with P only.
                      MergeCase{"chain_is_not_transitive",
                                {upright_box(0, 0, 19, 39), upright_box(15, 0, 34, 39),
                                 upright_box(30, 0, 49, 39)},
                                {{0, 0, 34, 39}, {30, 0, 19, 39}}},
                      // P overlaps Q and R: all three join P even though Q and R are apart.
                      MergeCase{"seed_takes_all_it_overlaps",
                                {upright_box(0, 0, 39, 39), upright_box(-10, 0, 9, 39),
                                 upright_box(30, 0, 49, 39)},
                                {{-10, 0, 59, 39}}},
                      // R overlaps P and Q (P, Q apart): R joins the first seed, Q stays alone.
                      MergeCase{"first_seed_wins",
                                {upright_box(0, 0, 19, 39), upright_box(30, 0, 49, 39),
                                 upright_box(15, 0, 34, 39)},
                                {{0, 0, 34, 39}, {30, 0, 19, 39}}}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- validation

struct ValidateCase {
    const char* name;
    Box box;
    bool kept;
    // In degrees, folded so that a line has one angle near vertical: 95 becomes -85. Dropped cases
    // put 0 here, and it is never read.
    float expected_angle;  // checked when kept
};

class Validation : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(Validation, KeepsUprightFilledBoxes) {
    const ValidateCase& c = GetParam();
    ArmorDetector detector;
    const std::vector<LightBar> bars = Peer::validate(detector, {c.box});
    // An assertion, not an expectation, because bars[0] is read below. Boxes with three points or
    // no width must simply produce no bar.
    ASSERT_EQ(bars.size(), c.kept ? 1u : 0u);
    if (!c.kept) return;
    const LightBar& bar = bars[0];
    EXPECT_NEAR(bar.angle, c.expected_angle, 1e-3);
    // The long side is stored as width whatever the order of the input corners, and the length and
    // the centre line are built on it.
    EXPECT_GE(bar.size.width, bar.size.height);
    EXPECT_EQ(bar.center_line_length, bar.size.width);
    EXPECT_EQ(bar.area, bar.size.width * bar.size.height);
    EXPECT_EQ(bar.box, c.box);  // the input box, not the refitted corners
    ASSERT_EQ(bar.center_line.size(), 2u);
    // end1 lies toward larger x (or equal x for a vertical bar), half a length away.
    const cv::Point2f d = bar.center_line[0] - bar.center;
    // A vertical bar should have d.x = 0, but the cosine of 90 degrees in floating point can come
    // out slightly negative, hence the small allowance.
    EXPECT_GE(d.x, -1e-3f);
    EXPECT_NEAR(std::hypot(d.x, d.y), bar.size.width * 0.5f, 1e-3);
    // The second end mirrors the first through the centre, so the two together span the full
    // length.
    EXPECT_NEAR(bar.center_line[1].x, bar.center.x - d.x, 1e-3);
    EXPECT_NEAR(bar.center_line[1].y, bar.center.y - d.y, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, Validation,
    ::testing::Values(
        ValidateCase{"horizontal_long_axis", upright_box(0, 0, 40, 10), false, 0},
        ValidateCase{"vertical_long_axis", upright_box(0, 0, 10, 40), true, 90},
        ValidateCase{"vertical_corners_reordered", {{10, 40}, {0, 40}, {0, 0}, {10, 0}}, true, 90},
        ValidateCase{"tilt_30", tilted(30, 10, 30), true, 30},
        ValidateCase{"tilt_20", tilted(30, 10, 20), false, 0},
        ValidateCase{"tilt_minus_30", tilted(30, 10, -30), true, -30},
        ValidateCase{"tilt_85", tilted(30, 10, 85), true, 85},
        // Just past vertical folds to the negative side.
        ValidateCase{"tilt_95_folds_to_minus_85", tilted(30, 10, 95), true, -85},
        ValidateCase{"area_exactly_40", upright_box(0, 0, 4, 10), false, 0},
        ValidateCase{"area_42", upright_box(0, 0, 4, 10.5f), true, 90},
        // Equal sides take rect.angle + 90: upright reads as 180 -> 0, a diamond as -45.
        ValidateCase{"upright_square", upright_box(0, 0, 10, 10), false, 0},
        ValidateCase{"diamond_square", tilted(10, 10, 45), true, -45},
        ValidateCase{"three_points", {{0, 0}, {10, 0}, {10, 40}}, false, 0},
        ValidateCase{"degenerate_line", {{0, 0}, {0, 40}, {0, 40}, {0, 0}}, false, 0}),
    [](const ::testing::TestParamInfo<ValidateCase>& info) {
        return std::string(info.param.name);
    });

TEST(Validation, EndOneSideFollowsTheFoldedAngle) {
    ArmorDetector detector;
    // Image y grows downward, so a positive angle points down the screen. The box at 95 degrees
    // folds to -85, which sends its first end upward although it is only 10 degrees from the 85
    // one.
    const std::vector<LightBar> bars = Peer::validate(
        detector, {upright_box(0, 0, 10, 40), tilted(30, 10, 85), tilted(30, 10, 95)});
    ASSERT_EQ(bars.size(), 3u);
    // +90: end1 below the centre on screen; +85: below and right; -85: above and right.
    EXPECT_GT(bars[0].center_line[0].y, bars[0].center.y + 19.0f);
    // Half the length is 15, so at 85 degrees the first end lies about (1.3, 14.9) from the
    // centre, and at -85 about (1.3, -14.9).
    EXPECT_GT(bars[1].center_line[0].y, bars[1].center.y);
    EXPECT_GT(bars[1].center_line[0].x, bars[1].center.x);
    EXPECT_LT(bars[2].center_line[0].y, bars[2].center.y);
    EXPECT_GT(bars[2].center_line[0].x, bars[2].center.x);
}

TEST(Validation, KeepsBoxOrder) {
    ArmorDetector detector;
    // The middle box is 40 wide and 10 high, so it lies flat and is dropped. The survivors must
    // close the gap without changing places.
    const std::vector<Box> boxes{upright_box(0, 0, 10, 40), upright_box(50, 0, 90, 10),
                                 upright_box(100, 0, 112, 30)};
    const std::vector<LightBar> bars = Peer::validate(detector, boxes);
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0].box, boxes[0]);
    EXPECT_EQ(bars[1].box, boxes[2]);
}

// ---------------------------------------------------------------- pairing

struct PairCase {
    const char* name;
    // Listed in the order in which they are passed to pairing.
    LightBar a, b;
    bool paired;
};

class PairingRules : public ::testing::TestWithParam<PairCase> {};

TEST_P(PairingRules, AcceptsOnlyPlausiblePairs) {
    ArmorDetector detector;
    // Spacing is judged relative to bar length, and both limits are exclusive: 24 / 40 = 0.6 and
    // 120 / 40 = 3.0 fail, 60 / 40 = 1.5 passes. Lengths 30 and 50 differ by 20 against a mean of
    // 40, exactly 0.5, which is still accepted; 30 and 60 give 30 / 45, about 0.67. Axis
    // differences wrap at 180 degrees, so 80 and -60 are 40 apart, not 140; 18 passes and 28 does
    // not.
    const std::vector<ArmorPlate> plates =
        Peer::pair(detector, {GetParam().a, GetParam().b}, "red");
    EXPECT_EQ(plates.size(), GetParam().paired ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, PairingRules,
    ::testing::Values(PairCase{"ratio_exactly_0_6", validated_bar({100, 100}, 40, 90),
                               validated_bar({124, 100}, 40, 90), false},
                      PairCase{"ratio_exactly_3_0", validated_bar({100, 100}, 40, 90),
                               validated_bar({220, 100}, 40, 90), false},
                      PairCase{"spacing_60", validated_bar({100, 100}, 40, 90),
                               validated_bar({160, 100}, 40, 90), true},
                      PairCase{"length_ratio_exactly_0_5", validated_bar({100, 100}, 30, 90),
                               validated_bar({160, 100}, 50, 90), true},
                      PairCase{"length_ratio_above_0_5", validated_bar({100, 100}, 30, 90),
                               validated_bar({160, 100}, 60, 90), false},
                      // Axes either side of vertical are 4 degrees apart, not 176.
                      PairCase{"axes_88_and_minus_88", validated_bar({100, 100}, 40, 88),
                               validated_bar({160, 100}, 40, -88), true},
                      PairCase{"axes_80_and_minus_60", validated_bar({100, 100}, 40, 80),
                               validated_bar({160, 100}, 40, -60), false},
                      PairCase{"axes_88_and_70", validated_bar({100, 100}, 40, 88),
                               validated_bar({160, 100}, 40, 70), true},
                      PairCase{"axes_88_and_60", validated_bar({100, 100}, 40, 88),
                               validated_bar({160, 100}, 40, 60), false}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

TEST(Pairing, PlateCarriesBothBarsAndItsScore) {
    const LightBar left = validated_bar({100, 100}, 40, 90, 320);
    const LightBar right = validated_bar({160, 104}, 40, 88, 300);
    ArmorDetector detector;
    // The right bar is passed first on purpose, so that list order and screen order disagree.
    const std::vector<ArmorPlate> plates = Peer::pair(detector, {right, left}, "blue");
    ASSERT_EQ(plates.size(), 1u);
    const ArmorPlate& plate = plates[0];
    EXPECT_EQ(plate.color, "blue");
    EXPECT_EQ(plate.center, cv::Point2f(130, 102));
    const float distance = std::sqrt(60.0f * 60.0f + 4.0f * 4.0f);
    // The score is 320 + 300 over the centre distance plus one, about 620 / 61.13 = 10.14. It is
    // computed in float and then widened, because the comparison is exact.
    EXPECT_EQ(plate.confidence, static_cast<double>(620.0f / (distance + 1.0f)));
    // The earlier bar in the list comes first, whatever its side on screen.
    EXPECT_EQ(plate.pair.first.center, right.center);
    EXPECT_EQ(plate.pair.second.center, left.center);
    EXPECT_EQ(plate.pair.first.box, right.box);
    // Pairing leaves the corner list unfilled.
    EXPECT_TRUE(plate.corners_2d.empty());
}

TEST(Pairing, FirstAcceptablePartnerWins) {
    // Bar 2 is closer to bar 0 (higher score) but bar 1 comes first.
    const std::vector<LightBar> bars{validated_bar({100, 100}, 40, 90),
                                     validated_bar({200, 100}, 40, 90),
                                     validated_bar({150, 100}, 40, 90)};
    ArmorDetector detector;
    // Both partners are acceptable: bar 1 is 100 away (ratio 2.5) and bar 2 is 50 away (1.25). The
    // search takes the first match, not the best, and bar 2 is then left without a partner.
    const std::vector<ArmorPlate> plates = Peer::pair(detector, bars, "red");
    ASSERT_EQ(plates.size(), 1u);
    EXPECT_EQ(plates[0].pair.first.center, bars[0].center);
    EXPECT_EQ(plates[0].pair.second.center, bars[1].center);
}

TEST(Pairing, UsedBarsAreSkippedAndLaterPairsStillForm) {
    // 0 pairs with 1; 2 would pair with 1 but 1 is taken, so 2 pairs with 3.
    const std::vector<LightBar> bars{
        validated_bar({100, 100}, 40, 90), validated_bar({160, 100}, 40, 90),
        validated_bar({220, 100}, 40, 90), validated_bar({280, 100}, 40, 90)};
    ArmorDetector detector;
    // Neighbours are 60 apart. Bars 0 and 2 are 120 apart, which is the excluded ratio 3.0, so no
    // other grouping competes.
    const std::vector<ArmorPlate> plates = Peer::pair(detector, bars, "red");
    ASSERT_EQ(plates.size(), 2u);
    for (const ArmorPlate& plate : plates) {
        // Both plates have the same spacing and so the same score, which is why either order is
        // accepted.
        const bool first_pair =
            plate.pair.first.center == bars[0].center && plate.pair.second.center == bars[1].center;
        const bool second_pair =
            plate.pair.first.center == bars[2].center && plate.pair.second.center == bars[3].center;
        EXPECT_TRUE(first_pair || second_pair);
    }
}

TEST(Pairing, LaterPlateWithHigherConfidenceRanksFirst) {
    // The rows are 300 px apart, a ratio of at least 7.5, so bars pair only within a row. The bars
    // are alike except for position, so the closer pair scores higher and the order becomes 50,
    // 70, 100 apart, unlike the order of discovery.
    const std::vector<LightBar> bars{
        validated_bar({100, 100}, 40, 90), validated_bar({200, 100}, 40, 90),   // 100 apart
        validated_bar({100, 400}, 40, 90), validated_bar({150, 400}, 40, 90),   // 50 apart
        validated_bar({100, 700}, 40, 90), validated_bar({170, 700}, 40, 90)};  // 70 apart
    ArmorDetector detector;
    const std::vector<ArmorPlate> plates = Peer::pair(detector, bars, "red");
    ASSERT_EQ(plates.size(), 3u);
    EXPECT_EQ(plates[0].center, cv::Point2f(125, 400));
    EXPECT_EQ(plates[1].center, cv::Point2f(135, 700));
    EXPECT_EQ(plates[2].center, cv::Point2f(150, 100));
}

TEST(Pairing, FewerThanTwoBarsGiveNoPlate) {
    ArmorDetector detector;
    // An empty list and a single bar must both return normally with nothing to pair.
    EXPECT_TRUE(Peer::pair(detector, {}, "red").empty());
    EXPECT_TRUE(Peer::pair(detector, {validated_bar({100, 100}, 40, 90)}, "red").empty());
}

// ---------------------------------------------------------------- detect

ArmorPlate stale_plate() {
    // Its values serve as a marker: if detect left old contents in the output, the emptiness
    // checks would fail.
    ArmorPlate plate{};
    plate.color = "stale";
    plate.confidence = 99;
    return plate;
}

TEST(Detect, EmptyMaskClearsBothOutputs) {
    ArmorDetector detector;
    // The outputs start non-empty because detect must replace their contents even when it finds
    // nothing, not append or leave them alone.
    std::vector<LightBar> bars{validated_bar({1, 1}, 40, 90)};
    std::vector<ArmorPlate> plates{stale_plate()};
    detector.detect(blank_mask(), "red", bars, plates);
    EXPECT_TRUE(bars.empty());
    EXPECT_TRUE(plates.empty());
}

TEST(Detect, OnlyDroppedBlobsClearBothOutputs) {
    cv::Mat mask = blank_mask();
    // Blobs are present this time, but both have four-point contours and stop at extraction, so
    // the outputs must also be cleared when work ends after contours were found.
    cv::rectangle(mask, cv::Rect(50, 50, 10, 40), 255, cv::FILLED);  // four-point contour
    cv::rectangle(mask, cv::Rect(100, 50, 60, 8), 255, cv::FILLED);
    ArmorDetector detector;
    std::vector<LightBar> bars{validated_bar({1, 1}, 40, 90)};
    std::vector<ArmorPlate> plates{stale_plate()};
    detector.detect(mask, "red", bars, plates);
    EXPECT_TRUE(bars.empty());
    EXPECT_TRUE(plates.empty());
}

TEST(Detect, SingleBarGivesNoPlate) {
    cv::Mat mask = blank_mask();
    draw_lamp(mask, 50, 50, 10, 40);
    ArmorDetector detector;
    std::vector<LightBar> bars;
    std::vector<ArmorPlate> plates{stale_plate()};
    detector.detect(mask, "red", bars, plates);
    ASSERT_EQ(bars.size(), 1u);
    // The lamp covers x 50..59, so its centre is 54.5. Its rows 50..89 give a long side of 39,
    // stored as width.
    EXPECT_NEAR(bars[0].center.x, 54.5f, 0.01);
    EXPECT_NEAR(bars[0].size.width, 39.0f, 0.01);
    EXPECT_TRUE(plates.empty());
}

TEST(Detect, TwoLampsMakeOnePlateAndASecondCallReplacesTheFirst) {
    cv::Mat pair_mask = blank_mask();
    draw_lamp(pair_mask, 50, 50, 10, 40);
    draw_lamp(pair_mask, 110, 52, 10, 40);
    cv::Mat single_mask = blank_mask();
    draw_lamp(single_mask, 150, 100, 8, 30);

    // One detector and one pair of vectors serve all three calls, so anything carried over between
    // frames would show up in the later counts.
    ArmorDetector detector;
    std::vector<LightBar> bars;
    std::vector<ArmorPlate> plates;
    detector.detect(pair_mask, "blue", bars, plates);
    ASSERT_EQ(bars.size(), 2u);
    ASSERT_EQ(plates.size(), 1u);
    EXPECT_EQ(plates[0].color, "blue");
    // The lamp centres are (54.5, 69.5) and (114.5, 71.5), and the plate centre is their midpoint.
    EXPECT_NEAR(plates[0].center.x, 84.5f, 0.01);
    EXPECT_NEAR(plates[0].center.y, 70.5f, 0.01);
    EXPECT_GT(plates[0].confidence, 0.0);

    detector.detect(single_mask, "blue", bars, plates);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_NEAR(bars[0].center.x, 153.5f, 0.01);
    EXPECT_TRUE(plates.empty());

    // Going back to the first mask shows that the smaller result in between left nothing behind
    // that blocks a pair.
    detector.detect(pair_mask, "blue", bars, plates);
    EXPECT_EQ(bars.size(), 2u);
    EXPECT_EQ(plates.size(), 1u);
}

TEST(Detect, PrintsNothing) {
    cv::Mat mask = blank_mask();
    draw_lamp(mask, 50, 50, 10, 40);
    draw_lamp(mask, 110, 52, 10, 40);
    ArmorDetector detector;
    std::vector<LightBar> bars;
    std::vector<ArmorPlate> plates;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // One call runs through to a plate and the other ends on an empty mask, so both routes are
    // covered. Capture has to start before them and ends when the text is fetched.
    detector.detect(mask, "red", bars, plates);
    detector.detect(blank_mask(), "red", bars, plates);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Detect, OverlappingBlobsOfOneLampMergeIntoOneBar) {
    // Two tilted lamp halves 4 px apart: separate contours whose upright boxes overlap.
    cv::Mat mask = blank_mask();
    // The second ellipse is shifted by (13, -5), nearly square to the 70 degree axis, so the
    // halves lie side by side about 14 px from axis to axis.
    cv::ellipse(mask, {80, 100}, {25, 5}, 70, 0, 360, 255, cv::FILLED);
    cv::ellipse(mask, {93, 95}, {25, 5}, 70, 0, 360, 255, cv::FILLED);
    ArmorDetector detector;
    // Makes sure the drawing yields two separate candidates. If the halves touched, one bar would
    // come out without any merging and the test would prove nothing.
    ASSERT_EQ(Peer::extract(detector, mask).size(), 2u);
    std::vector<LightBar> bars;
    std::vector<ArmorPlate> plates;
    detector.detect(mask, "red", bars, plates);
    ASSERT_EQ(bars.size(), 1u);
    // One half is only about 10 px across, so a short side above 15 can come only from the merged
    // box.
    EXPECT_GT(bars[0].size.height, 15.0f);  // spans both halves
    EXPECT_NEAR(bars[0].angle, 70.0f, 3.0f);
}

}  // namespace
