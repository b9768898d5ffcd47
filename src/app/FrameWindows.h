#pragma once
// The program's three windows and its keyboard. A headless build
// (ARMOR_WINDOWS off) has neither: nothing is shown, the keyboard is never
// polled, and the calls below cost nothing.
#include <string>

#include <opencv2/core.hpp>

// Whether this build shows windows at all.
bool frame_windows_built_in();

// Whether the windows can be shown here (always, in a headless build).
bool frame_windows_can_open();

// Shows the frame with its overlays, the mask and the colour-only image,
// then polls the keyboard once. True when a plain "q" asks to quit.
bool show_frame_windows(const cv::Mat& frame, const cv::Mat& mask, const cv::Mat& color_only_frame,
                        const std::string& target_color);

void close_frame_windows();
