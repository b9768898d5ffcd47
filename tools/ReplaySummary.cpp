/*
 * Accumulates counters, stage times and accuracy frame by frame, then formats them as text. Frames
 * are matched to the ground truth by the order of add() calls, so it must be called once per
 * replayed frame, in sequence. The same statistics function serves the stage times and the centre
 * errors.
 */
#include "ReplaySummary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <utility>

// Takes its own copy because the percentile needs sorted values and callers keep theirs in frame
// order.
SeriesStats series_stats(std::vector<double> values) {
    SeriesStats stats;
    if (values.empty()) return stats;
    std::sort(values.begin(), values.end());
    stats.mean =
        std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
    // Nearest rank, counted from 1: 30 values give ceil(28.5) = 29, so index 28, the second
    // largest. With 10 values the rank is 10 and the p95 is the maximum.
    const auto rank =
        static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(values.size())));
    stats.p95 = values[std::max<std::size_t>(rank, 1) - 1];
    return stats;
}

ReplaySummary::ReplaySummary(std::optional<std::vector<std::optional<cv::Point2f>>> truth)
    : truth_(std::move(truth)) {}

void ReplaySummary::add(const FrameOutcome& outcome, const StageTimes& times) {
    // Taken before the increment, so the first frame is scored against truth entry 0.
    const auto index = static_cast<std::size_t>(frames_);
    ++frames_;
    if (outcome.plate) ++plate_frames_;
    if (outcome.predicted) ++predicted_frames_;
    if (!outcome.display_center) ++lost_frames_;
    if (outcome.control) ++control_messages_;
    if (!first_frame_) {
        first_frame_ = times;
    } else {
        mask_ms_.push_back(times.mask_ms);
        detect_ms_.push_back(times.detect_ms);
        track_ms_.push_back(times.track_ms);
        overlay_ms_.push_back(times.overlay_ms);
    }

    if (!truth_) return;
    // Such frames still count in the totals and times above, but not in any accuracy figure.
    if (index >= truth_->size()) {
        ++unscored_frames_;
        return;
    }
    const std::optional<cv::Point2f>& truth = (*truth_)[index];
    // A target frame with no display centre lowers the detection rate but adds no centre error.
    // With 4 target frames, 3 shown and 2 of them within tolerance, the rate is 50% and the error
    // covers 3 frames.
    if (truth) {
        ++truth_frames_;
        if (outcome.display_center) {
            const double error = cv::norm(*outcome.display_center - *truth);
            errors_.push_back(error);
            if (error <= kTolerancePx) ++hits_;
        }
    }
    // A detected plate is false where there is no target or it lies off the target.
    if (outcome.detected_center &&
        (!truth || cv::norm(*outcome.detected_center - *truth) > kTolerancePx))
        ++false_detections_;
}

std::string ReplaySummary::text() const {
    std::string out;
    char line[256];
    // Every call below passes a literal format; clang cannot see through the lambda.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#endif
    // Each call formats into the shared buffer and appends it; snprintf would cut anything past
    // 255 characters.
    auto add_line = [&](const char* format, auto... values) {
        std::snprintf(line, sizeof line, format, values...);
        out += line;
    };
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    add_line("frames: %d\n", frames_);
    add_line("frames with a plate: %d\n", plate_frames_);
    add_line("predicted frames: %d\n", predicted_frames_);
    add_line("lost frames: %d\n", lost_frames_);
    add_line("control messages: %d\n", control_messages_);
    add_line("stage time (ms)   mean      p95   (after the first frame)\n");
    const std::pair<const char*, const std::vector<double>*> stages[] = {
        {"mask", &mask_ms_},
        {"detect", &detect_ms_},
        {"track+aim", &track_ms_},
        {"overlays", &overlay_ms_}};
    for (const auto& stage : stages) {
        // Happens with fewer than two frames, since the first frame's times are kept out of these
        // series.
        if (stage.second->empty()) {
            add_line("  %-12s %8s %8s\n", stage.first, "n/a", "n/a");
            continue;
        }
        const SeriesStats stats = series_stats(*stage.second);
        add_line("  %-12s %8.3f %8.3f\n", stage.first, stats.mean, stats.p95);
    }
    if (first_frame_)
        add_line(
            "first frame, set-up included (ms): mask %.3f, detect %.3f, track+aim %.3f, overlays "
            "%.3f\n",
            first_frame_->mask_ms, first_frame_->detect_ms, first_frame_->track_ms,
            first_frame_->overlay_ms);
    if (!truth_) return out;
    add_line("accuracy (tolerance %.0f px):\n", static_cast<double>(kTolerancePx));
    if (const auto rate = detection_rate()) {
        add_line("  detection rate: %.1f%% (%d of %d frames with a target)\n", 100.0 * *rate, hits_,
                 truth_frames_);
    } else {
        add_line("  detection rate: n/a (no frame with a target)\n");
    }
    add_line("  false detections: %d\n", false_detections_);
    // Can be empty although the rate above was given: targets existed, but no centre was shown on
    // their frames.
    if (errors_.empty()) {
        add_line("  centre error (px): n/a (no target shown)\n");
    } else {
        const SeriesStats error = centre_error();
        add_line("  centre error (px): mean %.2f, p95 %.2f over %zu frames\n", error.mean,
                 error.p95, errors_.size());
    }
    if (unscored_frames_ > 0)
        add_line("  not scored (beyond the truth file): %d frames\n", unscored_frames_);
    return out;
}
