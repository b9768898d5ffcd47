#pragma once
#include <optional>

#include <opencv2/core.hpp>

#include "TrackingParams.h"

// Aim point: the predicted centre shifted by target velocity times bullet flight time.
class BallisticPredictor {
public:
    explicit BallisticPredictor(float bullet_speed);
    // Every number of the estimate from `params` (bullet_speed among them).
    explicit BallisticPredictor(const AimParams& params);
    // Null without a centre. The point is held by the predictor and stays valid
    // until the next call; copies hold their own point.
    cv::Point2f* predict_ballistic_point(const cv::Point2f* predicted_center,
                                         const cv::Point2f& img_center,
                                         const cv::Point2f& target_speed);
    const cv::Point2f* get_last_ballistic_point() const {
        return last_ballistic_point ? &*last_ballistic_point : nullptr;
    }

private:
    float calculate_distance(const cv::Point2f& armor_center, const cv::Point2f& img_center,
                             float focal_length);

    AimParams params_;
    float bullet_speed;
    float armor_half_width;
    [[maybe_unused]] float armor_half_height;  // kept with the plate size; no estimate reads it yet
    std::optional<cv::Point2f> last_ballistic_point;
};
