/*
 * Runs the two Kalman steps, taking the covariance results from a memo where it can. Both steps go
 * the same way: can_replay checks the filter and brings the memo in line with its model, the
 * starting covariance is looked up by its bits, and the new state is computed into local arrays.
 * On a hit the stored matrices and the state are written into the filter; on a miss OpenCV's step
 * runs and its covariance results are copied out for next time. Until a replay is certain nothing
 * in the filter is written, so falling back to OpenCV is possible up to that point.
 */
#include "KalmanStepMemo.h"

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

constexpr int kStates = KalmanStepMemo::kStates;
constexpr int kMeasured = KalmanStepMemo::kMeasured;

// A matrix of the filter and the shape the replay needs it to have.
struct Member {
    // Held by reference, so a Member must not outlive the filter or measurement it was made from.
    const cv::Mat& matrix;
    int rows;
    int cols;

    bool has_shape() const {
        // Continuity matters because the copies and the byte range treat the matrix as one run of
        // rows * cols floats.
        return matrix.dims == 2 && matrix.type() == CV_32F && matrix.rows == rows &&
               matrix.cols == cols && matrix.isContinuous();
    }
    // Its bytes, once the shape is known to hold.
    const uchar* begin() const { return matrix.data; }
    const uchar* end() const { return matrix.data + sizeof(float) * rows * cols; }
    // The ranges are half open, so buffers that merely touch are apart: bytes 0 to 64 and 64 to
    // 128 do not overlap, since 64 < 64 is false.
    bool overlaps(const Member& other) const {
        return begin() < other.end() && other.begin() < end();
    }
};

using Members = std::array<Member, KalmanStepMemo::kMembers>;

// The order must stay the same from call to call, because can_replay compares the buffer addresses
// position by position.
Members members_of(const cv::KalmanFilter& kf) {
    return {{{kf.statePre, kStates, 1},
             {kf.statePost, kStates, 1},
             {kf.transitionMatrix, kStates, kStates},
             {kf.measurementMatrix, kMeasured, kStates},
             {kf.processNoiseCov, kStates, kStates},
             {kf.measurementNoiseCov, kMeasured, kMeasured},
             {kf.errorCovPre, kStates, kStates},
             {kf.errorCovPost, kStates, kStates},
             {kf.gain, kStates, kMeasured},
             {kf.temp1, kStates, kStates},
             {kf.temp2, kMeasured, kStates},
             {kf.temp3, kMeasured, kMeasured},
             {kf.temp4, kMeasured, kStates},
             {kf.temp5, kMeasured, 1}}};
}

bool overlaps_any(const Member& m, const Members& members, std::size_t from) {
    for (std::size_t i = from; i < members.size(); ++i) {
        if (m.overlaps(members[i])) return true;
    }
    return false;
}

bool are_apart(const Members& members) {
    // Starting at i + 1 tests each pair once, 91 pairs for the 14 matrices.
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (overlaps_any(members[i], members, i + 1)) return false;
    }
    return true;
}

// The array's size sets the number of bytes, so the matrix must already have passed has_shape with
// as many floats.
template <typename Array>
void copy_from(const cv::Mat& m, Array& out) {
    std::memcpy(std::data(out), m.data, sizeof out);
}

// Writes into the matrix's existing buffer and never reallocates it, so the addresses remembered
// in apart_buffers_ still hold after a replay.
template <typename Array>
void copy_to(const Array& in, cv::Mat& m) {
    std::memcpy(m.data, std::data(in), sizeof in);
}

template <std::size_t N>
bool all_finite(const float (&values)[N]) {
    for (const float v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// A -0 passes, as it compares equal to 0; NaN fails all three comparisons.
bool is_zero_or_unit(float v) { return v == 0.0f || v == 1.0f || v == -1.0f; }

}  // namespace

// Multiplying carries differences only towards the high bits, so the upper half is folded back
// into the lower one. Collisions cost time but not correctness, since the map compares whole keys.
std::size_t KalmanStepMemo::BitsHash::operator()(const CovarianceBits& bits) const {
    std::uint64_t hash = 0;
    for (const std::uint32_t word : bits) hash = (hash ^ word) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(hash ^ (hash >> 32));
}

// Has to run before any lookup: it may empty both maps, which would invalidate an iterator found
// earlier.
bool KalmanStepMemo::can_replay(const cv::KalmanFilter& kf) {
    const Members members = members_of(kf);
    std::array<const uchar*, kMembers> buffers;
    for (std::size_t i = 0; i < kMembers; ++i) {
        if (!members[i].has_shape()) return false;
        buffers[i] = members[i].begin();
    }
    // OpenCV's steps read members they have just written; the replay reads
    // everything first, which is the same only while no two buffers overlap.
    if (buffers != apart_buffers_) {
        if (!are_apart(members)) return false;
        apart_buffers_ = buffers;
    }

    ModelBits model;
    std::uint32_t* out = model.data();
    // Packs 16 + 8 + 16 + 4 = 44 words, the transition matrix first, as adopt_model relies on.
    for (const cv::Mat* part : {&kf.transitionMatrix, &kf.measurementMatrix, &kf.processNoiseCov,
                                &kf.measurementNoiseCov}) {
        const std::size_t words = static_cast<std::size_t>(part->rows * part->cols);
        std::memcpy(out, part->data, words * sizeof(std::uint32_t));
        out += words;
    }
    // The models are compared as bits, so a NaN entry equals itself and does not empty the memo on
    // every call.
    if (!has_model_ || model != model_) adopt_model(model);
    return true;
}

bool KalmanStepMemo::is_replayable_measurement(const cv::Mat& measurement,
                                               const cv::KalmanFilter& kf) {
    const Member m{measurement, kMeasured, 1};
    return m.has_shape() && !overlaps_any(m, members_of(kf), 0);
}

void KalmanStepMemo::adopt_model(const ModelBits& model) {
    model_ = model;
    has_model_ = true;
    predicted_.clear();
    corrected_.clear();
    transition_is_exact_ = true;
    // The first 16 words are the transition matrix; a single entry other than 0, 1 or -1 sends
    // every predict under this model to OpenCV.
    for (int i = 0; i < kCovarianceSize; ++i) {
        float entry;
        std::memcpy(&entry, &model[static_cast<std::size_t>(i)], sizeof entry);
        transition_is_exact_ = transition_is_exact_ && is_zero_or_unit(entry);
    }
}

const cv::Mat& KalmanStepMemo::predict(cv::KalmanFilter& kf) {
    // can_replay comes first because it may adopt a new model, and transition_is_exact_ describes
    // the filter's model only after that.
    if (!can_replay(kf) || !transition_is_exact_) {
        ++computed_steps_;
        return kf.predict();
    }
    // Copied before the step runs, since predict overwrites errorCovPost with the new prior
    // covariance.
    CovarianceBits key;
    copy_from(kf.errorCovPost, key);
    const auto found = predicted_.find(key);

    // x' = F x as OpenCV multiplies a 4x4 matrix by a 4-vector: each row's
    // products summed in float, left to right, then stored as sum * 1 + 0 * 0
    // in double (which turns a -0 into +0).
    static_assert(kStates == 4, "the sums below are written out for four states");
    const float* f = kf.transitionMatrix.ptr<float>();
    const float* x = kf.statePost.ptr<float>();
    float prior[kStates];
    // A row 1, 0, 1, 0 with the state 10, 5, 2, 1 gives 10 + 0 + 2 + 0 = 12.
    for (int i = 0; i < kStates; ++i) {
        const float* row = f + i * kStates;
        const float sum = row[0] * x[0] + row[1] * x[1] + row[2] * x[2] + row[3] * x[3];
        prior[i] = static_cast<float>(static_cast<double>(sum) * 1.0 + 0.0 * 0.0);
    }
    // NaN bits depend on the instructions that made them: those are OpenCV's.
    if (found == predicted_.end() || !all_finite(prior)) {
        ++computed_steps_;
        const cv::Mat& state = kf.predict();
        // A known covariance with a non-finite state also gets here and keeps its entry. A new one
        // is stored whatever the state is, because the covariances do not depend on it.
        if (found == predicted_.end()) {
            if (predicted_.size() >= kCapacity) predicted_.clear();
            Predicted& kept = predicted_[key];
            copy_from(kf.temp1, kept.transition_times_covariance);
            copy_from(kf.errorCovPre, kept.covariance);
        }
        return state;
    }
    ++replayed_steps_;
    // As OpenCV's predict: the prior is also taken as the posterior.
    copy_to(prior, kf.statePre);
    // statePost is also the input x, so it can be overwritten only now that the whole prior has
    // been computed.
    copy_to(prior, kf.statePost);
    copy_to(found->second.transition_times_covariance, kf.temp1);
    copy_to(found->second.covariance, kf.errorCovPre);
    copy_to(found->second.covariance, kf.errorCovPost);
    return kf.statePre;
}

const cv::Mat& KalmanStepMemo::correct(cv::KalmanFilter& kf, const cv::Mat& measurement) {
    // The measurement is checked as well because the replay reads z straight from its buffer.
    if (!can_replay(kf) || !is_replayable_measurement(measurement, kf)) {
        ++computed_steps_;
        return kf.correct(measurement);
    }
    CovarianceBits key;
    copy_from(kf.errorCovPre, key);
    const auto found = corrected_.find(key);
    if (found == corrected_.end()) {
        ++computed_steps_;
        const cv::Mat& state = kf.correct(measurement);
        if (corrected_.size() >= kCapacity) corrected_.clear();
        // temp5 and statePost are not kept: they depend on the measurement and are computed anew
        // on each replay.
        Corrected& kept = corrected_[key];
        copy_from(kf.temp2, kept.measured_covariance);
        copy_from(kf.temp3, kept.innovation_covariance);
        copy_from(kf.temp4, kept.gain_transposed);
        copy_from(kf.gain, kept.gain);
        copy_from(kf.errorCovPost, kept.covariance);
        return state;
    }

    // OpenCV's products of these shapes accumulate in double, four partial
    // sums started at 0 and added up, times alpha, plus beta times the added
    // matrix. Products of two floats are exact in double, so a contraction
    // into fused multiply-adds cannot change them.
    static_assert(kStates == 4 && kMeasured == 2, "the sums below are written out for 4 and 2");
    const float* h = kf.measurementMatrix.ptr<float>();
    const float* prior = kf.statePre.ptr<float>();
    const float* z = measurement.ptr<float>();
    // temp5 = z - H x': alpha -1, beta 1.
    float residual[kMeasured];
    // With a row 1, 0, 0, 0, a prior of 12 and a measurement of 12.5, product is -12 and the
    // residual 0.5.
    for (int i = 0; i < kMeasured; ++i) {
        const float* row = h + i * kStates;
        const double s0 = 0.0 + static_cast<double>(row[0]) * static_cast<double>(prior[0]);
        const double s1 = 0.0 + static_cast<double>(row[1]) * static_cast<double>(prior[1]);
        const double s2 = 0.0 + static_cast<double>(row[2]) * static_cast<double>(prior[2]);
        const double s3 = 0.0 + static_cast<double>(row[3]) * static_cast<double>(prior[3]);
        const double product = (s0 + s1 + s2 + s3) * -1.0;
        residual[i] = static_cast<float>(product + static_cast<double>(z[i]) * 1.0);
    }
    // x = x' + K temp5: alpha 1, beta 1; two terms go to the first partial sum.
    const float* gain = found->second.gain;
    float posterior[kStates];
    // Continuing with a gain row 0.5, 0: 0.5 * 0.5 = 0.25 is added to the prior 12, giving 12.25.
    for (int i = 0; i < kStates; ++i) {
        const float* row = gain + i * kMeasured;
        double s0 = 0.0;
        s0 += static_cast<double>(row[0]) * static_cast<double>(residual[0]);
        s0 += static_cast<double>(row[1]) * static_cast<double>(residual[1]);
        const double product = (s0 + 0.0 + 0.0 + 0.0) * 1.0;
        posterior[i] = static_cast<float>(product + static_cast<double>(prior[i]) * 1.0);
    }
    // As in predict, non-finite results are left to OpenCV, which still finds its inputs untouched
    // because only local arrays have been written.
    if (!all_finite(residual) || !all_finite(posterior)) {
        ++computed_steps_;
        return kf.correct(measurement);
    }
    ++replayed_steps_;
    copy_to(found->second.measured_covariance, kf.temp2);
    copy_to(found->second.innovation_covariance, kf.temp3);
    copy_to(found->second.gain_transposed, kf.temp4);
    copy_to(found->second.gain, kf.gain);
    copy_to(residual, kf.temp5);
    copy_to(posterior, kf.statePost);
    copy_to(found->second.covariance, kf.errorCovPost);
    return kf.statePost;
}
