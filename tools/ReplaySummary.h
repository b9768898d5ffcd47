#pragma once
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ReplayPipeline.h"

// Mean and 95th percentile (nearest rank) of a series; 0 for an empty one.
struct SeriesStats {
    double mean = 0.0;
    double p95 = 0.0;
};
SeriesStats series_stats(std::vector<double> values);

// What one frame contributes to the summary.
struct FrameOutcome {
    bool plate = false;                          // a plate was detected
    bool predicted = false;                      // only the tracker's prediction was shown
    bool control = false;                        // a control message was formatted
    std::optional<cv::Point2f> detected_center;  // best plate's centre, when detected
    std::optional<cv::Point2f> display_center;   // the centre shown and reported
};

// Collects per-frame outcomes, stage times and, with ground truth, accuracy.
class ReplaySummary {
public:
    static constexpr float kTolerancePx = 10.0f;

    // `truth` frame i belongs to replayed frame i; frames beyond it are not scored.
    explicit ReplaySummary(
        std::optional<std::vector<std::optional<cv::Point2f>>> truth = std::nullopt);

    void add(const FrameOutcome& outcome, const StageTimes& times);

    int frames() const { return frames_; }
    int plate_frames() const { return plate_frames_; }
    int predicted_frames() const { return predicted_frames_; }
    int lost_frames() const { return lost_frames_; }
    int control_messages() const { return control_messages_; }

    bool has_truth() const { return truth_.has_value(); }
    int truth_frames() const { return truth_frames_; }  // scored frames with a true centre
    int hits() const { return hits_; }  // ... whose display centre is within tolerance
    int false_detections() const { return false_detections_; }
    // Nothing over zero frames with a target: no rate can be given.
    std::optional<double> detection_rate() const {
        if (truth_frames_ == 0) return std::nullopt;
        return double(hits_) / truth_frames_;
    }
    SeriesStats centre_error() const { return series_stats(errors_); }

    // The multi-line summary for standard error.
    std::string text() const;

private:
    std::optional<std::vector<std::optional<cv::Point2f>>> truth_;
    int frames_ = 0;
    int plate_frames_ = 0;
    int predicted_frames_ = 0;
    int lost_frames_ = 0;
    int control_messages_ = 0;
    int truth_frames_ = 0;
    int hits_ = 0;
    int false_detections_ = 0;
    int unscored_frames_ = 0;
    std::vector<double> errors_;
    // The first frame builds the tables and buffers every later frame reuses:
    // kept apart so it does not distort the steady-state means.
    std::optional<StageTimes> first_frame_;
    std::vector<double> mask_ms_, detect_ms_, track_ms_, overlay_ms_;
};
