// The synthetic arena scene: reproducible frames, exposure response, and a
// ground truth that scales with the frame and goes dark during occlusions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "SyntheticScene.h"

namespace {

TEST(SyntheticScene, SameIndexSizeAndExposureGiveTheSameFrame) {
    // The sizes cover two aspect ratios and one frame with odd width and height.
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 1024), cv::Size(321, 239)}) {
        const cv::Mat a = mvsim::render_synthetic_frame(17, size, 4000.0);
        const cv::Mat b = mvsim::render_synthetic_frame(17, size, 4000.0);
        // Size and type are asserted first because cv::norm needs two matrices that agree in both.
        ASSERT_EQ(a.size(), size);
        ASSERT_EQ(a.type(), CV_8UC3);
        EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << size;
        EXPECT_GT(cv::norm(a, mvsim::render_synthetic_frame(18, size, 4000.0), cv::NORM_INF), 0.0)
            << "the scene moves from frame to frame";
    }
}

TEST(SyntheticScene, LongerExposureBrightensShorterDarkens) {
    // All renders use index 5, so exposure is the only thing that varies. The comparison looks at
    // channel 0 alone.
    const double dark = cv::mean(mvsim::render_synthetic_frame(5, {640, 480}, 4000.0))[0];
    const double nominal = cv::mean(mvsim::render_synthetic_frame(5, {640, 480}, 10000.0))[0];
    const double bright = cv::mean(mvsim::render_synthetic_frame(5, {640, 480}, 20000.0))[0];
    EXPECT_LT(dark, nominal);
    EXPECT_LT(nominal, bright);
    EXPECT_EQ(cv::norm(mvsim::render_synthetic_frame(5, {640, 480}, 0.0), cv::NORM_INF), 0.0)
        << "no light without exposure";
}

TEST(SyntheticScene, TruthScalesWithTheFrame) {
    for (const std::string colour : {"red", "blue"}) {
        // Steps of 7 sample 58 indices per colour, from 0 to 399.
        for (int index = 0; index < 400; index += 7) {
            const auto small = mvsim::synthetic_truth(index, colour, {640, 480});
            const auto large = mvsim::synthetic_truth(index, colour, {1280, 1024});
            // Has to come before the dereferences: once both sizes agree on visibility, checking
            // small is enough for large too.
            ASSERT_EQ(small.has_value(), large.has_value()) << colour << " " << index;
            if (!small) continue;
            EXPECT_NEAR(large->x, small->x * 2.0f, 1e-3) << colour << " " << index;
            // The axes scale separately, x by 2 and y by 1024 / 480, about 2.13, because the two
            // sizes have different aspect ratios.
            EXPECT_NEAR(large->y, small->y * 1024.0f / 480.0f, 1e-3) << colour << " " << index;
            EXPECT_TRUE(cv::Rect(0, 0, 640, 480).contains(*small));
        }
    }
    // Colour names must match exactly: an unknown or capitalised one gives no position instead of
    // an error.
    EXPECT_FALSE(mvsim::synthetic_truth(0, "green").has_value());
    EXPECT_FALSE(mvsim::synthetic_truth(0, "Red").has_value());
}

// Lengths of the runs of hidden frames among the first `frames`.
std::vector<int> gap_lengths(const std::string& colour, int frames) {
    // A run is stored only when a visible frame ends it, so hidden frames 3, 4 and 5 followed by a
    // visible one give 3. A run still open at the end is dropped, since its full length is
    // unknown.
    std::vector<int> gaps;
    int run = 0;
    for (int index = 0; index < frames; ++index) {
        if (!mvsim::synthetic_truth(index, colour)) {
            ++run;
        } else if (run > 0) {
            gaps.push_back(run);
            run = 0;
        }
    }
    return gaps;
}

TEST(SyntheticScene, PlatesHideForShortAndLongGaps) {
    for (const std::string colour : {"red", "blue"}) {
        const std::vector<int> gaps = gap_lengths(colour, 1360);
        int short_gaps = 0, long_gaps = 0;
        for (int length : gaps) {
            // Only lengths of 3 to 8 and 25 to 30 are accepted; a gap of 2 or 12 frames fails the
            // test.
            if (length >= 3 && length <= 8) {
                ++short_gaps;
            } else if (length >= 25 && length <= 30) {
                ++long_gaps;
            } else {
                ADD_FAILURE() << colour << " gap of " << length << " frames";
            }
        }
        EXPECT_GE(short_gaps, 10) << colour;
        EXPECT_GE(long_gaps, 3) << colour;
        // Starting visible also means that the first gap is counted from its true beginning.
        EXPECT_TRUE(mvsim::synthetic_truth(0, colour).has_value()) << colour << " starts visible";
    }
}

TEST(SyntheticScene, TheTwoPlatesAreNeverHiddenTogetherForLong) {
    int both_hidden = 0;
    for (int index = 0; index < 1360; ++index) {
        // Adds 1 for each frame in which both positions are missing.
        both_hidden +=
            !mvsim::synthetic_truth(index, "red") && !mvsim::synthetic_truth(index, "blue");
    }
    // Integer division gives 27, so at most 26 frames may hide both plates. This bounds the total,
    // not the longest run.
    EXPECT_LT(both_hidden, 1360 / 50);
}

}  // namespace
