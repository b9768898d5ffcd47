#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "BuildInfo.h"
#include "BuiltInProfile.h"
#include "ControlOutput.h"
#include "DisplayCheck.h"
#include "FrameLoop.h"
#include "FrameWindows.h"
#include "ImagePreprocessor.h"
#include "MaskBits.h"
#include "MindVisionCamera.h"
#include "StopSignals.h"
#include "TargetStage.h"

int main(int /*argc*/, char** /*argv*/) {
    // First of all: from here on a stop signal ends the run in order.
    install_stop_signals();

    // The per-frame work is small and single-threaded by design; OpenCV's
    // worker pool only adds hand-off cost to it (measured in armor_bench).
    cv::setNumThreads(1);

    // Fixed settings: no argument, file or environment variable chooses them;
    // every tuned number is compiled in (the build's profile, or the defaults).
    const Params params = built_in_params();
    const std::string target_color = params.target_color;
    const int cam_id = 0;
    const cv::Size default_resolution(640, 480);
    const bool use_ttl = true;
    const std::vector<cv::Size> resolutions{cv::Size(320, 240), cv::Size(640, 480),
                                            cv::Size(1280, 720), cv::Size(1920, 1080)};
    const int res_index =
        static_cast<int>(std::find(resolutions.begin(), resolutions.end(), default_resolution) -
                         resolutions.begin());  // 1

    BuildInfo build = this_build(target_color);
    build.profile = ARMOR_PROFILE_NAME;  // the profile compiled into this program
    std::cout << startup_line(build) << std::endl;
    // Qt would abort the process on the first window; decide before the link
    // is connected, so nothing reaches the port from a run that cannot last.
    if (!frame_windows_can_open()) {
        std::cerr << NO_DISPLAY_LINE << std::endl;
        return EXIT_NO_DISPLAY;
    }

    // The link is connected before the camera is opened.
    std::unique_ptr<TTLCommunicator> ttl = setup_control_output(use_ttl, params.control.baud_rate);

    std::optional<MindVisionCamera> camera;
    try {
        camera.emplace(cam_id, target_color);
    } catch (const std::exception&) {
        // The camera has printed its own reason; the object stays empty.
    }
    if (!camera || !camera->is_opened) {
        std::cerr << "Cannot open MindVision camera!" << std::endl;
        camera.reset();
        // This end skips the control output tear-down: the link is neither
        // closed nor destroyed, so no "TTL connection closed." line appears.
        // Leaving through exit() keeps it reachable until the process is gone
        // (status 255, as returning -1 would give).
        std::exit(-1);
    }

    const cv::Size& reported = resolutions[res_index];
    set_camera_resolution(*camera, reported.width, reported.height);
    std::cout << "Initial camera resolution: " << reported.width << "x" << reported.height
              << std::endl;

    ImagePreprocessor preprocessor(params.mask);
    // The first frame then costs what any other does. A stop asked for during
    // start-up does not wait for the table or the overlays' stamps.
    if (!stop_requested()) preprocessor.prepare(target_color);
    TargetStage stage(params);
    if (!stop_requested()) stage.prepare(cv::Size(camera->width, camera->height));

    int frame_counter = 0;
    cv::Mat frame;       // one buffer, refilled by every read
    MaskBits mask_rows;  // where each mask row holds foreground, and its bits
    for (;;) {
        if (stop_requested()) break;  // during start-up or the last iteration
        try {
            const bool got_frame = camera->read_frame(frame);
            if (stop_requested()) break;  // arrived while the read was waiting
            if (!got_frame) {
                std::cout << "Cannot read from MindVision camera, exiting!" << std::endl;
                break;
            }
            const cv::Point2f img_center = image_center(frame);

            cv::Mat mask;
            cv::Mat color_only_frame;
            preprocessor.process_frame(frame, target_color, mask, color_only_frame, mask_rows);

            stage.compute(mask, mask_rows, target_color, img_center);

            // The pacing span covers drawing, display and the key poll only.
            const auto current_time = std::chrono::steady_clock::now();
            stage.output(frame, target_color, frame_counter, ttl.get(), img_center, use_ttl);

            if (show_frame_windows(frame, mask, color_only_frame, target_color)) break;

            const auto end_time = std::chrono::steady_clock::now();
            sleep_full_ms(pacing_sleep_ms(whole_ms_between(current_time, end_time)));
            frame_counter += 1;
        } catch (const std::exception& e) {
            std::cerr << "Error: " << e.what() << std::endl;
            break;
        }
    }

    camera->release();
    close_frame_windows();
    teardown_control_output(ttl);
    return 0;
}
