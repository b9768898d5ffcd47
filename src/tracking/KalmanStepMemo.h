#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

// cv::KalmanFilter's predict and correct, with the covariance half replayed.
//
// In a linear Kalman filter the covariances and the gain never depend on the
// measurements: each step's covariance results are a function of the
// covariance it starts from and of the model matrices alone. So what OpenCV
// computed from one covariance is kept, keyed by that covariance's exact bits,
// and replayed when the same covariance comes back under the same model (a
// tracker settles on one within a few dozen steps). Only the state is computed
// here, in the order of operations OpenCV uses for these sizes. Afterwards
// every member of the filter, its scratch matrices included, holds what
// OpenCV's own step would have left in it.
//
// Anything the replay is not made for runs OpenCV's own step: shapes other
// than 4 states and 2 measurements, another element type, a control matrix,
// matrices that share their data, and a transition matrix with entries other
// than 0 and ±1 (with those, every product of the predicted state is exact,
// so no compiler's contraction of OpenCV's sums can change its bits).
class KalmanStepMemo {
public:
    // Drop-in for kf.predict() without a control input.
    const cv::Mat& predict(cv::KalmanFilter& kf);
    // Drop-in for kf.correct(measurement).
    const cv::Mat& correct(cv::KalmanFilter& kf, const cv::Mat& measurement);

    // Replays and OpenCV steps so far, for tests and profiling.
    std::size_t replayed_steps() const { return replayed_steps_; }
    std::size_t computed_steps() const { return computed_steps_; }

    // The filter's shape the replay is made for.
    static constexpr int kStates = 4;
    static constexpr int kMeasured = 2;
    // Every matrix of the filter that a step reads or writes.
    static constexpr std::size_t kMembers = 14;
    // Covariances remembered per kind of step; the memo starts over when full.
    static constexpr std::size_t kCapacity = 256;

private:
    static constexpr int kCovarianceSize = kStates * kStates;
    static constexpr int kGainSize = kStates * kMeasured;
    // Transition, measurement, process noise and measurement noise matrices.
    static constexpr int kModelSize =
        kCovarianceSize + kGainSize + kCovarianceSize + kMeasured * kMeasured;

    using CovarianceBits = std::array<std::uint32_t, kCovarianceSize>;
    using ModelBits = std::array<std::uint32_t, kModelSize>;

    struct BitsHash {
        std::size_t operator()(const CovarianceBits& bits) const;
    };
    // What predict leaves besides the state: temp1 = F P and the prior P'.
    struct Predicted {
        float transition_times_covariance[kCovarianceSize];
        float covariance[kCovarianceSize];
    };
    // What correct leaves besides the state: temp2 = H P', temp3 = H P' Ht + R,
    // temp4 = its solution, the gain and the posterior covariance.
    struct Corrected {
        float measured_covariance[kGainSize];
        float innovation_covariance[kMeasured * kMeasured];
        float gain_transposed[kGainSize];
        float gain[kGainSize];
        float covariance[kCovarianceSize];
    };

    // True when the filter's shapes and buffers are the ones replayed, and its
    // model is the one the memo holds (a new model empties the memo).
    bool can_replay(const cv::KalmanFilter& kf);
    // A 2x1 float vector that shares no byte with the filter's members.
    static bool is_replayable_measurement(const cv::Mat& measurement,
                                          const cv::KalmanFilter& kf);
    void adopt_model(const ModelBits& model);

    // The members' buffers last found apart, so that a filter whose buffers
    // stay where they are is not checked again.
    std::array<const uchar*, kMembers> apart_buffers_{};
    ModelBits model_{};
    bool has_model_ = false;
    bool transition_is_exact_ = false;
    std::unordered_map<CovarianceBits, Predicted, BitsHash> predicted_;
    std::unordered_map<CovarianceBits, Corrected, BitsHash> corrected_;
    std::size_t replayed_steps_ = 0;
    std::size_t computed_steps_ = 0;
};
