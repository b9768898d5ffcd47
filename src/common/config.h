#pragma once
// Tuning constants of the targeting pipeline, fixed at build time.
// Floating-point constants are single precision: comparisons use the float values.

// Physical armor plate size, millimetres.
inline constexpr float ARMOR_WIDTH = 135.0f;
inline constexpr float ARMOR_HEIGHT = 125.0f;

// A valid light bar's long axis stands more than this far from horizontal (25 degrees).
inline constexpr float HORIZONTAL_ANGLE_THRESHOLD_RAD = 0.43633232f;

// Merging: candidates closer than this (pixels) and overlapping more than the IoU bound merge.
inline constexpr float NEARBY_LIGHT_BAR_THRESHOLD = 500.0f;
inline constexpr float LIGHT_BAR_IOU_THRESHOLD = 0.05f;

// Pairing: centre distance / mean bar length must lie strictly inside (MIN, MAX).
inline constexpr float ARMOR_DISTANCE_RATIO_MIN = 0.6f;
inline constexpr float ARMOR_DISTANCE_RATIO_MAX = 3.0f;
// Pairing: |length difference| / mean bar length must not exceed this.
inline constexpr float ARMOR_LENGTH_DIFF_RATIO = 0.5f;
// Pairing: the two bars' axes may differ by at most this (20 degrees, as a float).
inline constexpr float ARMOR_ANGLE_DIFF_THRESHOLD = 0.34906584f;

// Kalman tracker noise levels (covariances are identity times these).
inline constexpr float KF_PROCESS_NOISE = 0.02f;
inline constexpr float KF_MEASUREMENT_NOISE = 0.5f;

// Serial link speed.
inline constexpr int TTL_BAUDRATE = 115200;
