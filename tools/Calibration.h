#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "FrameLabels.h"
#include "Params.h"

// Automatic calibration: a deterministic search for the parameters that put
// the best plate on the labelled plate in as many training frames as
// possible, with a penalty for false targets.

// Splits frame keys into training and held-out frames: the keys in name order
// are shuffled by a Mersenne Twister seeded with `seed` (its sequence is the
// same on every machine), the first round(fraction * n) train. Both lists come
// back in name order. With 0 < fraction < 1 and two or more frames, each side
// keeps at least one frame.
struct FrameSplit {
    std::vector<std::string> training;
    std::vector<std::string> held_out;
};
FrameSplit split_frames(std::vector<std::string> keys, double train_fraction, std::uint32_t seed);

// One tunable number: its profile name, search range, finest step, whether it
// changes the mask (else only detection), and how to reach it in Params.
struct Knob {
    std::string name;
    double lo = 0.0, hi = 0.0, step = 1.0;
    bool changes_mask = false;
    std::function<double(Params&)> get;
    std::function<void(Params&, double)> set;
};
// The knobs for a target colour: its HSV bounds, the kernel, the light-bar
// limits and the pairing limits.
std::vector<Knob> calibration_knobs(const std::string& color);

// A frame ready for the search: its HSV image and its labels in pixels.
struct CalibrationFrame {
    std::string key;
    cv::Mat hsv;
    std::vector<LabelPlate> labels;
};

// Hits and false targets over a set of frames.
struct SearchScore {
    int frames = 0;
    int hits = 0;           // best plate on a label
    int false_targets = 0;  // best plate off every label
    // Sum over frames of 1 / (1 + rank of the first plate on a label): how
    // close the labelled plates are to being ranked first.
    double rank_credit = 0.0;
    // A false target costs as much as two hits: a wrong aim is worse than none.
    static constexpr int kFalsePenalty = 2;
    int value() const { return hits - kFalsePenalty * false_targets; }
};

// What a search stage maximises.
using Objective = double (*)(const SearchScore&);
// The calibration's goal: hits minus the false-target penalty.
double aim_objective(const SearchScore& score);
// A first stage that only lifts labelled plates up the ranking, so the search
// does not settle on showing nothing where clutter outranks the plate.
double ranking_objective(const SearchScore& score);

// The mask the program makes from an HSV image with `params` (the colour's
// ranges, then opening and closing with a square kernel).
cv::Mat mask_from_hsv(const cv::Mat& hsv, const MaskParams& params, const std::string& color);

// Scores parameter sets on frames; keeps the masks of the last two mask
// settings, so a change of detection limits alone does not rebuild them.
class CalibrationEvaluator {
public:
    CalibrationEvaluator(std::vector<CalibrationFrame> frames, std::string color);

    SearchScore score(const Params& params, const std::vector<std::size_t>& subset);
    const std::vector<CalibrationFrame>& frames() const { return frames_; }
    long long frames_evaluated() const { return frames_evaluated_; }

private:
    struct MaskSet {
        MaskParams params;
        std::vector<cv::Mat> masks;  // per frame, empty until needed
    };
    const cv::Mat& mask_of(const MaskParams& params, std::size_t frame);

    std::vector<CalibrationFrame> frames_;
    std::string color_;
    std::vector<MaskSet> cache_;  // most recent first
    long long frames_evaluated_ = 0;
};

// The search: pattern search along each knob (steps from an eighth of the
// range down to the knob's finest step), repeated until a pass gains nothing.
// It descends from `start` with the aim objective, and from `start` with the
// ranking objective followed by the aim objective, keeps the better, then
// makes `restarts` restarts from seeded random points around the best so far. Stops early (and says
// so in `stopped_early`) when `should_stop` returns true. `progress` sees the best score after
// every trial.
struct SearchResult {
    Params params;
    SearchScore score;
    int evaluations = 0;
    bool stopped_early = false;
};
SearchResult calibrate(CalibrationEvaluator& evaluator, const std::vector<std::size_t>& training,
                       const Params& start, const std::vector<Knob>& knobs, int restarts,
                       std::uint32_t seed, const std::function<bool()>& should_stop,
                       const std::function<void(const SearchScore&, int)>& progress);
