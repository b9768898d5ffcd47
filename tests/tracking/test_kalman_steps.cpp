// KalmanSteps against cv::KalmanFilter's own, bit for bit on
// every member of the filter, over long random runs of updates, predictions
// and gaps, for several noise levels and coordinate scales.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KalmanFilter.h"
#include "KalmanSteps.h"

namespace {

// The tracker's model: constant velocity, one frame per step.
cv::KalmanFilter make_filter(float process_noise, float measurement_noise) {
    cv::KalmanFilter kf(4, 2, 0, CV_32F);
    kf.transitionMatrix = (cv::Mat_<float>(4, 4) << 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1);
    kf.measurementMatrix = (cv::Mat_<float>(2, 4) << 1, 0, 0, 0, 0, 1, 0, 0);
    kf.processNoiseCov = cv::Mat::eye(4, 4, CV_32F) * static_cast<double>(process_noise);
    kf.measurementNoiseCov = cv::Mat::eye(2, 2, CV_32F) * static_cast<double>(measurement_noise);
    kf.errorCovPost = cv::Mat::eye(4, 4, CV_32F);
    // init leaves the scratch matrices uninitialised; both twins start equal.
    for (cv::Mat* m : {&kf.temp1, &kf.temp2, &kf.temp3, &kf.temp4, &kf.temp5}) m->setTo(0);
    return kf;
}

bool same_bits(const cv::Mat& a, const cv::Mat& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    return a.size == b.size && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

void expect_same_filters(const cv::KalmanFilter& a, const cv::KalmanFilter& b) {
    const std::pair<const char*, cv::Mat cv::KalmanFilter::*> members[] = {
        {"statePre", &cv::KalmanFilter::statePre},
        {"statePost", &cv::KalmanFilter::statePost},
        {"transitionMatrix", &cv::KalmanFilter::transitionMatrix},
        {"controlMatrix", &cv::KalmanFilter::controlMatrix},
        {"measurementMatrix", &cv::KalmanFilter::measurementMatrix},
        {"processNoiseCov", &cv::KalmanFilter::processNoiseCov},
        {"measurementNoiseCov", &cv::KalmanFilter::measurementNoiseCov},
        {"errorCovPre", &cv::KalmanFilter::errorCovPre},
        {"gain", &cv::KalmanFilter::gain},
        {"errorCovPost", &cv::KalmanFilter::errorCovPost},
        {"temp1", &cv::KalmanFilter::temp1},
        {"temp2", &cv::KalmanFilter::temp2},
        {"temp3", &cv::KalmanFilter::temp3},
        {"temp4", &cv::KalmanFilter::temp4},
        {"temp5", &cv::KalmanFilter::temp5},
    };
    for (const auto& [name, member] : members) {
        EXPECT_TRUE(same_bits(a.*member, b.*member)) << name << "\nOpenCV:\n"
                                                     << a.*member << "\nKalmanSteps:\n"
                                                     << b.*member;
    }
}

// OpenCV's filter and a twin stepped through KalmanSteps, side by side.
class Twins {
public:
    Twins(float process_noise, float measurement_noise)
        : plain(make_filter(process_noise, measurement_noise)),
          fast(make_filter(process_noise, measurement_noise)) {}

    void start(float x, float y) {
        plain.statePost = (cv::Mat_<float>(4, 1) << x, y, 0, 0);
        fast.statePost = (cv::Mat_<float>(4, 1) << x, y, 0, 0);
    }
    void predict() {
        const cv::Mat& a = plain.predict();
        const cv::Mat& b = steps.predict(fast);
        EXPECT_TRUE(same_bits(a, b));
        expect_same_filters(plain, fast);
    }
    void correct(float x, float y) {
        float za[2] = {x, y};
        float zb[2] = {x, y};
        const cv::Mat& a = plain.correct(cv::Mat(2, 1, CV_32F, za));
        const cv::Mat& b = steps.correct(fast, cv::Mat(2, 1, CV_32F, zb));
        EXPECT_TRUE(same_bits(a, b));
        expect_same_filters(plain, fast);
    }
    // Frames of a plate moving along a line, measured with some jitter (on
    // a straight line the residual settles to the same bits every frame):
    // update, then predict.
    void track(int frames, cv::Point2f from, cv::Point2f step) {
        for (int i = 0; i < frames; ++i) {
            const float jitter = static_cast<float>((i * 7) % 5 - 2) * 0.37f;
            correct(from.x + step.x * i + jitter, from.y + step.y * i - jitter);
            predict();
        }
    }

    cv::KalmanFilter plain;
    cv::KalmanFilter fast;
    KalmanSteps steps;
};

struct RunCase {
    const char* name;
    float process_noise;
    float measurement_noise;
    float origin;  // where the target moves around
    float spread;  // how far it moves per frame, and how far measurements scatter
    int frames;
    int gaps_per_mille;  // chance of a gap starting in a frame
};

const RunCase kRunCases[] = {
    {"defaults_640", 0.02f, 0.5f, 320.0f, 4.0f, 6000, 10},
    {"defaults_far_off_image", 0.02f, 0.5f, -3.0e4f, 40.0f, 3000, 10},
    {"defaults_large_coordinates", 0.02f, 0.5f, 1.5e7f, 1.0e5f, 3000, 10},
    {"defaults_huge_coordinates", 0.02f, 0.5f, 3.0e35f, 1.0e33f, 2000, 10},
    {"defaults_tiny_coordinates", 0.02f, 0.5f, 1.0e-30f, 1.0e-31f, 2000, 10},
    {"defaults_subnormal_coordinates", 0.02f, 0.5f, 1.0e-40f, 3.0e-41f, 2000, 10},
    {"defaults_around_zero", 0.02f, 0.5f, 0.0f, 1.0f, 3000, 10},
    // Slow to settle (about a thousand steps): the memo fills up and starts
    // over more than once before its corrections repeat.
    {"quiet_process_noisy_measurements", 1.0e-6f, 100.0f, 700.0f, 2.0f, 6000, 0},
    {"noisy_process_exact_measurements", 3.0f, 1.0e-4f, 640.0f, 30.0f, 3000, 10},
    {"no_process_noise", 0.0f, 0.5f, 200.0f, 3.0f, 2000, 10},
    {"no_measurement_noise", 0.02f, 0.0f, 200.0f, 3.0f, 2000, 10},
};

class KalmanStepsRuns : public ::testing::TestWithParam<RunCase> {};

// Runs as the target stage calls the tracker (update then predict while a
// plate is seen, predictions alone through gaps of up to 19 frames, longer
// gaps without calls), with some runs outside that pattern: two updates or
// many predictions in a row.
TEST_P(KalmanStepsRuns, EveryMemberEqualsOpenCVsFilter) {
    const RunCase& c = GetParam();
    Twins twins(c.process_noise, c.measurement_noise);
    std::mt19937 random(2024);
    std::uniform_real_distribution<float> scatter(-1.0f, 1.0f);
    std::uniform_int_distribution<int> choice(0, 999);
    float x = c.origin;
    float y = -c.origin * 0.5f;
    twins.start(x, y);
    int frame = 0;
    while (frame < c.frames && !::testing::Test::HasFailure()) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const int pick = choice(random);
        if (pick >= c.gaps_per_mille) {
            x += c.spread * scatter(random);
            y += c.spread * scatter(random);
            twins.correct(x + c.spread * scatter(random), y + c.spread * scatter(random));
            if (pick < c.gaps_per_mille + 2) twins.correct(x, y);
            twins.predict();
            ++frame;
        } else {
            // Gaps of 1 to 19 frames are bridged; longer ones stop after 19
            // predictions, except now and then.
            const int gap = 1 + choice(random) % (pick % 4 != 0 ? 19 : 60);
            const int predictions = pick == 0 ? gap : std::min(gap, 19);
            for (int i = 0; i < predictions; ++i) twins.predict();
            frame += gap;
        }
    }
    // Most steps must have been computed fast, or the run proved little.
    EXPECT_GT(twins.steps.fast_steps(), twins.steps.opencv_steps());
}

INSTANTIATE_TEST_SUITE_P(Runs, KalmanStepsRuns, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                             return std::string(info.param.name);
                         });

// The correction depends on the measurement noise: after a change, the prior
// covariance the tracker had settled on must not bring back the old gain.
TEST(KalmanStepsModel, NoiseChangedMidRunIsFollowed) {
    Twins twins(0.02f, 0.5f);
    twins.start(100, 100);
    twins.track(60, {100, 100}, {1, 0});
    const std::size_t fast = twins.steps.fast_steps();
    EXPECT_GT(fast, 0u);
    for (cv::KalmanFilter* kf : {&twins.plain, &twins.fast}) {
        kf->measurementNoiseCov.at<float>(1, 1) = 2.0f;
    }
    twins.track(60, {160, 100}, {1, 0});
    EXPECT_GT(twins.steps.fast_steps(), fast);
}

// Transitions with entries other than 0 and 1 (a half-frame step) or with
// more than two non-zero entries in a row, and non-finite measurements, are
// OpenCV's to compute, and still equal it.
TEST(KalmanStepsModel, StepsLeftToOpenCV) {
    Twins twins(0.02f, 0.5f);
    twins.start(10, 20);
    twins.track(20, {10, 20}, {1, 0});
    twins.correct(std::numeric_limits<float>::infinity(), 20.0f);
    twins.predict();
    twins.correct(std::numeric_limits<float>::quiet_NaN(), 20.0f);
    twins.predict();
    EXPECT_GT(twins.steps.opencv_steps(), 0u);

    Twins half_step(0.02f, 0.5f);
    for (cv::KalmanFilter* kf : {&half_step.plain, &half_step.fast}) {
        kf->transitionMatrix.at<float>(0, 2) = 0.5f;
        kf->transitionMatrix.at<float>(1, 3) = 0.5f;
    }
    half_step.start(10, 20);
    half_step.track(40, {10, 20}, {0.3f, -0.7f});

    Twins drift(0.02f, 0.5f);
    for (cv::KalmanFilter* kf : {&drift.plain, &drift.fast})
        kf->transitionMatrix.at<float>(0, 3) = 1;
    drift.start(10, 20);
    drift.track(40, {10, 20}, {0.3f, -0.7f});
    // Their predictions are OpenCV's; the corrections do not read the transition.
    for (const Twins* left : {&half_step, &drift}) EXPECT_GT(left->steps.opencv_steps(), 0u);
}

// Members that share memory make OpenCV read what it has just written; the
// fast steps must then step aside rather than read the older values.
TEST(KalmanStepsModel, SharedBuffersAreOpenCVsToCompute) {
    Twins twins(0.02f, 0.5f);
    twins.start(50, 60);
    twins.track(40, {50, 60}, {2, -1});
    for (cv::KalmanFilter* kf : {&twins.plain, &twins.fast}) {
        // The prior state in the first row of F P: predict writes the state,
        // then F P over it, then copies that into the posterior state.
        kf->statePre = kf->temp1.reshape(1, 16).rowRange(0, 4);
    }
    twins.track(40, {130, 20}, {2, -1});

    // A measurement held in a scratch matrix that correct overwrites first.
    Twins held(0.02f, 0.5f);
    held.start(50, 60);
    for (int i = 0; i < 30; ++i) {
        held.predict();
        cv::Mat za = held.plain.temp4.reshape(1, 8).rowRange(0, 2);
        cv::Mat zb = held.fast.temp4.reshape(1, 8).rowRange(0, 2);
        for (cv::Mat* z : {&za, &zb}) {
            z->at<float>(0) = 50.0f + 2.0f * i;
            z->at<float>(1) = 60.0f - i;
        }
        EXPECT_TRUE(same_bits(held.plain.correct(za), held.steps.correct(held.fast, zb)));
        expect_same_filters(held.plain, held.fast);
    }
}

// The tracker itself, used as the target stage uses it, against a plain
// cv::KalmanFilter built as its model describes: the same predictions bit for bit.
TEST(KalmanStepsTracker, PredictionsEqualOpenCVsFilter) {
    for (const float origin : {320.0f, 1.0e6f, 0.0f}) {
        SCOPED_TRACE(origin);
        KalmanFilter tracker;
        cv::KalmanFilter plain = make_filter(KF_PROCESS_NOISE, KF_MEASUREMENT_NOISE);
        bool started = false;
        std::mt19937 random(7);
        std::uniform_real_distribution<float> scatter(-3.0f, 3.0f);
        std::uniform_int_distribution<int> choice(0, 99);
        cv::Point2f target(origin, origin * 0.75f);
        for (int frame = 0; frame < 3000; ++frame) {
            SCOPED_TRACE(frame);
            const bool seen = choice(random) < 85;
            if (seen) {
                target += cv::Point2f(scatter(random), scatter(random));
                tracker.update(target);
                if (started) {
                    float z[2] = {target.x, target.y};
                    plain.correct(cv::Mat(2, 1, CV_32F, z));
                } else {
                    plain.statePost = (cv::Mat_<float>(4, 1) << target.x, target.y, 0, 0);
                    started = true;
                }
            }
            const int gap = seen ? 1 : 1 + choice(random) % 19;
            for (int i = 0; i < gap && started; ++i) {
                const cv::Point2f predicted = tracker.predict();
                const cv::Mat& state = plain.predict();
                const float expected[2] = {state.at<float>(0), state.at<float>(1)};
                ASSERT_EQ(std::memcmp(&predicted.x, &expected[0], sizeof(float)), 0);
                ASSERT_EQ(std::memcmp(&predicted.y, &expected[1], sizeof(float)), 0);
            }
        }
    }
}

}  // namespace
