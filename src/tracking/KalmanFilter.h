#pragma once
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "KalmanSteps.h"
#include "TrackingParams.h"

// Constant-velocity tracker of the plate centre, one frame per step.
// Not to be confused with cv::KalmanFilter, which it holds.
class KalmanFilter {
public:
    explicit KalmanFilter(const TrackerParams& params = TrackerParams());
    void update(const cv::Point2f& measurement);
    // (0, 0) until the first update.
    cv::Point2f predict();
    cv::Point2f get_last_measurement() const { return last_measurement; }
    cv::Point2f get_last_prediction() const { return last_prediction; }
    bool is_initialized() const { return initialized; }

private:
    void init_params(const TrackerParams& params);

    cv::KalmanFilter kf;
    bool initialized;
    cv::Point2f last_measurement;
    cv::Point2f last_prediction;
    // Runs kf's steps as OpenCV would, without its per-call overhead.
    KalmanSteps steps;
};
