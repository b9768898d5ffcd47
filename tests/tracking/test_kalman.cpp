#include <gtest/gtest.h>

#include "KalmanFilter.h"

namespace {

// The gain the first correction applies: prior position variance 2 + 0.02
// against measurement noise 0.5; velocity gain 1 / 2.52.
constexpr float kPositionGain = 2.02f / 2.52f;
constexpr float kVelocityGain = 1.0f / 2.52f;
constexpr float kTolerance = 1e-4f;

TEST(KalmanFilter, AnswersOriginAndStaysUntouchedUntilFirstUpdate) {
    KalmanFilter tracker;
    EXPECT_FALSE(tracker.is_initialized());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tracker.predict(), cv::Point2f(0, 0));
    }
    EXPECT_EQ(tracker.get_last_prediction(), cv::Point2f(0, 0));
    EXPECT_EQ(tracker.get_last_measurement(), cv::Point2f(0, 0));
    EXPECT_FALSE(tracker.is_initialized());
}

TEST(KalmanFilter, FirstUpdateIsTakenAsStateAtRest) {
    KalmanFilter tracker;
    tracker.update(cv::Point2f(100, 50));
    EXPECT_TRUE(tracker.is_initialized());
    EXPECT_EQ(tracker.get_last_measurement(), cv::Point2f(100, 50));
    // Zero velocity: the prediction is exactly the measurement, frame after frame.
    EXPECT_EQ(tracker.predict(), cv::Point2f(100, 50));
    EXPECT_EQ(tracker.predict(), cv::Point2f(100, 50));
    EXPECT_EQ(tracker.get_last_prediction(), cv::Point2f(100, 50));
}

TEST(KalmanFilter, SecondMeasurementCorrectsWithConstantVelocityGain) {
    KalmanFilter tracker;
    tracker.update(cv::Point2f(100, 50));
    tracker.predict();
    tracker.update(cv::Point2f(110, 50));
    EXPECT_EQ(tracker.get_last_measurement(), cv::Point2f(110, 50));

    const float corrected_x = 100.0f + 10.0f * kPositionGain;  // about 108
    const float velocity_x = 10.0f * kVelocityGain;            // about 3.97 px per frame
    cv::Point2f p = tracker.predict();
    EXPECT_NEAR(p.x, corrected_x + velocity_x, kTolerance);
    EXPECT_NEAR(p.y, 50.0f, kTolerance);
    EXPECT_EQ(tracker.get_last_prediction(), p);

    // Coasting: each prediction without an update adds the same velocity step.
    for (int step = 2; step <= 3; ++step) {
        p = tracker.predict();
        EXPECT_NEAR(p.x, corrected_x + step * velocity_x, kTolerance);
        EXPECT_NEAR(p.y, 50.0f, kTolerance);
    }
}

TEST(KalmanFilter, MeasurementAfterLongGapPullsStateCloseWithoutReset) {
    KalmanFilter tracker;
    tracker.update(cv::Point2f(100, 50));
    tracker.predict();
    for (int i = 0; i < 30; ++i) tracker.predict();
    tracker.update(cv::Point2f(300, 200));
    const cv::Point2f p = tracker.predict();
    // Not re-initialised (that would predict exactly the measurement), yet
    // the grown uncertainty makes the measurement dominate.
    EXPECT_NE(p, cv::Point2f(300, 200));
    EXPECT_NEAR(p.x, 300.0f, 20.0f);
    EXPECT_NEAR(p.y, 200.0f, 20.0f);
}

TEST(KalmanFilter, InitialisedTrackerAtOriginPredictsOrigin) {
    KalmanFilter tracker;
    tracker.update(cv::Point2f(0, 0));
    EXPECT_TRUE(tracker.is_initialized());
    EXPECT_EQ(tracker.predict(), cv::Point2f(0, 0));
}

}  // namespace
