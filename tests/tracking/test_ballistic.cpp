/*
 * Checks the coordinates of the aim point BallisticPredictor computes and the lifetime of the
 * point it holds. A table of cases feeds a centre, a target speed and a bullet speed into a fresh
 * predictor and compares the answer with worked coordinates. The other tests mostly call one
 * predictor repeatedly, since each call replaces or releases the point held from the call before.
 * The returned pointer is that held point itself, so the tests read it before calling the same
 * predictor again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "BallisticPredictor.h"

namespace {

const cv::Point2f kImgCenter(320, 240);
// Zero speed gives zero lead, so the aim point equals the centre exactly and the lifetime tests
// can compare points with ==.
const cv::Point2f kAtRest(0, 0);

// Where speed and bullet speed are both 16 they cancel, and the shift in x is the distance
// estimate itself. Centre (326, 248) lies 6 and 8 px off, exactly 10 px away, so 108 / 10 gives
// 10.8; at 240 px, 108 / 240 = 0.45 is raised to 0.5.
struct AimCase {
    const char* name;
    cv::Point2f center;
    cv::Point2f target_speed;
    float bullet_speed;
    cv::Point2f expected;
};

// Distance estimate 108 / pixel distance, 5 within 10 px of the image centre,
// never below 0.5; the aim point moves by target speed * distance / bullet speed.
const AimCase kAimCases[] = {
    {"AtImageCentreDistanceIsFive", {320, 240}, {16, 0}, 16, {320 + 5.0f, 240}},
    {"JustInsideTenPixelsDistanceIsFive", {329.9f, 240}, {16, 0}, 16, {329.9f + 5.0f, 240}},
    {"ExactlyTenPixelsUsesEstimate", {326, 248}, {16, 0}, 16, {326 + 10.8f, 248}},
    {"TwentyPixelsBothAxes", {340, 240}, {2, -1}, 16, {340 + 2 * (5.4f / 16), 240 - 5.4f / 16}},
    {"FarTargetFloorsAtHalf", {560, 240}, {16, 0}, 16, {560 + 0.5f, 240}},
    {"TargetAtRestAimsAtCentre", {400, 300}, {0, 0}, 16, {400, 300}},
    {"ZeroBulletSpeedNoLead", {340, 240}, {50, -50}, 0, {340, 240}},
    {"NegativeBulletSpeedNoLead", {340, 240}, {50, -50}, -16, {340, 240}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of AimCase.
void PrintTo(const AimCase& c, std::ostream* os) { *os << c.name; }

class BallisticAim : public testing::TestWithParam<AimCase> {};

TEST_P(BallisticAim, ShiftsCentreByFlightTimeLead) {
    const AimCase& c = GetParam();
    BallisticPredictor predictor(c.bullet_speed);
    const cv::Point2f* point =
        predictor.predict_ballistic_point(&c.center, kImgCenter, c.target_speed);
    ASSERT_NE(point, nullptr);
    EXPECT_FLOAT_EQ(point->x, c.expected.x);
    EXPECT_FLOAT_EQ(point->y, c.expected.y);
    // Compares addresses, not coordinates: the getter must expose the very point the call
    // returned.
    EXPECT_EQ(predictor.get_last_ballistic_point(), point);
}

INSTANTIATE_TEST_SUITE_P(Cases, BallisticAim, testing::ValuesIn(kAimCases),
                         [](const testing::TestParamInfo<AimCase>& info) {
                             // GoogleTest accepts only unique names of letters, digits and
                             // underscores here.
                             return info.param.name;
                         });

TEST(BallisticPredictor, NonFiniteCentreGivesFlooredDistanceNotACrash) {
    BallisticPredictor predictor(16);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const cv::Point2f far(std::numeric_limits<float>::infinity(), 240);
    const cv::Point2f* point = predictor.predict_ballistic_point(&far, kImgCenter, {16, 0});
    ASSERT_NE(point, nullptr);
    // Infinity plus a finite lead stays infinite.
    EXPECT_TRUE(std::isinf(point->x));
    const cv::Point2f unknown(nan, nan);
    point = predictor.predict_ballistic_point(&unknown, kImgCenter, kAtRest);
    ASSERT_NE(point, nullptr);
    EXPECT_TRUE(std::isnan(point->x));
}

TEST(BallisticPredictor, StartsWithoutPointAndNullCentreReleasesHeldPoint) {
    BallisticPredictor predictor(16);
    EXPECT_EQ(predictor.get_last_ballistic_point(), nullptr);
    // Nothing is held yet, so this covers a null centre with no point to release.
    EXPECT_EQ(predictor.predict_ballistic_point(nullptr, kImgCenter, kAtRest), nullptr);

    const cv::Point2f center(400, 300);
    ASSERT_NE(predictor.predict_ballistic_point(&center, kImgCenter, kAtRest), nullptr);
    ASSERT_NE(predictor.get_last_ballistic_point(), nullptr);
    EXPECT_EQ(predictor.predict_ballistic_point(nullptr, kImgCenter, kAtRest), nullptr);
    EXPECT_EQ(predictor.get_last_ballistic_point(), nullptr);
}

TEST(BallisticPredictor, LaterCallReplacesHeldPoint) {
    BallisticPredictor predictor(16);
    const cv::Point2f first(400, 300);
    const cv::Point2f second(100, 50);
    predictor.predict_ballistic_point(&first, kImgCenter, kAtRest);
    const cv::Point2f* point = predictor.predict_ballistic_point(&second, kImgCenter, kAtRest);
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(*point, second);
    EXPECT_EQ(*predictor.get_last_ballistic_point(), second);
}

TEST(BallisticPredictor, CopiesHoldIndependentPoints) {
    const cv::Point2f center(400, 300);
    BallisticPredictor original(16);
    original.predict_ballistic_point(&center, kImgCenter, kAtRest);

    BallisticPredictor copy(original);
    // Starts with another speed and no point, so the assignment must bring over both.
    BallisticPredictor assigned(8);
    assigned = original;
    for (const BallisticPredictor* other : {&copy, &assigned}) {
        ASSERT_NE(other->get_last_ballistic_point(), nullptr);
        // Equal values at different addresses show that the point was duplicated, not shared.
        EXPECT_NE(other->get_last_ballistic_point(), original.get_last_ballistic_point());
        EXPECT_EQ(*other->get_last_ballistic_point(), center);
    }

    // Releasing the original's point leaves the copies' points alive; each
    // predictor then releases only its own (the sanitizers would catch a double free).
    original.predict_ballistic_point(nullptr, kImgCenter, kAtRest);
    EXPECT_EQ(original.get_last_ballistic_point(), nullptr);
    EXPECT_EQ(*copy.get_last_ballistic_point(), center);
    // The assigned copy took the bullet speed 16 too (with 8 the lead would double).
    const cv::Point2f moving(400, 240);
    // The centre is 80 px away: 108 / 80 = 1.35, so x becomes 401.35; speed 8 would give 402.7.
    EXPECT_FLOAT_EQ(assigned.predict_ballistic_point(&moving, kImgCenter, {16, 0})->x,
                    400 + 108.0f / 80);
}

}  // namespace
