// Every limit of the four detection stages, met by a default-constructed
// detector with a case just inside it, one just outside, and the limit's own
// value where it falls on a known side. The optimised stages and their
// references read the same limits, so only cases this close notice a limit
// that drifted to the next plausible number.
#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ArmorDetector.h"
#include "reference/ReferenceDetector.h"
#include "detection/detect_bars.h"
#include "detection/test_detect_peer.h"

namespace {

using detect_bars::Box;
using detect_bars::candidate_from_box;
using detect_bars::tilted;
using detect_bars::upright_box;
using detect_bars::validated_bar;
using Peer = ArmorDetectorTestPeer;

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// ---------------------------------------------------------------- extraction

// What extraction measures of a mask holding one blob.
struct BlobMeasure {
    size_t points = 0;
    float rect_area = 0.0f;
    float fill = 0.0f;
};

BlobMeasure measure_blob(const cv::Mat& mask) {
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    if (contours.size() != 1) return {};
    const cv::RotatedRect rect = cv::minAreaRect(contours[0]);
    BlobMeasure m;
    m.points = contours[0].size();
    m.rect_area = rect.size.width * rect.size.height;
    m.fill = static_cast<float>(cv::contourArea(contours[0])) / m.rect_area;
    return m;
}

// A filled upright lamp with a one-pixel notch in its top edge, so the
// contour keeps more than four points; its rectangle is (w - 1) x (h - 1).
cv::Mat notched_lamp(int w, int h) {
    cv::Mat mask = cv::Mat::zeros(60, 60, CV_8UC1);
    cv::rectangle(mask, cv::Rect(10, 10, w, h), 255, cv::FILLED);
    mask.at<uchar>(10, 10 + w / 2) = 0;
    return mask;
}

// An L of arms `t` px thick: a stem `h` tall and a foot `w` wide. Its fill
// falls as the foot grows.
cv::Mat l_shape(int t, int w, int h) {
    cv::Mat mask = cv::Mat::zeros(60, 60, CV_8UC1);
    cv::rectangle(mask, cv::Rect(10, 10, t, h), 255, cv::FILLED);
    cv::rectangle(mask, cv::Rect(10, 10 + h - t, w, t), 255, cv::FILLED);
    return mask;
}

// Three rows `w` px wide, the top row one pixel short on the left: one run
// per row, a five-point contour, an upright box of (w - 1) x 2 pixel centres.
cv::Mat corner_notched_runs(int w) {
    cv::Mat mask = cv::Mat::zeros(60, 60, CV_8UC1);
    mask.row(10).colRange(11, 10 + w) = 255;
    mask.rowRange(11, 13).colRange(10, 10 + w) = 255;
    return mask;
}

cv::Mat polygon(const std::vector<cv::Point>& corners) {
    cv::Mat mask = cv::Mat::zeros(60, 60, CV_8UC1);
    cv::fillConvexPoly(mask, corners, 255, cv::LINE_8);
    return mask;
}

struct ExtractLimit {
    const char* name;
    std::function<cv::Mat()> mask;
    // The fixture's own measure must lie in [lo, hi]; it is what puts the
    // case on its side of the limit.
    std::function<float(const BlobMeasure&)> measured;
    float lo, hi;
    bool kept;
};

const ExtractLimit kExtractLimits[] = {
    {"four_point_contour_is_skipped",
     [] {
         return polygon({{10, 10}, {20, 10}, {20, 40}, {10, 40}});
     },
     [](const BlobMeasure& m) { return float(m.points); }, 4, 4, false},
    {"five_point_contour_is_kept",
     [] {
         return polygon({{10, 10}, {20, 10}, {20, 40}, {15, 40}, {10, 35}});
     },
     [](const BlobMeasure& m) { return float(m.points); }, 5, 5, true},
    {"rect_area_exactly_30_is_dropped", [] { return notched_lamp(6, 7); },
     [](const BlobMeasure& m) { return m.rect_area; }, 30, 30, false},
    {"rect_area_32_is_kept", [] { return notched_lamp(5, 9); },
     [](const BlobMeasure& m) { return m.rect_area; }, 32, 32, true},
    // Components of runs whose box is under the rectangle's area limit are
    // left out before their contour is even listed; at the limit they are
    // fitted and fail it, over it they are kept.
    {"run_box_28_is_dropped", [] { return corner_notched_runs(15); },
     [](const BlobMeasure& m) { return m.rect_area; }, 28, 28, false},
    {"run_box_exactly_30_is_dropped", [] { return corner_notched_runs(16); },
     [](const BlobMeasure& m) { return m.rect_area; }, 30, 30, false},
    {"run_box_32_is_kept", [] { return corner_notched_runs(17); },
     [](const BlobMeasure& m) { return m.rect_area; }, 32, 32, true},
    {"fill_just_under_0_4_is_dropped", [] { return l_shape(5, 18, 20); },
     [](const BlobMeasure& m) { return m.fill; }, 0.39f, 0.3999f, false},
    {"fill_just_over_0_4_is_kept", [] { return l_shape(5, 17, 20); },
     [](const BlobMeasure& m) { return m.fill; }, 0.4001f, 0.415f, true},
};

class ExtractionLimits : public ::testing::TestWithParam<ExtractLimit> {};

TEST_P(ExtractionLimits, BlobFallsOnItsSide) {
    const ExtractLimit& c = GetParam();
    const cv::Mat mask = c.mask();
    const BlobMeasure measure = measure_blob(mask);
    ASSERT_GT(measure.points, 0u) << "fixture must hold exactly one blob";
    const float value = c.measured(measure);
    ASSERT_GE(value, c.lo) << "fixture is off its place at the limit";
    ASSERT_LE(value, c.hi) << "fixture is off its place at the limit";
    ArmorDetector detector;
    EXPECT_EQ(Peer::extract(detector, mask).size(), c.kept ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Limits, ExtractionLimits, ::testing::ValuesIn(kExtractLimits),
                         case_name<ExtractLimit>);

// ---------------------------------------------------------------- merging

struct MergeLimit {
    const char* name;
    Box seed, other;
    bool merged;
};

// Bounding rectangles of integer corners x0..x1 span x1 - x0 + 1 columns, so
// a seed of columns 0..9 and a partner sharing k columns set the IoU exactly.
const MergeLimit kMergeLimits[] = {
    // 1 shared column of 20: IoU is the float 0.05 itself, which does not exceed it.
    {"iou_exactly_0_05_stays_apart", upright_box(0, 0, 9, 39), upright_box(9, 0, 19, 39), false},
    {"iou_1_of_21_stays_apart", upright_box(0, 0, 9, 39), upright_box(9, 0, 20, 39), false},
    {"iou_1_of_19_merges", upright_box(0, 0, 9, 39), upright_box(9, 0, 18, 39), true},
    // Long overlapping bars along x: only their centre distance changes.
    {"centres_499_apart_merge", upright_box(0, 0, 1200, 10), upright_box(499, 0, 1699, 10), true},
    {"centres_exactly_500_apart_stay_apart", upright_box(0, 0, 1200, 10),
     upright_box(500, 0, 1700, 10), false},
    {"centres_501_apart_stay_apart", upright_box(0, 0, 1200, 10), upright_box(501, 0, 1701, 10),
     false},
};

class MergingLimits : public ::testing::TestWithParam<MergeLimit> {};

TEST_P(MergingLimits, PairMergesOnlyInsideBothLimits) {
    const MergeLimit& c = GetParam();
    ArmorDetector detector;
    const auto boxes =
        Peer::merge(detector, {candidate_from_box(c.seed), candidate_from_box(c.other)});
    EXPECT_EQ(boxes.size(), c.merged ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Limits, MergingLimits, ::testing::ValuesIn(kMergeLimits),
                         case_name<MergeLimit>);

TEST(MergingLimits, IouAtTheLimitIsTheFloatLimit) {
    ArmorDetector detector;
    EXPECT_EQ(Peer::iou(detector, cv::Rect(0, 0, 10, 40), cv::Rect(9, 0, 11, 40)),
              static_cast<double>(0.05f));
}

// ---------------------------------------------------------------- validation

// An arrowhead: the triangle (0, 0), (10, 0), (5, 40) with a notch of depth
// `notch` cut up from its base, so its area is 200 - 5 * notch inside a
// minimum rectangle of 400.
Box arrowhead(float notch) { return {{0, 0}, {5, notch}, {10, 0}, {5, 40}}; }

struct ValidateLimit {
    const char* name;
    Box box;
    bool kept;
};

const ValidateLimit kValidateLimits[] = {
    {"area_exactly_40_is_dropped", upright_box(0, 0, 4, 10), false},
    {"area_41_is_kept", upright_box(0, 0, 4, 10.25f), true},
    {"fill_0_39_is_dropped", arrowhead(8.8f), false},
    {"fill_0_41_is_kept", arrowhead(7.2f), true},
    {"tilt_24_5_is_dropped", tilted(30, 10, 24.5f), false},
    {"tilt_25_5_is_kept", tilted(30, 10, 25.5f), true},
    {"tilt_minus_24_5_is_dropped", tilted(30, 10, -24.5f), false},
    {"tilt_minus_25_5_is_kept", tilted(30, 10, -25.5f), true},
    // Leaning the other way past vertical folds to the negative side.
    {"tilt_154_5_folds_to_minus_25_5_and_is_kept", tilted(30, 10, 154.5f), true},
    {"tilt_155_5_folds_to_minus_24_5_and_is_dropped", tilted(30, 10, 155.5f), false},
};

class ValidationLimits : public ::testing::TestWithParam<ValidateLimit> {};

TEST_P(ValidationLimits, BoxFallsOnItsSide) {
    ArmorDetector detector;
    EXPECT_EQ(Peer::validate(detector, {GetParam().box}).size(), GetParam().kept ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Limits, ValidationLimits, ::testing::ValuesIn(kValidateLimits),
                         case_name<ValidateLimit>);

TEST(ValidationLimits, ArrowheadFillsSitEitherSideOfTheLimit) {
    for (const auto& [notch, lo, hi] : {std::tuple{8.8f, 0.38, 0.3999}, {7.2f, 0.4001, 0.42}}) {
        const Box box = arrowhead(notch);
        const cv::RotatedRect rect = cv::minAreaRect(box);
        const double fill = cv::contourArea(box) / (rect.size.width * rect.size.height);
        EXPECT_GT(fill, lo) << notch;
        EXPECT_LT(fill, hi) << notch;
    }
}

// ---------------------------------------------------------------- pairing

// Two bars with these axis angles (radians) and otherwise a pair that
// passes every other test: length 40, centres 60 px apart.
std::pair<LightBar, LightBar> bars_at_angles(float a, float b) {
    LightBar first = validated_bar({100, 100}, 40, 90);
    LightBar second = validated_bar({160, 100}, 40, 90);
    first.angle_rad = a;
    second.angle_rad = b;
    return {first, second};
}

float degrees_to_rad(float degrees) {
    return static_cast<float>(static_cast<double>(degrees) * 3.141592653589793 / 180.0);
}

// The pairing limit on the angle difference, 20 degrees as a float.
const float kAngleLimit = 0.34906584f;

// Two angles near 0.4 and 0.75 rad whose single-precision difference is
// exactly `difference`: with the lower one in [0.35, 0.5) and the upper one
// in [0.5, 1), the difference is exact and resolves steps of the limit's own
// precision.
std::pair<float, float> angles_differing_by(float difference) {
    for (float low = 0.4f; low < 0.5f; low = std::nextafter(low, 1.0f)) {
        const float high = low + difference;
        if (high - low == difference) return {low, high};
    }
    return {0.0f, 0.0f};
}

const std::pair<float, float> kAtLimit = angles_differing_by(kAngleLimit);
const std::pair<float, float> kOverLimit = angles_differing_by(std::nextafter(kAngleLimit, 1.0f));

struct PairLimit {
    const char* name;
    std::pair<LightBar, LightBar> bars;
    bool paired;
};

const PairLimit kPairLimits[] = {
    {"angle_diff_exactly_the_limit_pairs", bars_at_angles(kAtLimit.first, kAtLimit.second), true},
    {"angle_diff_exactly_the_limit_other_order_pairs",
     bars_at_angles(kAtLimit.second, kAtLimit.first), true},
    {"angle_diff_one_float_over_the_limit_does_not_pair",
     bars_at_angles(kOverLimit.first, kOverLimit.second), false},
    {"angle_diff_19_5_pairs", bars_at_angles(degrees_to_rad(90), degrees_to_rad(70.5f)), true},
    {"angle_diff_20_5_does_not_pair", bars_at_angles(degrees_to_rad(90), degrees_to_rad(69.5f)),
     false},
    // Axes either side of vertical: 80 and -80.5 are 19.5 degrees apart as axes.
    {"axes_across_vertical_19_5_apart_pair",
     bars_at_angles(degrees_to_rad(80), degrees_to_rad(-80.5f)), true},
    {"axes_across_vertical_20_5_apart_do_not_pair",
     bars_at_angles(degrees_to_rad(80), degrees_to_rad(-79.5f)), false},
    // Length 40: spacing over mean length must lie strictly inside (0.6, 3.0).
    {"spacing_ratio_exactly_0_6_does_not_pair",
     {validated_bar({100, 100}, 40, 90), validated_bar({124, 100}, 40, 90)},
     false},
    {"spacing_ratio_0_6125_pairs",
     {validated_bar({100, 100}, 40, 90), validated_bar({124.5f, 100}, 40, 90)},
     true},
    {"spacing_ratio_2_9875_pairs",
     {validated_bar({100, 100}, 40, 90), validated_bar({219.5f, 100}, 40, 90)},
     true},
    {"spacing_ratio_exactly_3_0_does_not_pair",
     {validated_bar({100, 100}, 40, 90), validated_bar({220, 100}, 40, 90)},
     false},
    // Spacing 60: length difference over mean length must not exceed 0.5.
    {"length_ratio_0_49_pairs",
     {validated_bar({100, 100}, 30, 90), validated_bar({160, 100}, 49.5f, 90)},
     true},
    {"length_ratio_exactly_0_5_pairs",
     {validated_bar({100, 100}, 30, 90), validated_bar({160, 100}, 50, 90)},
     true},
    {"length_ratio_0_51_does_not_pair",
     {validated_bar({100, 100}, 30, 90), validated_bar({160, 100}, 50.5f, 90)},
     false},
    // No mean length: the spacing ratio counts as 0, below the lower bound.
    {"bars_of_no_length_do_not_pair",
     {validated_bar({100, 100}, 0, 90), validated_bar({130, 100}, 0, 90)},
     false},
};

class PairingLimits : public ::testing::TestWithParam<PairLimit> {};

TEST_P(PairingLimits, PairFormsOnlyInsideEveryLimit) {
    const PairLimit& c = GetParam();
    ArmorDetector detector;
    EXPECT_EQ(Peer::pair(detector, {c.bars.first, c.bars.second}, "red").size(),
              c.paired ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Limits, PairingLimits, ::testing::ValuesIn(kPairLimits),
                         case_name<PairLimit>);

TEST(PairingLimits, AnglesAtTheLimitDifferByItExactlyInFloat) {
    EXPECT_EQ(kAtLimit.second - kAtLimit.first, kAngleLimit);
    EXPECT_EQ(kAtLimit.first - kAtLimit.second, -kAngleLimit);
    EXPECT_EQ(kOverLimit.second - kOverLimit.first, std::nextafter(kAngleLimit, 1.0f));
}

// ---------------------------------------------------------------- merge fallback

// A few candidates far larger than the rest make the grid's cells small
// against them, so indexing them would take more entries than the grid
// allows (each spans every cell); the merge then compares every pair, and
// must still group like the reference.
TEST(MergingPaths, CandidatesTooUnevenForTheGridMergeLikeTheReference) {
    cv::RNG rng(0x9d);
    std::vector<LightBar> candidates;
    // Four spanning 3000 px and 248 of a pixel or two: cells of about 49 px,
    // 62 x 62 of them, which the four big ones alone fill 15,000 times over.
    for (int k = 0; k < 4; ++k) {
        candidates.push_back(candidate_from_box(upright_box(k, 2 * k, 3000 + k, 3000 - k)));
    }
    for (int k = 0; k < 200; ++k) {
        const float x = rng.uniform(0.0f, 2990.0f);
        const float y = rng.uniform(0.0f, 2990.0f);
        candidates.push_back(candidate_from_box(upright_box(x, y, x + 1, y + 1)));
    }
    // Pairs of small candidates that share a column, so they merge.
    for (int k = 0; k < 24; ++k) {
        const float x = 100.0f * k;
        candidates.push_back(candidate_from_box(upright_box(x, 10, x + 1, 11)));
        candidates.push_back(candidate_from_box(upright_box(x + 1, 10, x + 2, 11)));
    }
    ArmorDetector fast;
    ReferenceArmorDetector reference;
    EXPECT_EQ(Peer::merge(fast, candidates), reference.merge_nearby_light_bars(candidates));
}

}  // namespace
