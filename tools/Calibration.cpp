/*
 * Searches for the mask and detector parameters that score best on labelled frames. split_frames
 * divides the frame names, and calibration_knobs gives uniform access to the tunable numbers in
 * Params. CalibrationEvaluator runs the detector on cached masks and counts hits and false
 * targets. calibrate drives a Search that moves one knob at a time, and each trial passes a
 * validity check and the stop check before it is scored. Seeded generators with plain modulo draws
 * make the split and the restarts repeatable. Once a stop is seen no further trial is scored, and
 * the best result so far is returned.
 */
#include "Calibration.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "ArmorDetector.h"
#include "LabelScore.h"
#include "Profile.h"

FrameSplit split_frames(std::vector<std::string> keys, double train_fraction, std::uint32_t seed) {
    // Sorting first makes the split depend on the set of names and the seed, not on the order in
    // which the caller found the files.
    std::sort(keys.begin(), keys.end());
    std::mt19937 rng(seed);
    // Fisher-Yates with plain modulo draws: std::shuffle's draws differ between
    // standard libraries, this does not.
    for (std::size_t i = keys.size(); i > 1; --i) std::swap(keys[i - 1], keys[rng() % i]);
    const std::size_t n = keys.size();
    // Rounds to the nearest count with halves going up: 0.75 of 10 keys is 7.5, so 8 train and 2
    // are held out.
    auto train = static_cast<std::size_t>(std::llround(train_fraction * static_cast<double>(n)));
    // A small share can round to nothing: 0.01 of 10 gives 0, which is raised to 1. Two keys are
    // required because with one key the bounds would be 1 and 0, which std::clamp does not allow.
    if (train_fraction > 0.0 && train_fraction < 1.0 && n >= 2)
        train = std::clamp<std::size_t>(train, 1, n - 1);
    // A fraction above 1 would ask for more keys than exist and move the iterators below past the
    // end.
    train = std::min(train, n);
    FrameSplit split;
    split.training.assign(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(train));
    split.held_out.assign(keys.begin() + static_cast<std::ptrdiff_t>(train), keys.end());
    std::sort(split.training.begin(), split.training.end());
    std::sort(split.held_out.begin(), split.held_out.end());
    return split;
}

namespace {

// T is the field's stored type, and access must return a reference to that field, because the
// getter and the setter both go through it.
template <typename T, typename Access>
Knob make_knob(std::string name, double lo, double hi, double step, bool changes_mask,
               Access access) {
    Knob knob;
    knob.name = std::move(name);
    knob.lo = lo;
    knob.hi = hi;
    knob.step = step;
    knob.changes_mask = changes_mask;
    knob.get = [access](Params& p) { return static_cast<double>(access(p)); };
    // For an int field the cast drops any fraction, so callers pass values that snap has already
    // placed on the knob's grid.
    knob.set = [access](Params& p, double value) { access(p) = static_cast<T>(value); };
    return knob;
}

// Any colour other than "blue" selects the red ranges. mask_from_hsv makes the same choice, so the
// knobs change the ranges that the mask is built from.
std::vector<HsvRange>& ranges_of(Params& p, const std::string& color) {
    return color == "blue" ? p.mask.blue : p.mask.red;
}

// Only parameters a profile can hold, so every result can be saved and loaded.
bool valid_for_search(const Params& p) { return profile::check_params(p).empty(); }

// Gives the index of the first centre that lies on any label, or centers.size() when none does.
// The centres form the outer loop so that their order decides, not the order of the labels.
std::size_t first_on_label(const std::vector<LabelPlate>& labels,
                           const std::vector<cv::Point2f>& centers) {
    for (std::size_t c = 0; c < centers.size(); ++c)
        for (const LabelPlate& label : labels)
            if (is_on_plate(label, centers[c])) return c;
    return centers.size();
}

}  // namespace

std::vector<Knob> calibration_knobs(const std::string& color) {
    std::vector<Knob> knobs;
    Params defaults;
    // The number of ranges comes from default Params, and the accessors index without a check.
    // Parameters used with these knobs must hold at least that many ranges for the colour.
    const std::size_t range_count = ranges_of(defaults, color).size();
    for (std::size_t i = 0; i < range_count; ++i) {
        const std::string prefix = "mask." + color + "[" + std::to_string(i) + "].";
        auto field = [color, i](int HsvRange::*member) {
            // Captures by value, because the knobs outlive this loop. The int& return type is
            // needed so that the setter writes into Params and not into a copy.
            return [color, i, member](Params& p) -> int& { return ranges_of(p, color)[i].*member; };
        };
        knobs.push_back(make_knob<int>(prefix + "h_min", 0, 180, 1, true, field(&HsvRange::h_min)));
        knobs.push_back(make_knob<int>(prefix + "h_max", 0, 180, 1, true, field(&HsvRange::h_max)));
        knobs.push_back(make_knob<int>(prefix + "s_min", 0, 255, 1, true, field(&HsvRange::s_min)));
        // The upper limits of saturation and value have no knob, so they keep the values of the
        // starting parameters.
        knobs.push_back(make_knob<int>(prefix + "v_min", 0, 255, 1, true, field(&HsvRange::v_min)));
    }
    // Steps of 2 from 1 give the sizes 1, 3, 5 and 7, which are odd and so have a centre pixel.
    knobs.push_back(make_knob<int>("mask.kernel_size", 1, 7, 2, true,
                                   [](Params& p) -> int& { return p.mask.kernel_size; }));
    // The knobs from here on leave MaskParams alone, so trials that differ only in them can reuse
    // cached masks.
    knobs.push_back(make_knob<float>(
        "detector.light_bars.min_candidate_area", 0, 200, 1, false,
        [](Params& p) -> float& { return p.detector.light_bars.min_candidate_area; }));
    knobs.push_back(make_knob<double>(
        "detector.light_bars.min_candidate_fill", 0, 1, 0.02, false,
        [](Params& p) -> double& { return p.detector.light_bars.min_candidate_fill; }));
    knobs.push_back(
        make_knob<float>("detector.light_bars.min_bar_area", 0, 300, 1, false,
                         [](Params& p) -> float& { return p.detector.light_bars.min_bar_area; }));
    knobs.push_back(
        make_knob<double>("detector.light_bars.min_bar_fill", 0, 1, 0.02, false,
                          [](Params& p) -> double& { return p.detector.light_bars.min_bar_fill; }));
    knobs.push_back(make_knob<float>(
        "detector.light_bars.angle_threshold_rad", 0, 1.5, 0.02, false,
        [](Params& p) -> float& { return p.detector.light_bars.angle_threshold_rad; }));
    knobs.push_back(make_knob<float>(
        "detector.pairing.angle_diff_threshold", 0, 1, 0.02, false,
        [](Params& p) -> float& { return p.detector.pairing.angle_diff_threshold; }));
    knobs.push_back(make_knob<float>(
        "detector.pairing.distance_ratio_min", 0, 5, 0.05, false,
        [](Params& p) -> float& { return p.detector.pairing.distance_ratio_min; }));
    knobs.push_back(make_knob<float>(
        "detector.pairing.distance_ratio_max", 0.5, 10, 0.05, false,
        [](Params& p) -> float& { return p.detector.pairing.distance_ratio_max; }));
    knobs.push_back(
        make_knob<float>("detector.pairing.length_diff_ratio", 0, 2, 0.02, false,
                         [](Params& p) -> float& { return p.detector.pairing.length_diff_ratio; }));
    return knobs;
}

cv::Mat mask_from_hsv(const cv::Mat& hsv, const MaskParams& params, const std::string& color) {
    const std::vector<HsvRange>& ranges = color == "blue" ? params.blue : params.red;
    cv::Mat mask = cv::Mat::zeros(hsv.size(), CV_8UC1);
    cv::Mat part;
    // The ranges are joined with OR, which lets a colour such as red, whose hue wraps around zero,
    // be covered by two ranges. inRange includes both bounds, and a range with h_min above h_max
    // matches nothing.
    for (const HsvRange& r : ranges) {
        cv::inRange(hsv, cv::Scalar(r.h_min, r.s_min, r.v_min),
                    cv::Scalar(r.h_max, r.s_max, r.v_max), part);
        mask |= part;
    }
    const cv::Mat kernel =
        cv::getStructuringElement(cv::MORPH_RECT, cv::Size(params.kernel_size, params.kernel_size));
    // Opening removes specks smaller than the kernel before closing fills gaps. In the other order
    // closing could first join specks to each other or to a bar. A kernel of 1 changes nothing.
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN, kernel);
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, kernel);
    return mask;
}

CalibrationEvaluator::CalibrationEvaluator(std::vector<CalibrationFrame> frames, std::string color)
    : frames_(std::move(frames)), color_(std::move(color)) {}

// The returned reference points into the cache, and a later call with other parameters may evict
// it, so use it before the next call. The cache drops the least recently used set: from [A, B],
// asking for B gives [B, A], and asking for C then gives [C, B].
const cv::Mat& CalibrationEvaluator::mask_of(const MaskParams& params, std::size_t frame) {
    auto it = std::find_if(cache_.begin(), cache_.end(),
                           [&](const MaskSet& set) { return set.params == params; });
    if (it == cache_.end()) {
        constexpr std::size_t kKeptMaskSets = 2;
        if (cache_.size() == kKeptMaskSets) cache_.pop_back();
        cache_.insert(cache_.begin(), MaskSet{params, std::vector<cv::Mat>(frames_.size())});
        it = cache_.begin();
    } else if (it != cache_.begin()) {
        // Moves the found set to the front and shifts those before it down by one. The iterator is
        // reset because its old position now holds another set.
        std::rotate(cache_.begin(), it, it + 1);
        it = cache_.begin();
    }
    cv::Mat& mask = it->masks[frame];
    // Masks are built on first use, so scoring a subset does not pay for the remaining frames.
    if (mask.empty()) mask = mask_from_hsv(frames_[frame].hsv, params, color_);
    return mask;
}

// The subset holds indices into the evaluator's frames. An index listed twice counts twice.
SearchScore CalibrationEvaluator::score(const Params& params,
                                        const std::vector<std::size_t>& subset) {
    ArmorDetector detector(params.detector);
    std::vector<LightBar> bars;
    std::vector<ArmorPlate> plates;
    SearchScore score;
    for (std::size_t index : subset) {
        detector.detect(mask_of(params.mask, index), color_, bars, plates);
        const std::vector<cv::Point2f> centers = plate_centers(plates);
        const LabelVerdict verdict = judge_frame(frames_[index].labels, centers);
        ++score.frames;
        if (verdict.best_on) ++score.hits;
        if (verdict.best_off()) ++score.false_targets;
        // The credit is 1 for a labelled plate in first place and 1/3 for one at index 2. Without
        // this guard a frame with no plates would earn 1 / (1 + 0), the full credit.
        if (verdict.any_on)
            score.rank_credit +=
                1.0 / (1.0 + static_cast<double>(first_on_label(frames_[index].labels, centers)));
    }
    frames_evaluated_ += static_cast<long long>(subset.size());
    return score;
}

double aim_objective(const SearchScore& score) { return score.value(); }
double ranking_objective(const SearchScore& score) { return score.rank_credit; }

namespace {

// Rounds to the nearest grid value counted from lo: with lo 1 and step 2, 4.2 is 1.6 steps, rounds
// to 2 and gives 5. The clamp matters near the ends, where value may lie outside the range.
double snap(const Knob& knob, double value) {
    const double steps = std::round((value - knob.lo) / knob.step);
    return std::clamp(knob.lo + steps * knob.step, knob.lo, knob.hi);
}

// Holds the evaluation count and the stop flag shared by all descents of one calibration.
// Everything passed in is kept by reference and must outlive the object. The stop flag is never
// cleared, so every later loop ends early.
class Search {
public:
    Search(CalibrationEvaluator& evaluator, const std::vector<std::size_t>& training,
           const std::vector<Knob>& knobs, const std::function<bool()>& should_stop,
           const std::function<void(const SearchScore&, int)>& progress)
        : evaluator_(evaluator),
          training_(training),
          knobs_(knobs),
          should_stop_(should_stop),
          progress_(progress) {}

    // Scores `params`; nothing when invalid or when time is up.
    std::optional<SearchScore> evaluate(const Params& params) {
        // Invalid parameters are dropped before the stop check and are not counted. Since both
        // cases return nothing, callers that need to tell them apart look at stopped().
        if (!valid_for_search(params)) return std::nullopt;
        if (should_stop_()) {
            stopped_ = true;
            return std::nullopt;
        }
        ++evaluations_;
        return evaluator_.score(params, training_);
    }

    void report(const SearchScore& best) { progress_(best, evaluations_); }

    // Pattern search from (params, score), in place.
    void descend(Params& params, SearchScore& score, Objective objective) {
        // Repeats whole passes, because a gain on a late knob can make a move on an earlier one
        // worthwhile. It ends after the first pass without a gain.
        for (bool gained = true; gained && !stopped_;) {
            gained = false;
            for (const Knob& knob : knobs_) {
                if (stopped_) break;
                // The call stands before the || so that short-circuiting cannot skip the remaining
                // knobs after a first gain.
                gained = descend_knob(knob, params, score, objective) || gained;
            }
        }
    }

    int evaluations() const { return evaluations_; }
    bool stopped() const { return stopped_; }

private:
    bool descend_knob(const Knob& knob, Params& params, SearchScore& score, Objective objective) {
        bool gained = false;
        // For a range of 180 with step 1 the moves are 22.5, 11.25, 5.625, 2.8125 and 1.40625
        // before snapping, and 0.703 ends the loop. The factor 0.999 keeps a delta that halving
        // has left a hair below the step.
        for (double delta = (knob.hi - knob.lo) / 8.0; delta >= knob.step * 0.999 && !stopped_;
             delta /= 2.0) {
            for (bool moved = true; moved && !stopped_;) {
                moved = false;
                const double here = knob.get(params);
                for (const double sign : {1.0, -1.0}) {
                    const double value = snap(knob, here + sign * std::max(delta, knob.step));
                    // At an end of the range the clamp gives back the current value, so a trial
                    // would only repeat a known score.
                    if (value == here) continue;
                    Params trial = params;
                    knob.set(trial, value);
                    const auto trial_score = evaluate(trial);
                    // Equal scores are refused as well. Accepting them would let the search wander
                    // back and forth between parameter sets of the same score without ending.
                    if (!trial_score || objective(*trial_score) <= objective(score)) continue;
                    params = trial;
                    score = *trial_score;
                    moved = gained = true;
                    report(score);
                    // After a gain the search starts again from the new value with the same delta,
                    // upward first.
                    break;
                }
            }
        }
        return gained;
    }

    CalibrationEvaluator& evaluator_;
    const std::vector<std::size_t>& training_;
    const std::vector<Knob>& knobs_;
    const std::function<bool()>& should_stop_;
    const std::function<void(const SearchScore&, int)>& progress_;
    int evaluations_ = 0;
    bool stopped_ = false;
};

}  // namespace

SearchResult calibrate(CalibrationEvaluator& evaluator, const std::vector<std::size_t>& training,
                       const Params& start, const std::vector<Knob>& knobs, int restarts,
                       std::uint32_t seed, const std::function<bool()>& should_stop,
                       const std::function<void(const SearchScore&, int)>& progress) {
    Search search(evaluator, training, knobs, should_stop, progress);
    SearchResult result;
    result.params = start;
    // The start is scored directly, without the validity and stop checks, so the result has a
    // score even if should_stop is true from the outset. This scoring is not in the evaluation
    // count.
    result.score = evaluator.score(start, training);
    search.report(result.score);
    search.descend(result.params, result.score, aim_objective);

    Params ranked = start;
    SearchScore ranked_score = evaluator.score(start, training);
    search.descend(ranked, ranked_score, ranking_objective);
    // A SearchScore carries the hits and the rank credit together, so the second descent can
    // change its objective without scoring the point again.
    search.descend(ranked, ranked_score, aim_objective);
    // On a tie the result of the direct descent stays.
    if (ranked_score.value() > result.score.value()) {
        result.params = ranked;
        result.score = ranked_score;
    }

    std::mt19937 rng(seed);
    for (int r = 0; r < restarts && !search.stopped(); ++r) {
        // Around the best so far: each knob redrawn on its grid with
        // probability one third (plain modulo draws, the same everywhere).
        Params point = result.params;
        for (const Knob& knob : knobs) {
            if (rng() % 3 != 0) continue;
            // The added 1 counts lo itself: a range of 0 to 180 with step 1 has 181 values.
            const auto grid =
                static_cast<std::uint32_t>(std::floor((knob.hi - knob.lo) / knob.step)) + 1;
            knob.set(point, snap(knob, knob.lo + static_cast<double>(rng() % grid) * knob.step));
        }
        auto score = search.evaluate(point);
        // An invalid point uses up its restart without a redraw. If the reason was a stop, the
        // loop condition ends the restarts.
        if (!score) continue;
        search.descend(point, *score, aim_objective);
        // Each restart is measured against the best so far, and a better one becomes the centre
        // for the next.
        if (score->value() > result.score.value()) {
            result.params = point;
            result.score = *score;
            search.report(result.score);
        }
    }
    result.evaluations = search.evaluations();
    result.stopped_early = search.stopped();
    return result;
}
