#pragma once
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ImagePreprocessor.h"
#include "MaskBits.h"
#include "Params.h"
#include "TargetStage.h"

// Milliseconds spent in each stage of one frame.
struct StageTimes {
    double mask_ms = 0.0;
    double detect_ms = 0.0;
    double track_ms = 0.0;
    double overlay_ms = 0.0;
};

// The program's per-frame pipeline without windows or serial link: colour mask,
// target stage (detection, tracking, aim point), overlays and the control
// message, which is formatted (use_ttl on) but sent nowhere.
class ReplayPipeline {
public:
    explicit ReplayPipeline(std::string target_color);
    // Every stage with `params`, targeting params.target_color.
    explicit ReplayPipeline(const Params& params);

    // Runs one frame; draws the overlays into `frame`. `frame_counter` gates the
    // control message as in the program. Exceptions of the stages propagate.
    StageTimes process(cv::Mat& frame, int frame_counter);

    const TargetStage& stage() const { return stage_; }
    const cv::Mat& mask() const { return mask_; }
    const cv::Mat& color_only() const { return color_only_; }
    const std::string& target_color() const { return target_color_; }

private:
    std::string target_color_;
    ImagePreprocessor preprocessor_;
    TargetStage stage_;
    cv::Mat mask_;
    cv::Mat color_only_;
    MaskBits mask_rows_;  // where each mask row holds foreground, and its bits
};
