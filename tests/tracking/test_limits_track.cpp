// The tracker's noise levels and the aim point's distance limits, pinned by
// what a default-built component answers, not by reading its constants.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BallisticPredictor.h"
#include "KalmanFilter.h"

namespace {

// ---------------------------------------------------------------- tracker

// One image axis of a constant-velocity Kalman filter in double precision,
// with process noise 0.02 and measurement noise 0.5 on the diagonals: the
// axes of the tracker do not mix, so each follows this on its own.
class AxisFilter {
public:
    void update(double measurement) {
        if (!started_) {
            x_ = measurement;
            started_ = true;
            return;
        }
        const double s = p_[0][0] + kMeasurementNoise;
        const double k0 = p_[0][0] / s;
        const double k1 = p_[1][0] / s;
        const double innovation = measurement - x_;
        x_ += k0 * innovation;
        v_ += k1 * innovation;
        const double p00 = p_[0][0], p01 = p_[0][1];
        p_[0][0] -= k0 * p00;
        p_[0][1] -= k0 * p01;
        p_[1][0] -= k1 * p00;
        p_[1][1] -= k1 * p01;
    }
    double predict() {
        x_ += v_;
        const double p00 = p_[0][0] + p_[0][1] + p_[1][0] + p_[1][1];
        const double p01 = p_[0][1] + p_[1][1];
        const double p10 = p_[1][0] + p_[1][1];
        p_[0][0] = p00 + kProcessNoise;
        p_[0][1] = p01;
        p_[1][0] = p10;
        p_[1][1] += kProcessNoise;
        return x_;
    }

private:
    static constexpr double kProcessNoise = 0.02;
    static constexpr double kMeasurementNoise = 0.5;
    bool started_ = false;
    double x_ = 0.0;
    double v_ = 0.0;
    double p_[2][2] = {{1.0, 0.0}, {0.0, 1.0}};
};

// One frame of the sequence: a measurement (or none: coasting), then a prediction.
struct Step {
    bool measured;
    cv::Point2f measurement;
};

struct TrackCase {
    const char* name;
    std::vector<Step> steps;
};

const TrackCase kTrackCases[] = {
    {"steady_motion", {{true, {100, 50}}, {true, {110, 47}}, {true, {120, 44}}, {true, {130, 41}}}},
    {"short_gap_then_back",
     {{true, {100, 50}},
      {true, {110, 50}},
      {false, {}},
      {false, {}},
      {true, {140, 62}},
      {true, {150, 60}}}},
    {"long_gap_grows_the_uncertainty",
     {{true, {300, 200}},
      {true, {296, 205}},
      {false, {}},
      {false, {}},
      {false, {}},
      {false, {}},
      {false, {}},
      {false, {}},
      {false, {}},
      {false, {}},
      {true, {250, 260}},
      {true, {246, 262}}}},
    {"reversal", {{true, {200, 100}}, {true, {220, 100}}, {true, {210, 100}}, {true, {190, 100}}}},
};

class TrackerNoise : public ::testing::TestWithParam<TrackCase> {};

// The second and later corrections weigh prediction and measurement by the
// two noise levels; a level one step off moves these predictions by more
// than the tolerance (0.02 to 0.01 or 0.03 shifts the first by ~0.008 px).
TEST_P(TrackerNoise, PredictionsFollowTheNoiseLevels) {
    KalmanFilter tracker;
    AxisFilter x_axis;
    AxisFilter y_axis;
    int frame = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(frame++);
        if (step.measured) {
            tracker.update(step.measurement);
            x_axis.update(step.measurement.x);
            y_axis.update(step.measurement.y);
        }
        const cv::Point2f predicted = tracker.predict();
        EXPECT_NEAR(predicted.x, x_axis.predict(), 1e-3);
        EXPECT_NEAR(predicted.y, y_axis.predict(), 1e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, TrackerNoise, ::testing::ValuesIn(kTrackCases),
                         [](const ::testing::TestParamInfo<TrackCase>& info) {
                             return std::string(info.param.name);
                         });

// The worked numbers: gains 2.02 / 2.52 on position and 1 / 2.52 on velocity.
TEST(TrackerNoise, SecondMeasurementUsesTheKnownGains) {
    KalmanFilter tracker;
    tracker.update({100, 50});
    EXPECT_EQ(tracker.predict(), cv::Point2f(100, 50));
    tracker.update({110, 50});
    const double position = 100 + 10 * 2.02 / 2.52;
    const double velocity = 10 / 2.52;
    EXPECT_NEAR(tracker.predict().x, position + velocity, 1e-4);
    EXPECT_NEAR(tracker.predict().x, position + 2 * velocity, 1e-4);
}

// ---------------------------------------------------------------- aim point

// With target speed (16, 0) and bullet speed 16 the aim point lies the
// distance estimate to the right of the centre, so each case reads the
// estimate directly: 5 within 10 px of the image centre, else 108 / p
// (focal length 800 times half the plate width, 0.0675, over half of p),
// never below 0.5.
struct DistanceLimit {
    const char* name;
    float pixel_distance;
    float estimate;
};

const DistanceLimit kDistanceLimits[] = {
    {"centre", 0.0f, 5.0f},
    {"just_inside_10_px", 9.99f, 5.0f},
    {"exactly_10_px", 10.0f, 108.0f / 10.0f},
    {"just_past_10_px", 10.01f, 108.0f / 10.01f},
    {"twenty_px", 20.0f, 108.0f / 20.0f},
    {"just_before_the_floor", 215.0f, 108.0f / 215.0f},
    {"exactly_at_the_floor", 216.0f, 0.5f},
    {"past_the_floor", 217.0f, 0.5f},
};

class AimDistance : public ::testing::TestWithParam<DistanceLimit> {};

TEST_P(AimDistance, LeadIsTheDistanceEstimate) {
    const DistanceLimit& c = GetParam();
    const cv::Point2f img_center(320, 240);
    const cv::Point2f center(img_center.x, img_center.y + c.pixel_distance);
    BallisticPredictor predictor(16.0f);
    const cv::Point2f* aim = predictor.predict_ballistic_point(&center, img_center, {16, 0});
    ASSERT_NE(aim, nullptr);
    EXPECT_NEAR(aim->x - center.x, c.estimate, 1e-4);
    EXPECT_EQ(aim->y, center.y);
}

INSTANTIATE_TEST_SUITE_P(Limits, AimDistance, ::testing::ValuesIn(kDistanceLimits),
                         [](const ::testing::TestParamInfo<DistanceLimit>& info) {
                             return std::string(info.param.name);
                         });

// Any positive bullet speed divides: only zero and below give no lead.
TEST(AimDistance, SmallPositiveBulletSpeedStillLeads) {
    const cv::Point2f img_center(320, 240);
    const cv::Point2f center(320, 260);
    BallisticPredictor predictor(0.5f);
    const cv::Point2f* aim = predictor.predict_ballistic_point(&center, img_center, {1, 0});
    ASSERT_NE(aim, nullptr);
    EXPECT_NEAR(aim->x - center.x, 5.4f / 0.5f, 1e-4);
}

}  // namespace
