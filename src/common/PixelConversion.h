#pragma once
#include <opencv2/core.hpp>

// Float-to-int conversions that are defined for every float value, so a NaN or
// huge coordinate can reach the drawing and the control message without
// undefined behaviour. NaN gives 0; values beyond the int range saturate to
// INT_MIN / INT_MAX.

// Toward zero, like static_cast<int> for finite in-range values.
int truncate_to_int(float value);

// To nearest, a half to the even neighbour, like cvRound for finite in-range values.
int round_to_int(float value);

// Each coordinate by the rule above.
cv::Point truncate_point(float x, float y);
cv::Point round_point(const cv::Point2f& point);
