#pragma once
#include "config.h"

// Light bars: extraction of candidates from the mask's outer contours, merging
// of nearby overlapping candidates, and validation of the merged boxes.
struct LightBarParams {
    // Extraction: a contour needs at least this many points, its rotated
    // rectangle more than this area (px^2) and the contour more than this
    // share of that area.
    int min_contour_points = 5;
    float min_candidate_area = 30.0f;
    double min_candidate_fill = 0.4;
    // Merging: candidates closer than this (px) whose upright boxes overlap
    // by more than this IoU join the seed's group.
    float merge_distance = NEARBY_LIGHT_BAR_THRESHOLD;
    float merge_iou = LIGHT_BAR_IOU_THRESHOLD;
    // Validation: a merged box needs this many points, more than this area
    // (px^2) and fill, and a long axis steeper than this (radians from horizontal).
    int min_box_points = 4;
    float min_bar_area = 40.0f;
    double min_bar_fill = 0.4;
    float angle_threshold_rad = HORIZONTAL_ANGLE_THRESHOLD_RAD;

    bool operator==(const LightBarParams& o) const {
        return min_contour_points == o.min_contour_points &&
               min_candidate_area == o.min_candidate_area &&
               min_candidate_fill == o.min_candidate_fill && merge_distance == o.merge_distance &&
               merge_iou == o.merge_iou && min_box_points == o.min_box_points &&
               min_bar_area == o.min_bar_area && min_bar_fill == o.min_bar_fill &&
               angle_threshold_rad == o.angle_threshold_rad;
    }
};

// Pairing of validated bars into plates.
struct PairingParams {
    // Largest difference of the two bars' axes, radians (inclusive).
    float angle_diff_threshold = ARMOR_ANGLE_DIFF_THRESHOLD;
    // Centre distance / mean bar length must lie strictly between these.
    float distance_ratio_min = ARMOR_DISTANCE_RATIO_MIN;
    float distance_ratio_max = ARMOR_DISTANCE_RATIO_MAX;
    // Largest |length difference| / mean bar length (inclusive).
    float length_diff_ratio = ARMOR_LENGTH_DIFF_RATIO;

    bool operator==(const PairingParams& o) const {
        return angle_diff_threshold == o.angle_diff_threshold &&
               distance_ratio_min == o.distance_ratio_min &&
               distance_ratio_max == o.distance_ratio_max &&
               length_diff_ratio == o.length_diff_ratio;
    }
};

struct DetectorParams {
    LightBarParams light_bars;
    PairingParams pairing;
    bool operator==(const DetectorParams& o) const {
        return light_bars == o.light_bars && pairing == o.pairing;
    }
};
