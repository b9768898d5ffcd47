#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

// cv::KalmanFilter's predict and correct for 4 states and 2 measurements,
// without OpenCV's per-call overhead, leaving every member of the filter, its
// scratch matrices included, as OpenCV's own step leaves it.
//
// predict is computed here, in the order of operations OpenCV uses for these
// sizes. Its transition matrix must have entries 0 and ±1 only, at most two
// of them non-zero per row: then every product is exact and each sum has one
// rounding, so neither the width OpenCV sums in nor a compiler's contraction
// of its sums into fused multiply-adds can change a bit.
//
// correct is computed here as well, the SVD solve being OpenCV's own
// cv::solve on the same matrices, with the same rule for the measurement
// matrix. Besides, in a linear Kalman filter the covariances and the gain
// never depend on the measurements: what correct computes besides the state
// is a function of the prior covariance and the model alone. So that part is
// kept, keyed by the prior covariance's exact bits under the same model, and
// replayed when the same covariance comes back (a tracked plate settles on
// one within a few dozen frames).
//
// Anything else runs OpenCV's own step: other shapes or element types,
// matrices that share bytes, a transition or measurement matrix unlike the
// above (for correct, only while its prior covariance is new) and a
// non-finite result (NaN bits are the instructions' that made them).
class KalmanSteps {
public:
    // Drop-in for kf.predict() without a control input.
    const cv::Mat& predict(cv::KalmanFilter& kf);
    // Drop-in for kf.correct(measurement).
    const cv::Mat& correct(cv::KalmanFilter& kf, const cv::Mat& measurement);

    // Steps computed here and steps left to OpenCV so far, for tests and profiling.
    std::size_t fast_steps() const { return fast_steps_; }
    std::size_t opencv_steps() const { return opencv_steps_; }

    // The filter's shape handled here.
    static constexpr int kStates = 4;
    static constexpr int kMeasured = 2;
    // Every matrix of the filter that a step reads or writes.
    static constexpr std::size_t kMembers = 14;
    // Prior covariances whose correction is kept; the memo starts over when full.
    static constexpr std::size_t kCapacity = 1024;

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
    // What correct leaves besides the state: temp2 = H P', temp3 = H P' Ht + R,
    // temp4 = its solution, the gain and the posterior covariance.
    struct Corrected {
        float measured_covariance[kGainSize];
        float innovation_covariance[kMeasured * kMeasured];
        float gain_transposed[kGainSize];
        float gain[kGainSize];
        float covariance[kCovarianceSize];
    };

    // True when the filter's shapes and buffers are the ones handled here; also
    // takes on the filter's model (a new one empties the memo).
    bool fits(const cv::KalmanFilter& kf);
    // A 2x1 float vector that shares no byte with the filter's members.
    static bool fits_measurement(const cv::Mat& measurement, const cv::KalmanFilter& kf);
    void adopt_model(const ModelBits& model);
    // The correction's covariance half of a prior covariance not seen yet.
    // False when it is OpenCV's to compute.
    bool compute_correction(cv::KalmanFilter& kf, Corrected& out) const;

    // The members' buffers last found apart, so that a filter whose buffers
    // stay where they are is not checked again.
    std::array<const uchar*, kMembers> apart_buffers_{};
    ModelBits model_{};
    bool has_model_ = false;
    bool transition_is_exact_ = false;
    bool measurement_is_exact_ = false;
    std::unordered_map<CovarianceBits, Corrected, BitsHash> corrected_;
    std::size_t fast_steps_ = 0;
    std::size_t opencv_steps_ = 0;
};
