#pragma once
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "DetectionRecords.h"
#include "FrameLabels.h"
#include "ReplaySummary.h"

// The centres of `plates`, in their order.
std::vector<cv::Point2f> plate_centers(const std::vector<ArmorPlate>& plates);

// How the plates found in one labelled frame compare with its labels.
struct LabelVerdict {
    bool plate = false;           // a plate was found
    bool best_on = false;         // the best plate lies on a labelled plate (is_on_plate)
    bool any_on = false;          // some plate lies on a labelled plate
    std::optional<double> error;  // best plate's distance to the centre of the label it is on
    int label = -1;               // which label the best plate is on

    // A plate is shown that lies on no label: a false target.
    bool best_off() const { return plate && !best_on; }
};

// `centers` are the found plates' centres, best first.
LabelVerdict judge_frame(const std::vector<LabelPlate>& labels,
                         const std::vector<cv::Point2f>& centers);

// Totals over a run.
class LabelScore {
public:
    // A frame with a label entry; `plates` empty means it was labelled as holding none.
    void add_labelled(const std::vector<LabelPlate>& plates, const LabelVerdict& verdict);
    // A frame the labels do not mention.
    void add_unlabelled(bool plate);

    int labelled_frames() const { return labelled_; }              // frames with a labelled plate
    int empty_labelled_frames() const { return empty_labelled_; }  // labelled as holding no plate
    int best_on() const { return best_on_; }
    int any_on() const { return any_on_; }
    int best_off() const { return best_off_; }  // over every labelled entry
    int unlabelled_frames() const { return unlabelled_; }
    int unlabelled_with_plate() const { return unlabelled_with_plate_; }
    SeriesStats centre_error() const { return series_stats(errors_); }

    // Lines for the summary; `missing` are label keys no frame matched.
    std::string text(const std::vector<std::string>& missing) const;

private:
    int labelled_ = 0;
    int empty_labelled_ = 0;
    int best_on_ = 0;
    int any_on_ = 0;
    int best_off_ = 0;
    int unlabelled_ = 0;
    int unlabelled_with_plate_ = 0;
    std::vector<double> errors_;
};

// What one frame was scored as: its labels in pixels and the verdict.
struct FrameJudgement {
    std::string key;
    std::vector<LabelPlate> plates;
    LabelVerdict verdict;
};

// Scores a run's frames against a label set, frame by frame.
class LabelScorer {
public:
    explicit LabelScorer(LabelSet labels) : labels_(std::move(labels)) {}

    // Frame `index` from the file `path` (empty for a video), `size` pixels,
    // found plate centres best first. Nothing when the labels do not mention it.
    std::optional<FrameJudgement> add(const std::string& path, int index, cv::Size size,
                                      const std::vector<cv::Point2f>& centers);

    const LabelScore& score() const { return score_; }
    const LabelSet& labels() const { return labels_; }
    // Label keys that no frame matched so far.
    std::vector<std::string> missing() const;

private:
    LabelSet labels_;
    LabelScore score_;
    std::set<std::string> matched_;
};

// The JSON member `"label":...` of a frame record: null for an unlabelled
// frame, else the label boxes, centres and the outcome ("hit": best plate on a
// label, "false": best plate off every label, "none": no plate).
std::string label_member_json(const std::optional<FrameJudgement>& judgement);

// Draws each labelled plate's hit region (its box grown by a quarter each
// side) thin into `frame`: green when the best plate is on it, else white.
void draw_label_boxes(cv::Mat& frame, const FrameJudgement& judgement);
