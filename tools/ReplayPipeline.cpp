/*
 * Takes one frame through colour masking, plate detection, tracking with aiming, overlay drawing
 * and control message formatting, and times the first four. The mask, the colour-only image and
 * the mask's row index are members, filled by the preprocessor and then read by detection, so what
 * mask() and color_only() return belongs to the latest frame.
 */
#include "ReplayPipeline.h"

#include <chrono>
#include <utility>

#include "FrameLoop.h"

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

namespace {
Params targeting(std::string target_color) {
    Params params;
    params.target_color = std::move(target_color);
    return params;
}
}  // namespace

ReplayPipeline::ReplayPipeline(std::string target_color)
    : ReplayPipeline(targeting(std::move(target_color))) {}

ReplayPipeline::ReplayPipeline(const Params& params)
    : target_color_(params.target_color), preprocessor_(params.mask), stage_(params) {
    preprocessor_.prepare(target_color_);  // keeps the table build out of the first frame's times
}

// The order matters: overlays are painted into the same image the mask is computed from, so
// drawing earlier would put their colours into detection. The control message is formatted after
// t4 and counts in none of the four times.
StageTimes ReplayPipeline::process(cv::Mat& frame, int frame_counter) {
    StageTimes times;
    const cv::Point2f img_center = image_center(frame);

    const auto t0 = Clock::now();
    preprocessor_.process_frame(frame, target_color_, mask_, color_only_, mask_rows_);
    const auto t1 = Clock::now();
    stage_.detect_plates(mask_, mask_rows_, target_color_);
    const auto t2 = Clock::now();
    stage_.track_and_aim(img_center);
    const auto t3 = Clock::now();
    stage_.draw_overlays(frame, target_color_);
    const auto t4 = Clock::now();
    // No serial link: the message is only formatted, for the record.
    stage_.send_control(target_color_, frame_counter, nullptr, img_center, true);

    times.mask_ms = elapsed_ms(t0, t1);
    times.detect_ms = elapsed_ms(t1, t2);
    times.track_ms = elapsed_ms(t2, t3);
    times.overlay_ms = elapsed_ms(t3, t4);
    return times;
}
