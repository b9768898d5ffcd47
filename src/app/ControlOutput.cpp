#include "ControlOutput.h"

#include <iostream>

#include "PixelConversion.h"

namespace {
std::string color_code(const std::string& target_color) {
    if (target_color == "red") return "r";
    if (target_color == "blue") return "b";
    return target_color;
}
}  // namespace

std::optional<std::string> make_control_message(const cv::Point2f* ballistic_point,
                                                const std::string& target_color, int frame_counter,
                                                const cv::Point2f& img_center, bool use_ttl,
                                                bool armor_detected, int send_every_n_frames) {
    // With the default of 5 only the 1st, 6th, 11th, ... frame of the run may send.
    if (frame_counter % send_every_n_frames != 0 || !use_ttl || ballistic_point == nullptr ||
        !armor_detected) {
        return std::nullopt;
    }
    const int ballistic_offset_x = truncate_to_int(ballistic_point->x - img_center.x);
    const int ballistic_offset_y = truncate_to_int(ballistic_point->y - img_center.y);
    return "s " + color_code(target_color) + " " + std::to_string(ballistic_offset_x) + " " +
           std::to_string(ballistic_offset_y);
}

void output_control_data(const cv::Point2f* ballistic_point, const std::string& target_color,
                         int frame_counter, TTLCommunicator* ttl_communicator,
                         const cv::Point2f& img_center, bool use_ttl, bool armor_detected) {
    const std::optional<std::string> send_str = make_control_message(
        ballistic_point, target_color, frame_counter, img_center, use_ttl, armor_detected);
    // A refused message is simply lost: no retry, no notice.
    if (send_str && ttl_communicator != nullptr) {
        ttl_communicator->send_data(*send_str);
    }
}

std::unique_ptr<TTLCommunicator> setup_control_output(bool use_ttl, int baud_rate) {
    if (!use_ttl) {
        return nullptr;
    }
    auto ttl = std::make_unique<TTLCommunicator>(baud_rate);
    if (!ttl->connect()) {
        std::cout
            << "Warning: Cannot establish TTL connection, will continue running but not send data"
            << std::endl;
    }
    return ttl;
}

void teardown_control_output(std::unique_ptr<TTLCommunicator>& ttl) {
    if (ttl) {
        ttl->close();
        ttl.reset();
    }
}
