/*
 * Shifts a predicted plate centre along the target's velocity by the time the bullet needs to
 * arrive. The pixel offset from the image centre gives a distance, distance over bullet speed
 * gives a flight time, and velocity times that time is added to the centre. The result is stored
 * in last_ballistic_point and returned by address, so a later call overwrites or clears what an
 * earlier pointer refers to.
 */
#include "BallisticPredictor.h"

#include <cmath>

namespace {
// Parameters other than the speed keep AimParams's defaults.
AimParams with_bullet_speed(float bullet_speed) {
    AimParams params;
    params.bullet_speed = bullet_speed;
    return params;
}
}  // namespace

BallisticPredictor::BallisticPredictor(float bullet_speed)
    : BallisticPredictor(with_bullet_speed(bullet_speed)) {}

// The plate's half sizes in metres, from millimetres.
BallisticPredictor::BallisticPredictor(const AimParams& params)
    : params_(params),
      bullet_speed(params.bullet_speed),
      armor_half_width(params.armor_width / 2000.0f),
      armor_half_height(params.armor_height / 2000.0f) {}

float BallisticPredictor::calculate_distance(const cv::Point2f& armor_center,
                                             const cv::Point2f& img_center, float focal_length) {
    const float dx = armor_center.x - img_center.x;
    const float dy = armor_center.y - img_center.y;
    const float pixel_distance = std::sqrt(dx * dx + dy * dy);
    // The quotient below grows without limit as the offset shrinks and divides by zero at 0, so
    // small offsets get a fixed distance.
    if (pixel_distance < params_.near_center_pixels) {
        return params_.near_center_distance;
    }
    const float distance = (focal_length * armor_half_width) / (pixel_distance * 0.5f);
    // Written so that NaN also falls to the floor.
    return distance >= params_.min_distance ? distance : params_.min_distance;
}

cv::Point2f* BallisticPredictor::predict_ballistic_point(const cv::Point2f* predicted_center,
                                                         const cv::Point2f& img_center,
                                                         const cv::Point2f& target_speed) {
    if (predicted_center == nullptr) {
        // Clearing the point makes get_last_ballistic_point return null as well, instead of an aim
        // from an earlier call.
        last_ballistic_point.reset();
        return nullptr;
    }
    const float distance = calculate_distance(*predicted_center, img_center, params_.focal_length);
    // A speed of zero, below zero or NaN gives no flight time, which leaves the aim on the
    // predicted centre. With distance 5 and speed 25 the time is 0.2, so a target speed of 100
    // shifts the point by 20.
    const float flight_time = bullet_speed > 0.0f ? distance / bullet_speed : 0.0f;
    const float delta_x = target_speed.x * flight_time;
    const float delta_y = target_speed.y * flight_time;
    last_ballistic_point.emplace(predicted_center->x + delta_x, predicted_center->y + delta_y);
    return &*last_ballistic_point;
}
