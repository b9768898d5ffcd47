#include "KalmanFilter.h"

KalmanFilter::KalmanFilter(const TrackerParams& params)
    : initialized(false), last_measurement(0.0f, 0.0f), last_prediction(0.0f, 0.0f) {
    // State (x, y, vx, vy), measurement (x, y), no control input.
    kf.init(4, 2, 0, CV_32F);
    init_params(params);
}

void KalmanFilter::init_params(const TrackerParams& params) {
    // Constant velocity, one frame per step: position += velocity.
    // clang-format off
    kf.transitionMatrix = (cv::Mat_<float>(4, 4) << 1, 0, 1, 0,
                                                    0, 1, 0, 1,
                                                    0, 0, 1, 0,
                                                    0, 0, 0, 1);
    kf.measurementMatrix = (cv::Mat_<float>(2, 4) << 1, 0, 0, 0,
                                                     0, 1, 0, 0);
    // clang-format on
    kf.processNoiseCov = cv::Mat::eye(4, 4, CV_32F) * static_cast<double>(params.process_noise);
    kf.measurementNoiseCov =
        cv::Mat::eye(2, 2, CV_32F) * static_cast<double>(params.measurement_noise);
    kf.errorCovPost = cv::Mat::eye(4, 4, CV_32F);
}

void KalmanFilter::update(const cv::Point2f& measurement) {
    if (!initialized) {
        // The first centre is taken as the state outright, at rest; no correction.
        kf.statePost = (cv::Mat_<float>(4, 1) << measurement.x, measurement.y, 0.0f, 0.0f);
        initialized = true;
    } else {
        // Over a local buffer: no allocation per frame.
        float z_data[2] = {measurement.x, measurement.y};
        const cv::Mat z(2, 1, CV_32F, z_data);
        steps.correct(kf, z);
    }
    last_measurement = measurement;
}

cv::Point2f KalmanFilter::predict() {
    if (!initialized) {
        return cv::Point2f(0.0f, 0.0f);
    }
    // cv::KalmanFilter::predict also copies the prior into the posterior, so a
    // run of predictions without updates keeps advancing frame by frame.
    const cv::Mat& state = steps.predict(kf);
    last_prediction = cv::Point2f(state.at<float>(0), state.at<float>(1));
    return last_prediction;
}
