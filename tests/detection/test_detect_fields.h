#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

// Deterministic masks full of lamp-like blobs for the detector's identity tests.
namespace detect_fields {

// Blobs on a jittered grid: roughly `count` of them spread evenly over `size`,
// a mix of tilted ellipses, tilted bars and specks, some touching or overlapping.
inline cv::Mat blob_field(cv::Size size, int count, uint64_t seed) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    cv::RNG rng(seed);
    const double cell = std::sqrt(static_cast<double>(size.area()) / count);
    const int columns = std::max(1, static_cast<int>(size.width / cell));
    const int rows = std::max(1, static_cast<int>(size.height / cell));
    const double cell_w = static_cast<double>(size.width) / columns;
    const double cell_h = static_cast<double>(size.height) / rows;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const cv::Point2f center(static_cast<float>((c + rng.uniform(0.35, 0.65)) * cell_w),
                                     static_cast<float>((r + rng.uniform(0.35, 0.65)) * cell_h));
            const double scale = std::min(cell_w, cell_h);
            const float length = static_cast<float>(scale * rng.uniform(0.6, 1.0));
            const float width = static_cast<float>(scale * rng.uniform(0.3, 0.6));
            const float angle = static_cast<float>(rng.uniform(0.0, 180.0));
            const int kind = rng.uniform(0, 10);  // half ellipses, four in ten bars, some specks
            if (kind < 5) {
                cv::ellipse(mask, cv::RotatedRect(center, cv::Size2f(width, length), angle), 255,
                            cv::FILLED);
            } else if (kind < 9) {
                cv::Point2f p[4];
                cv::RotatedRect(center, cv::Size2f(width, length), angle).points(p);
                const cv::Point poly[4] = {p[0], p[1], p[2], p[3]};
                cv::fillConvexPoly(mask, poly, 4, 255);
            } else {
                cv::circle(mask, center, std::max(1, static_cast<int>(width * 0.5f)), 255,
                           cv::FILLED);
            }
        }
    }
    return mask;
}

// Blobs dropped uniformly at random: clusters, overlaps and chains occur freely.
inline cv::Mat scattered_field(cv::Size size, int count, float max_length, uint64_t seed) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    cv::RNG rng(seed);
    for (int k = 0; k < count; ++k) {
        const cv::Point2f center(rng.uniform(0.0f, static_cast<float>(size.width)),
                                 rng.uniform(0.0f, static_cast<float>(size.height)));
        const float length = rng.uniform(4.0f, max_length);
        const float width = rng.uniform(2.0f, std::max(3.0f, length * 0.5f));
        const float angle = rng.uniform(0.0f, 180.0f);
        cv::ellipse(mask, cv::RotatedRect(center, cv::Size2f(width, length), angle), 255,
                    cv::FILLED);
    }
    return mask;
}

}  // namespace detect_fields
