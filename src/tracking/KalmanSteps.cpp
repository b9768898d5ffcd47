#include "KalmanSteps.h"

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

constexpr int kStates = KalmanSteps::kStates;
constexpr int kMeasured = KalmanSteps::kMeasured;

// A matrix of the filter and the shape the fast steps need it to have.
struct Member {
    const cv::Mat& matrix;
    int rows;
    int cols;

    bool has_shape() const {
        return matrix.dims == 2 && matrix.type() == CV_32F && matrix.rows == rows &&
               matrix.cols == cols && matrix.isContinuous();
    }
    // Its bytes, once the shape is known to hold.
    const uchar* begin() const { return matrix.data; }
    const uchar* end() const { return matrix.data + sizeof(float) * rows * cols; }
    bool overlaps(const Member& other) const {
        return begin() < other.end() && other.begin() < end();
    }
};

using Members = std::array<Member, KalmanSteps::kMembers>;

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
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (overlaps_any(members[i], members, i + 1)) return false;
    }
    return true;
}

template <typename Array>
void copy_from(const cv::Mat& m, Array& out) {
    std::memcpy(std::data(out), m.data, sizeof out);
}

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

static_assert(kStates == 4, "the products below are written out for four states");

// OpenCV's product of a 4x4 matrix and a 4-row one, one element: the row's
// products summed in float, left to right, stored as sum * 1 + 0 * 0 in
// double (which turns a -0 into +0). `column` steps by `stride` floats.
float small_product(const float* row, const float* column, int stride) {
    const float sum = row[0] * column[0] + row[1] * column[stride] + row[2] * column[2 * stride] +
                      row[3] * column[3 * stride];
    return static_cast<float>(static_cast<double>(sum) * 1.0 + 0.0 * 0.0);
}

// OpenCV's general product, one element, when the column is contiguous (the
// second factor transposed, or a vector): in double, four partial sums
// started at 0 and added up, times alpha, plus beta times the element added.
// Products of two floats are exact in double, so no contraction into fused
// multiply-adds can change them.
float general_product(const float* row, const float* column, double alpha, float added,
                      double beta) {
    const double s0 = 0.0 + static_cast<double>(row[0]) * static_cast<double>(column[0]);
    const double s1 = 0.0 + static_cast<double>(row[1]) * static_cast<double>(column[1]);
    const double s2 = 0.0 + static_cast<double>(row[2]) * static_cast<double>(column[2]);
    const double s3 = 0.0 + static_cast<double>(row[3]) * static_cast<double>(column[3]);
    return static_cast<float>((s0 + s1 + s2 + s3) * alpha + static_cast<double>(added) * beta);
}

bool is_zero_or_unit(float v) { return v == 0.0f || v == 1.0f || v == -1.0f; }

// True when each of the rows of four entries (as bits) holds only 0 and ±1,
// at most two of them non-zero: then every product with the matrix is exact
// and every sum of those products has a single rounding.
bool has_exact_products(const std::uint32_t* bits, int rows) {
    for (int i = 0; i < rows; ++i) {
        int non_zero = 0;
        for (int j = 0; j < kStates; ++j) {
            float entry;
            std::memcpy(&entry, bits + i * kStates + j, sizeof entry);
            if (!is_zero_or_unit(entry)) return false;
            non_zero += entry != 0.0f;
        }
        if (non_zero > 2) return false;
    }
    return true;
}

}  // namespace

std::size_t KalmanSteps::BitsHash::operator()(const CovarianceBits& bits) const {
    // Multiplying by an odd constant (2^64 over the golden ratio) spreads
    // every bit of the key; the hash only places keys, it decides nothing.
    std::uint64_t hash = 0;
    for (const std::uint32_t word : bits) hash = (hash ^ word) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(hash ^ (hash >> 32));
}

bool KalmanSteps::fits(const cv::KalmanFilter& kf) {
    const Members members = members_of(kf);
    std::array<const uchar*, kMembers> buffers;
    for (std::size_t i = 0; i < kMembers; ++i) {
        if (!members[i].has_shape()) return false;
        buffers[i] = members[i].begin();
    }
    // OpenCV's steps read members they have just written; the fast steps read
    // everything first, which is the same only while no two buffers overlap.
    if (buffers != apart_buffers_) {
        if (!are_apart(members)) return false;
        apart_buffers_ = buffers;
    }

    ModelBits model;
    std::uint32_t* out = model.data();
    for (const cv::Mat* part : {&kf.transitionMatrix, &kf.measurementMatrix, &kf.processNoiseCov,
                                &kf.measurementNoiseCov}) {
        const std::size_t words = static_cast<std::size_t>(part->rows * part->cols);
        std::memcpy(out, part->data, words * sizeof(std::uint32_t));
        out += words;
    }
    if (!has_model_ || model != model_) adopt_model(model);
    return true;
}

bool KalmanSteps::fits_measurement(const cv::Mat& measurement, const cv::KalmanFilter& kf) {
    const Member m{measurement, kMeasured, 1};
    return m.has_shape() && !overlaps_any(m, members_of(kf), 0);
}

void KalmanSteps::adopt_model(const ModelBits& model) {
    model_ = model;
    has_model_ = true;
    corrected_.clear();
    transition_is_exact_ = has_exact_products(model.data(), kStates);
    measurement_is_exact_ = has_exact_products(model.data() + kCovarianceSize, kMeasured);
}

const cv::Mat& KalmanSteps::predict(cv::KalmanFilter& kf) {
    if (!fits(kf) || !transition_is_exact_) {
        ++opencv_steps_;
        return kf.predict();
    }
    const float* f = kf.transitionMatrix.ptr<float>();
    const float* x = kf.statePost.ptr<float>();
    const float* p = kf.errorCovPost.ptr<float>();
    const float* q = kf.processNoiseCov.ptr<float>();

    // x' = F x and temp1 = F P.
    float prior[kStates];
    float fp[kCovarianceSize];
    for (int i = 0; i < kStates; ++i) {
        const float* row = f + i * kStates;
        prior[i] = small_product(row, x, 1);
        for (int j = 0; j < kStates; ++j) fp[i * kStates + j] = small_product(row, p + j, kStates);
    }
    // P' = temp1 Ft + Q.
    float covariance[kCovarianceSize];
    for (int i = 0; i < kStates; ++i) {
        for (int j = 0; j < kStates; ++j) {
            covariance[i * kStates + j] =
                general_product(fp + i * kStates, f + j * kStates, 1.0, q[i * kStates + j], 1.0);
        }
    }
    if (!all_finite(prior) || !all_finite(fp) || !all_finite(covariance)) {
        ++opencv_steps_;
        return kf.predict();
    }
    ++fast_steps_;
    // As OpenCV's predict: the prior is also taken as the posterior.
    copy_to(prior, kf.statePre);
    copy_to(prior, kf.statePost);
    copy_to(fp, kf.temp1);
    copy_to(covariance, kf.errorCovPre);
    copy_to(covariance, kf.errorCovPost);
    return kf.statePre;
}

bool KalmanSteps::compute_correction(cv::KalmanFilter& kf, Corrected& out) const {
    if (!measurement_is_exact_) return false;
    const float* h = kf.measurementMatrix.ptr<float>();
    const float* p = kf.errorCovPre.ptr<float>();
    const float* r = kf.measurementNoiseCov.ptr<float>();
    // temp2 = H P' and temp3 = temp2 Ht + R.
    for (int i = 0; i < kMeasured; ++i) {
        for (int j = 0; j < kStates; ++j) {
            out.measured_covariance[i * kStates + j] =
                small_product(h + i * kStates, p + j, kStates);
        }
    }
    for (int i = 0; i < kMeasured; ++i) {
        for (int j = 0; j < kMeasured; ++j) {
            out.innovation_covariance[i * kMeasured + j] =
                general_product(out.measured_covariance + i * kStates, h + j * kStates, 1.0,
                                r[i * kMeasured + j], 1.0);
        }
    }
    if (!all_finite(out.measured_covariance) || !all_finite(out.innovation_covariance)) {
        return false;
    }
    // temp4 = temp3^-1 temp2, solved by OpenCV as its correct does.
    copy_to(out.measured_covariance, kf.temp2);
    copy_to(out.innovation_covariance, kf.temp3);
    cv::solve(kf.temp3, kf.temp2, kf.temp4, cv::DECOMP_SVD);
    if (!Member{kf.temp4, kMeasured, kStates}.has_shape()) return false;
    copy_from(kf.temp4, out.gain_transposed);
    // The gain is temp4 transposed.
    for (int i = 0; i < kStates; ++i) {
        for (int j = 0; j < kMeasured; ++j) {
            out.gain[i * kMeasured + j] = out.gain_transposed[j * kStates + i];
        }
    }
    // P = P' - K temp2: OpenCV's general product without a transposed
    // factor, each element summed in double from 0, times -1, plus P'.
    static_assert(kMeasured == 2, "the sums below are written out for two measurements");
    for (int i = 0; i < kStates; ++i) {
        const float* k = out.gain + i * kMeasured;
        for (int j = 0; j < kStates; ++j) {
            double sum = 0.0;
            sum += static_cast<double>(k[0]) * static_cast<double>(out.measured_covariance[j]);
            sum += static_cast<double>(k[1]) *
                   static_cast<double>(out.measured_covariance[kStates + j]);
            out.covariance[i * kStates + j] =
                static_cast<float>(sum * -1.0 + static_cast<double>(p[i * kStates + j]) * 1.0);
        }
    }
    return all_finite(out.gain) && all_finite(out.covariance);
}

const cv::Mat& KalmanSteps::correct(cv::KalmanFilter& kf, const cv::Mat& measurement) {
    if (!fits(kf) || !fits_measurement(measurement, kf)) {
        ++opencv_steps_;
        return kf.correct(measurement);
    }
    CovarianceBits key;
    copy_from(kf.errorCovPre, key);
    auto found = corrected_.find(key);
    if (found == corrected_.end()) {
        Corrected computed;
        if (!compute_correction(kf, computed)) {
            ++opencv_steps_;
            return kf.correct(measurement);
        }
        if (corrected_.size() >= kCapacity) corrected_.clear();
        found = corrected_.emplace(key, computed).first;
    }
    const Corrected& kept = found->second;

    const float* h = kf.measurementMatrix.ptr<float>();
    const float* prior = kf.statePre.ptr<float>();
    const float* z = measurement.ptr<float>();
    // temp5 = z - H x'.
    float residual[kMeasured];
    for (int i = 0; i < kMeasured; ++i) {
        residual[i] = general_product(h + i * kStates, prior, -1.0, z[i], 1.0);
    }
    // x = x' + K temp5, as general_product does it with two terms, which
    // both go to the first partial sum.
    float posterior[kStates];
    for (int i = 0; i < kStates; ++i) {
        const float* row = kept.gain + i * kMeasured;
        double s0 = 0.0;
        s0 += static_cast<double>(row[0]) * static_cast<double>(residual[0]);
        s0 += static_cast<double>(row[1]) * static_cast<double>(residual[1]);
        const double product = (s0 + 0.0 + 0.0 + 0.0) * 1.0;
        posterior[i] = static_cast<float>(product + static_cast<double>(prior[i]) * 1.0);
    }
    if (!all_finite(residual) || !all_finite(posterior)) {
        ++opencv_steps_;
        return kf.correct(measurement);
    }
    ++fast_steps_;
    copy_to(kept.measured_covariance, kf.temp2);
    copy_to(kept.innovation_covariance, kf.temp3);
    copy_to(kept.gain_transposed, kf.temp4);
    copy_to(kept.gain, kf.gain);
    copy_to(residual, kf.temp5);
    copy_to(posterior, kf.statePost);
    copy_to(kept.covariance, kf.errorCovPost);
    return kf.statePost;
}
