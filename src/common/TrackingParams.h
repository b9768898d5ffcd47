#pragma once
#include "config.h"

// The constant-velocity tracker of the plate centre, and how long the target
// stage coasts on its predictions.
struct TrackerParams {
    // Noise covariances are the identity times these.
    float process_noise = KF_PROCESS_NOISE;
    float measurement_noise = KF_MEASUREMENT_NOISE;
    // Frames of a gap counted up to this limit get no prediction (the first
    // max_consecutive_predicts - 1 frames of a gap are bridged).
    int max_consecutive_predicts = 20;

    bool operator==(const TrackerParams& o) const {
        return process_noise == o.process_noise && measurement_noise == o.measurement_noise &&
               max_consecutive_predicts == o.max_consecutive_predicts;
    }
};

// The aim point: the predicted centre moved by target speed times flight time,
// the flight time being an estimated distance over the bullet speed.
struct AimParams {
    float bullet_speed = 16.0f;       // metres per second
    float armor_width = ARMOR_WIDTH;  // plate size, millimetres
    float armor_height = ARMOR_HEIGHT;
    float focal_length = 800.0f;  // pixels
    // Within this many pixels of the image centre the distance is taken as
    // near_center_distance; the estimate never falls below min_distance (metres).
    float near_center_pixels = 10.0f;
    float near_center_distance = 5.0f;
    float min_distance = 0.5f;

    bool operator==(const AimParams& o) const {
        return bullet_speed == o.bullet_speed && armor_width == o.armor_width &&
               armor_height == o.armor_height && focal_length == o.focal_length &&
               near_center_pixels == o.near_center_pixels &&
               near_center_distance == o.near_center_distance && min_distance == o.min_distance;
    }
};
