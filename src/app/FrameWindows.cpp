/*
 * Two sets of the same four functions, chosen at compile time by ARMOR_WINDOWS: one drives
 * OpenCV's windows, the other does nothing, so callers need no conditionals of their own.
 */
#include "FrameWindows.h"

#include "DisplayCheck.h"
#include "FrameLoop.h"

#if ARMOR_WINDOWS
#include <opencv2/highgui.hpp>
#endif

#if ARMOR_WINDOWS

bool frame_windows_built_in() { return true; }

bool frame_windows_can_open() {
    return windows_can_be_shown(display_settings_from_environment(), system_display_probes());
}

bool show_frame_windows(const cv::Mat& frame, const cv::Mat& mask, const cv::Mat& color_only_frame,
                        const std::string& target_color) {
    cv::imshow("Armor Detection", frame);
    cv::imshow(target_color + " Mask", mask);
    cv::imshow(target_color + " Only", color_only_frame);
    // waitKey also runs the window event loop; without it nothing would be painted. With no key
    // pressed it returns -1, which is not the quit code.
    return is_quit_key(cv::waitKey(1));
}

void close_frame_windows() { cv::destroyAllWindows(); }

#else

bool frame_windows_built_in() { return false; }

bool frame_windows_can_open() { return true; }

bool show_frame_windows(const cv::Mat&, const cv::Mat&, const cv::Mat&, const std::string&) {
    return false;
}

void close_frame_windows() {}

#endif
