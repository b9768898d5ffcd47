#include "BallisticPredictor.h"

#include <cmath>

#include "config.h"

namespace {
// Focal length, pixels, behind the distance estimate.
constexpr float kFocalLength = 800.0f;
// Distance assumed when the target sits within 10 px of the image centre.
constexpr float kNearCenterDistance = 5.0f;
constexpr float kNearCenterPixels = 10.0f;
// Lower bound of the distance estimate (also the answer for NaN).
constexpr float kMinDistance = 0.5f;
}  // namespace

BallisticPredictor::BallisticPredictor(float bullet_speed)
    : bullet_speed(bullet_speed),
      armor_half_width(ARMOR_WIDTH / 2000.0f),
      armor_half_height(ARMOR_HEIGHT / 2000.0f) {}

float BallisticPredictor::calculate_distance(const cv::Point2f& armor_center,
                                             const cv::Point2f& img_center, float focal_length) {
    const float dx = armor_center.x - img_center.x;
    const float dy = armor_center.y - img_center.y;
    const float pixel_distance = std::sqrt(dx * dx + dy * dy);
    if (pixel_distance < kNearCenterPixels) {
        return kNearCenterDistance;
    }
    const float distance = (focal_length * armor_half_width) / (pixel_distance * 0.5f);
    // Written so that NaN also falls to the floor.
    return distance >= kMinDistance ? distance : kMinDistance;
}

cv::Point2f* BallisticPredictor::predict_ballistic_point(const cv::Point2f* predicted_center,
                                                         const cv::Point2f& img_center,
                                                         const cv::Point2f& target_speed) {
    if (predicted_center == nullptr) {
        last_ballistic_point.reset();
        return nullptr;
    }
    const float distance = calculate_distance(*predicted_center, img_center, kFocalLength);
    const float flight_time = bullet_speed > 0.0f ? distance / bullet_speed : 0.0f;
    const float delta_x = target_speed.x * flight_time;
    const float delta_y = target_speed.y * flight_time;
    last_ballistic_point.emplace(predicted_center->x + delta_x, predicted_center->y + delta_y);
    return &*last_ballistic_point;
}
