#pragma once
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "Params.h"
#include "TTLCommunicator.h"

// The control message for this frame ("s r 10 -10"), or nothing when a gate is
// closed: frame_counter % send_every_n_frames != 0, !use_ttl, no point, or
// !armor_detected.
std::optional<std::string> make_control_message(
    const cv::Point2f* ballistic_point, const std::string& target_color, int frame_counter,
    const cv::Point2f& img_center, bool use_ttl, bool armor_detected,
    int send_every_n_frames = ControlParams().send_every_n_frames);

// Formats the control message (see above) and hands it to the link, if any.
void output_control_data(const cv::Point2f* ballistic_point, const std::string& target_color,
                         int frame_counter, TTLCommunicator* ttl_communicator,
                         const cv::Point2f& img_center, bool use_ttl, bool armor_detected);

// Start-up: with use_ttl, creates and connects the link (a failed connection
// only prints a warning); without, returns null.
std::unique_ptr<TTLCommunicator> setup_control_output(bool use_ttl,
                                                      int baud_rate = ControlParams().baud_rate);

// Shutdown: closes and destroys the link, leaving ttl null.
void teardown_control_output(std::unique_ptr<TTLCommunicator>& ttl);
