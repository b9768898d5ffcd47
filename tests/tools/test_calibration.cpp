// The calibration's split, its mask twin, its knobs and its search.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "Calibration.h"
#include "ImagePreprocessor.h"
#include "SyntheticScene.h"

namespace {

std::vector<std::string> names(int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back("f" + std::to_string(100 + i));
    return keys;
}

TEST(SplitFrames, DeterministicDisjointAndSized) {
    struct Case {
        int frames;
        double fraction;
        std::size_t training;
    };
    const Case cases[] = {{40, 0.5, 20}, {5, 0.5, 3}, {12, 0.25, 3}, {2, 0.1, 1},
                          {2, 0.9, 1},   {7, 1.0, 7}, {1, 0.5, 1}};
    for (const Case& c : cases) {
        std::vector<std::string> keys = names(c.frames);
        std::vector<std::string> reversed(keys.rbegin(), keys.rend());
        const FrameSplit split = split_frames(keys, c.fraction, 7);
        // The input order does not matter: only the names and the seed do.
        const FrameSplit again = split_frames(reversed, c.fraction, 7);
        EXPECT_EQ(split.training, again.training) << c.frames;
        EXPECT_EQ(split.training.size(), c.training) << c.frames << " " << c.fraction;
        EXPECT_EQ(split.training.size() + split.held_out.size(), keys.size());
        std::set<std::string> all(split.training.begin(), split.training.end());
        all.insert(split.held_out.begin(), split.held_out.end());
        EXPECT_EQ(all.size(), keys.size()) << "a frame on both sides or lost";
        EXPECT_TRUE(std::is_sorted(split.held_out.begin(), split.held_out.end()));
    }
    // The same seed gives the same split; the split is a fixed function of the
    // seed, so a run can be repeated anywhere (std::mt19937 is specified).
    const auto keys = names(40);
    EXPECT_EQ(split_frames(keys, 0.5, 1).held_out, split_frames(keys, 0.5, 1).held_out);
    EXPECT_NE(split_frames(keys, 0.5, 1).held_out, split_frames(keys, 0.5, 2).held_out);
    const auto first = split_frames(names(4), 0.5, 1);
    EXPECT_EQ(first.training, (std::vector<std::string>{"f100", "f103"}));
}

// Random ranges, kernels and frames: the search's mask must be the program's.
TEST(MaskFromHsv, SameAsThePreprocessorForAnyRanges) {
    std::mt19937 rng(3);
    auto draw = [&](int lo, int hi) {
        return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
    };
    for (int trial = 0; trial < 24; ++trial) {
        cv::Mat frame = trial % 3 == 0 ? mvsim::render_synthetic_frame(trial)
                                       : cv::Mat(97 + trial, 131, CV_8UC3);
        if (trial % 3 != 0) cv::randu(frame, 0, 256);
        MaskParams params;
        for (auto* ranges : {&params.red, &params.blue})
            for (HsvRange& r : *ranges) {
                r.h_min = draw(0, 120);
                r.h_max = draw(r.h_min, 180);
                r.s_min = draw(0, 250);
                r.v_min = draw(0, 250);
            }
        params.kernel_size = 1 + 2 * draw(0, 3);
        const std::string color = trial % 2 ? "blue" : "red";
        cv::Mat hsv;
        cv::cvtColor(frame, hsv, cv::COLOR_BGR2HSV);
        ImagePreprocessor preprocessor(params);
        const cv::Mat expected = preprocessor.get_mask(frame, color);
        const cv::Mat got = mask_from_hsv(hsv, params, color);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(cv::countNonZero(got != expected), 0)
            << "trial " << trial << " kernel " << params.kernel_size;
    }
}

TEST(CalibrationKnobs, DefaultsLieInsideTheSearchRanges) {
    for (const std::string color : {"red", "blue"}) {
        Params defaults;
        for (const Knob& knob : calibration_knobs(color)) {
            const double value = knob.get(defaults);
            EXPECT_GE(value, knob.lo) << knob.name;
            EXPECT_LE(value, knob.hi) << knob.name;
            EXPECT_GT(knob.step, 0.0) << knob.name;
            // set then get gives the value back, so a knob reaches its own field.
            Params changed = defaults;
            const double other = value == knob.hi ? knob.lo : knob.hi;
            knob.set(changed, other);
            EXPECT_EQ(knob.get(changed), other) << knob.name;
            EXPECT_NE(changed, defaults) << knob.name;
        }
    }
}

// Synthetic frames labelled with the scene's truth, a bar limit that loses
// every plate: the search must bring the plates back and repeat itself exactly.
TEST(Calibrate, RecoversAPlateTheStartLosesAndIsRepeatable) {
    std::vector<CalibrationFrame> frames;
    for (int i = 0; i < 6; ++i) {
        const int index = i * 25;
        const cv::Mat frame = mvsim::render_synthetic_frame(index);
        CalibrationFrame f;
        f.key = "s" + std::to_string(i);
        cv::cvtColor(frame, f.hsv, cv::COLOR_BGR2HSV);
        const auto truth = mvsim::synthetic_truth(index, "red", frame.size());
        if (!truth) continue;
        f.labels.push_back({cv::Rect2f(truth->x - 20, truth->y - 10, 40, 20), *truth});
        frames.push_back(f);
    }
    ASSERT_GE(frames.size(), 4u);
    std::vector<std::size_t> all(frames.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;

    Params start;
    start.detector.light_bars.min_bar_fill = 1.0;  // hardly a bar is that full: the plates are lost
    CalibrationEvaluator evaluator(frames, "red");
    ASSERT_LE(evaluator.score(start, all).hits, 1);
    const auto knobs = calibration_knobs("red");
    const auto never = [] { return false; };
    const auto quiet = [](const SearchScore&, int) {};
    const SearchResult first = calibrate(evaluator, all, start, knobs, 1, 5, never, quiet);
    EXPECT_EQ(first.score.hits, static_cast<int>(frames.size()));
    EXPECT_EQ(first.score.false_targets, 0);
    EXPECT_FALSE(first.stopped_early);

    CalibrationEvaluator fresh(frames, "red");
    const SearchResult second = calibrate(fresh, all, start, knobs, 1, 5, never, quiet);
    EXPECT_EQ(second.params, first.params);
    EXPECT_EQ(second.evaluations, first.evaluations);

    // A stop request ends the search at once, with the start's score.
    const SearchResult stopped = calibrate(
        fresh, all, start, knobs, 1, 5, [] { return true; }, quiet);
    EXPECT_TRUE(stopped.stopped_early);
    EXPECT_EQ(stopped.params, start);
}

}  // namespace
