#include "PixelConversion.h"

#include <climits>
#include <cmath>

namespace {
// 2^31: the first float above INT_MAX; -2^31 is INT_MIN itself.
constexpr float kIntRangeEnd = 2147483648.0f;

// Saturated result for NaN or out-of-range values; true when one was needed.
bool saturate(float value, int& result) {
    if (std::isnan(value)) {
        result = 0;
        return true;
    }
    if (value >= kIntRangeEnd) {
        result = INT_MAX;
        return true;
    }
    if (value < -kIntRangeEnd) {
        result = INT_MIN;
        return true;
    }
    return false;
}
}  // namespace

int truncate_to_int(float value) {
    int result = 0;
    return saturate(value, result) ? result : static_cast<int>(value);
}

int round_to_int(float value) {
    int result = 0;
    return saturate(value, result) ? result : cvRound(value);
}

cv::Point truncate_point(float x, float y) {
    return cv::Point(truncate_to_int(x), truncate_to_int(y));
}

cv::Point round_point(const cv::Point2f& point) {
    return cv::Point(round_to_int(point.x), round_to_int(point.y));
}
