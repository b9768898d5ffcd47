// The loop's own latency on the virtual camera: from read_frame returning to
// the control message having been handed to the link (the end of the target
// stage's output part), for every frame of a run, as armor_aim's loop runs
// them, without its windows and pacing, which come after.
//
//   armor_latency [FRAMES] > /dev/null     (default 3000; the echo link writes to stdout)
//
// Prints, on standard error, the first frame's latency (split into the colour
// mask, detection with tracking, and the output part) and p50/p99/max over
// all frames and over the frames that sent a control message, and the time
// read_frame itself takes (from the call to its return), in µs.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ControlOutput.h"
#include "FrameLoop.h"
#include "ImagePreprocessor.h"
#include "MaskBits.h"
#include "MindVisionCamera.h"
#include "TargetStage.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t at = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void report(const char* what, const std::vector<double>& us) {
    std::cerr << what << ": " << us.size() << " frames, p50 " << percentile(us, 50) << " us, p99 "
              << percentile(us, 99) << " us, max " << percentile(us, 100) << " us" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 3000;
    if (frames <= 0) {
        std::cerr << "usage: armor_latency [FRAMES > 0]" << std::endl;
        return 2;
    }
    // The stand-in camera's own settings: deliver at once, then end the clip.
    setenv("MVSIM_FPS", "0", 0);
    setenv("MVSIM_FRAMES", std::to_string(frames).c_str(), 0);
    cv::setNumThreads(1);

    const std::string target_color = "red";
    std::unique_ptr<TTLCommunicator> ttl = setup_control_output(true);
    MindVisionCamera camera(0, target_color);
    if (!camera.is_opened) return 1;
    ImagePreprocessor preprocessor;
    preprocessor.prepare(target_color);
    TargetStage stage;
    stage.prepare(cv::Size(camera.width, camera.height));

    std::vector<double> all, sending, reads, masks, computes, outputs;
    cv::Mat frame;
    MaskBits mask_rows;
    for (int frame_counter = 0;; ++frame_counter) {
        const Clock::time_point asked = Clock::now();
        if (!camera.read_frame(frame)) break;
        const Clock::time_point read = Clock::now();
        reads.push_back(micros(asked, read));
        const cv::Point2f img_center = image_center(frame);
        cv::Mat mask, color_only_frame;
        preprocessor.process_frame(frame, target_color, mask, color_only_frame, mask_rows);
        const Clock::time_point masked = Clock::now();
        stage.compute(mask, mask_rows, target_color, img_center);
        const Clock::time_point computed = Clock::now();
        stage.output(frame, target_color, frame_counter, ttl.get(), img_center, true);
        const Clock::time_point done = Clock::now();
        const double us = micros(read, done);
        masks.push_back(micros(read, masked));
        computes.push_back(micros(masked, computed));
        outputs.push_back(micros(computed, done));
        if (frame_counter == 0) {
            std::cerr << "first frame: " << us << " us (mask " << masks[0] << ", detect+track "
                      << computes[0] << ", output " << outputs[0] << ")" << std::endl;
        }
        all.push_back(us);
        if (stage.control_message()) sending.push_back(us);
    }
    camera.release();
    teardown_control_output(ttl);
    report("all frames", all);
    report("frames with a control message", sending);
    report("read_frame", reads);
    std::cerr << "steps, p50: mask " << percentile(masks, 50) << " us, detect+track "
              << percentile(computes, 50) << " us, output " << percentile(outputs, 50) << " us"
              << std::endl;
    return 0;
}
