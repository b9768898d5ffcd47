#pragma once
#include <cstring>

#include <opencv2/core.hpp>

// Same size, same type and the same bytes in every row (views compare by
// their own pixels only).
inline bool identical(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
    }
    return true;
}
