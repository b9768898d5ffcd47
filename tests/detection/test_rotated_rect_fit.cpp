// Our rotated-rectangle fit and corners against OpenCV's, on bar outlines at
// every angle and on degenerate sets. Besides saving OpenCV's per-call costs
// they keep the last bits of centres and corners independent of how OpenCV
// was compiled; where OpenCV's build has no fused multiply-add (x86-64: the
// baseline instruction set has none) they must be OpenCV's results bit for bit.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "MinAreaRect.h"
#include "detection/opencv_fusion.h"

namespace {

template <typename Point>
cv::RotatedRect min_area_rect(const std::vector<Point>& points) {
    MinAreaRectFit fit;
    return fit.fit(points.data(), static_cast<int>(points.size()));
}

bool same_bits(const cv::RotatedRect& a, const cv::RotatedRect& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string describe(const cv::RotatedRect& r) {
    char text[160];
    std::snprintf(text, sizeof text, "center (%.9g, %.9g) size (%.9g, %.9g) angle %.9g", r.center.x,
                  r.center.y, r.size.width, r.size.height, r.angle);
    return text;
}

// Outlines of bars at every angle, size and sampling step, as int contours
// and jittered float copies.
struct PointSets {
    std::vector<std::vector<cv::Point>> ints;
    std::vector<std::vector<cv::Point2f>> floats;
};

PointSets bar_outlines() {
    PointSets sets;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> jitter(0.0f, 1.0f);
    for (int k = 0; k < 6000; ++k) {
        std::vector<cv::Point> outline;
        cv::ellipse2Poly(cv::Point(300 + k % 37, 200 + k % 23), cv::Size(1 + k % 40, 1 + k % 11),
                         (k * 7) % 360, 0, 360, 1 + k % 15, outline);
        std::vector<cv::Point2f> moved;
        for (const cv::Point& p : outline)
            moved.emplace_back(p.x + jitter(rng), p.y + 0.37f * jitter(rng));
        sets.ints.push_back(std::move(outline));
        sets.floats.push_back(std::move(moved));
    }
    return sets;
}

TEST(RotatedRectFit, EqualsOpenCvOnBarOutlines) {
    if (!kOpenCvUnfused) GTEST_SKIP() << "this OpenCV build may fuse multiply-adds";
    const PointSets sets = bar_outlines();
    for (size_t k = 0; k < sets.ints.size(); ++k) {
        const cv::RotatedRect ours = min_area_rect(sets.ints[k]);
        const cv::RotatedRect theirs = cv::minAreaRect(sets.ints[k]);
        ASSERT_TRUE(same_bits(ours, theirs))
            << "int outline " << k << ": " << describe(ours) << " vs " << describe(theirs);
        const cv::RotatedRect ours_f = min_area_rect(sets.floats[k]);
        const cv::RotatedRect theirs_f = cv::minAreaRect(sets.floats[k]);
        ASSERT_TRUE(same_bits(ours_f, theirs_f))
            << "float outline " << k << ": " << describe(ours_f) << " vs " << describe(theirs_f);
    }
}

TEST(RotatedRectFit, CornersEqualOpenCv) {
    if (!kOpenCvUnfused) GTEST_SKIP() << "this OpenCV build may fuse multiply-adds";
    const PointSets sets = bar_outlines();
    for (size_t k = 0; k < sets.floats.size(); ++k) {
        const cv::RotatedRect rect = cv::minAreaRect(sets.floats[k]);
        cv::Point2f ours[4], theirs[4];
        rotated_rect_points(rect, ours);
        rect.points(theirs);
        ASSERT_EQ(std::memcmp(ours, theirs, sizeof ours), 0) << "rectangle " << describe(rect);
    }
}

// Small sets where the hull degenerates, and shapes whose answer is exact:
// these hold on every machine.
TEST(RotatedRectFit, DegenerateAndExactSets) {
    struct Case {
        const char* name;
        std::vector<cv::Point2f> points;
        cv::RotatedRect expected;
    };
    const std::vector<Case> cases = {
        {"one point", {{3, 4}}, cv::RotatedRect({3, 4}, {0, 0}, 0)},
        {"one point twice", {{3, 4}, {3, 4}}, cv::RotatedRect({3, 4}, {0, 0}, 0)},
        {"two points", {{0, 0}, {4, 0}}, cv::RotatedRect({2, 0}, {4, 0}, 0)},
        {"collinear", {{0, 0}, {2, 0}, {4, 0}}, cv::RotatedRect({2, 0}, {4, 0}, 0)},
        {"upright box",
         {{10, 20}, {14, 20}, {14, 30}, {10, 30}},
         cv::RotatedRect({12, 25}, {10, 4}, -90)},
        {"box with inner points",
         {{10, 20}, {14, 20}, {12, 25}, {14, 30}, {10, 30}, {11, 22}},
         cv::RotatedRect({12, 25}, {10, 4}, -90)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::RotatedRect fit = min_area_rect(c.points);
        // Size and angle of a line or a box may come as (w, h, a) or (h, w, a - 90).
        const bool swapped =
            fit.size.width == c.expected.size.height && fit.size.height == c.expected.size.width;
        EXPECT_EQ(fit.center, c.expected.center) << describe(fit);
        if (!swapped) {
            EXPECT_EQ(fit.size, c.expected.size) << describe(fit);
            EXPECT_EQ(std::fmod(fit.angle - c.expected.angle + 360.0f, 180.0f), 0.0f)
                << describe(fit);
        }
        if (kOpenCvUnfused) {
            EXPECT_TRUE(same_bits(fit, cv::minAreaRect(c.points))) << describe(fit);
        }
    }
}

}  // namespace
