// MinAreaRectFit and contour_area against cv::minAreaRect and cv::contourArea,
// bit for bit, on every kind of point set detection hands them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ImagePreprocessor.h"
#include "MinAreaRect.h"
#include "fixtures/BenchFrames.h"
#include "detection/opencv_fusion.h"

namespace {

bool same_bits(const cv::RotatedRect& a, const cv::RotatedRect& b) {
    return std::memcmp(&a.center, &b.center, sizeof a.center) == 0 &&
           std::memcmp(&a.size, &b.size, sizeof a.size) == 0 &&
           std::memcmp(&a.angle, &b.angle, sizeof a.angle) == 0;
}

template <typename Point>
std::string describe(const std::vector<Point>& points) {
    std::ostringstream out;
    out.precision(9);
    out << points.size() << " points:";
    for (size_t i = 0; i < points.size() && i < 12; ++i) out << " " << points[i];
    return out.str();
}

// Fits `points` both ways and compares; returns false (with a failure) on a difference.
template <typename Point>
bool fits_like_opencv(MinAreaRectFit& fit, const std::vector<Point>& points) {
    const int count = static_cast<int>(points.size());
    const cv::RotatedRect expected = cv::minAreaRect(points);
    const cv::RotatedRect got = fit.fit(points.data(), count);
    const double expected_area = cv::contourArea(points);
    const double got_area = contour_area(points.data(), count);
    const bool same =
        same_bits(expected, got) && std::memcmp(&expected_area, &got_area, sizeof got_area) == 0;
    EXPECT_TRUE(same) << describe(points) << "\n  OpenCV " << expected.center << " "
                      << expected.size << " " << expected.angle << " area " << expected_area
                      << "\n  ours   " << got.center << " " << got.size << " " << got.angle
                      << " area " << got_area;
    return same;
}

// The outer contours of `mask` as detection traces them.
std::vector<std::vector<cv::Point>> contours_of(const cv::Mat& mask) {
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    return contours;
}

std::vector<cv::Point2f> corners_of(const cv::RotatedRect& rect) {
    cv::Point2f corners[4];
    rect.points(corners);
    return {corners, corners + 4};
}

// Random point sets: a small span gives many duplicates, collinear runs and
// squares, where the hull's start and the tie between equal areas decide;
// many points on few columns take the fit's column-end pre-selection.
struct RandomCase {
    const char* name;
    int max_points;
    int span;
    int row_span;
    bool as_float;
    float scale = 1.0f;  // float points are scaled by this after rounding
};

TEST(MinAreaRectFit, RandomPointSetsFitAsOpenCV) {
    if (!kOpenCvUnfused) GTEST_SKIP() << "this OpenCV build may fuse multiply-adds";
    const RandomCase cases[] = {
        {"ints, tiny span", 40, 3, 3, false},
        {"ints, small span", 12, 8, 8, false},
        {"ints, wide span", 60, 2000, 2000, false},
        {"ints, many points per row", 400, 3, 3, false},
        {"ints, few tall columns", 300, 20, 500, false},
        {"floats on a grid", 30, 6, 6, true},
        {"floats, wide", 60, 500, 500, true},
        // Edge lengths whose squares only a double holds, and differences
        // down among the subnormals.
        {"floats, huge", 20, 500, 500, true, 1.0e35f},
        {"floats, tiny", 20, 500, 500, true, 1.0e-41f},
    };
    MinAreaRectFit fit;
    cv::RNG rng(0x3a7);
    for (const RandomCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 10000; ++trial) {
            const int n = rng.uniform(1, c.max_points + 1);
            bool same;
            if (c.as_float) {
                std::vector<cv::Point2f> points(static_cast<size_t>(n));
                for (cv::Point2f& p : points) {
                    p = {rng.uniform(-1.0f, 1.0f) * c.span, rng.uniform(-1.0f, 1.0f) * c.span};
                    if (c.span < 10) p = {std::round(p.x), std::round(p.y)};
                    p *= c.scale;
                }
                same = fits_like_opencv(fit, points);
            } else {
                std::vector<cv::Point> points(static_cast<size_t>(n));
                for (cv::Point& p : points)
                    p = {rng.uniform(-c.span, c.span + 1),
                         rng.uniform(-c.row_span, c.row_span + 1)};
                same = fits_like_opencv(fit, points);
            }
            if (!same) return;
        }
    }
}

// The corner sets that merging and validation refit: near-rectangles whose
// four sides give areas equal up to rounding.
TEST(MinAreaRectFit, RotatedRectangleCornersFitAsOpenCV) {
    if (!kOpenCvUnfused) GTEST_SKIP() << "this OpenCV build may fuse multiply-adds";
    MinAreaRectFit fit;
    cv::RNG rng(0xc0de);
    for (int trial = 0; trial < 60000; ++trial) {
        const cv::Point2f center(rng.uniform(0.0f, 1280.0f), rng.uniform(0.0f, 1024.0f));
        cv::Size2f size(rng.uniform(0.0f, 60.0f), rng.uniform(0.0f, 60.0f));
        float angle = rng.uniform(-180.0f, 180.0f);
        if (trial % 7 == 0)
            angle = static_cast<float>(rng.uniform(-2, 3) * 45);  // upright and diagonal
        if (trial % 11 == 0) size.width = 0.0f;                   // a segment
        if (!fits_like_opencv(fit, corners_of({center, size, angle}))) return;
    }
}

// Four points: fit takes a shortcut for the corners of a plainly convex
// quadrilateral and must give the scan's result on every four-point set,
// whether or not it takes the shortcut: both turn directions, every corner
// order, slivers and near-collinear corners around the margin, repeated
// corners, and coordinates that are huge, tiny or not finite.
bool fits_like_scan(MinAreaRectFit& fit, const std::vector<cv::Point2f>& points) {
    const cv::RotatedRect expected = fit.fit_by_scan(points.data(), 4);
    const cv::RotatedRect got = fit.fit(points.data(), 4);
    const bool same = same_bits(expected, got);
    EXPECT_TRUE(same) << describe(points) << "\n  scan " << expected.center << " "
                      << expected.size << " " << expected.angle << "\n  fit  " << got.center
                      << " " << got.size << " " << got.angle;
    return same;
}

TEST(MinAreaRectFit, FourPointShortcutFitsAsTheScan) {
    MinAreaRectFit fit;
    cv::RNG rng(0x4c0);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::vector<cv::Point2f>> sets = {
        {{0, 0}, {4, 0}, {4, 2}, {0, 2}},          // upright, both ways round
        {{0, 2}, {4, 2}, {4, 0}, {0, 0}},
        {{0, 0}, {4, 2}, {4, 0}, {0, 2}},          // crossed
        {{0, 0}, {2, 0}, {4, 0}, {2, 2}},          // three on a line
        {{0, 0}, {4, 0}, {4, 0}, {0, 2}},          // a corner twice
        {{1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{0, 0}, {1e-30f, 0}, {1e-30f, 1e-30f}, {0, 1e-30f}},
        {{0, 0}, {1e-44f, 0}, {1e-44f, 1e-44f}, {0, 1e-44f}},
        {{-3e38f, -3e38f}, {3e38f, -3e38f}, {3e38f, 3e38f}, {-3e38f, 3e38f}},
        {{0, 0}, {inf, 0}, {inf, 1}, {0, 1}},
        {{0, 0}, {nan, 0}, {1, 1}, {0, 1}},
        {{1e6f, 1e6f}, {1e6f + 0.0625f, 1e6f}, {1e6f + 0.0625f, 1e6f + 0.0625f},
         {1e6f, 1e6f + 0.0625f}},
    };
    // Slivers: one side shrinks toward nothing across the margin.
    for (int k = 0; k <= 40; ++k) {
        const float width = std::ldexp(1.0f, -k / 2) * (k % 2 ? 0.75f : 1.0f);
        sets.push_back({{10, 10}, {50, 30}, {50 - width, 30 + 2 * width}, {10 - width, 10 + 2 * width}});
    }
    // A corner pushed in toward the diagonal of the other three.
    for (int k = 0; k <= 30; ++k) {
        const float off = std::ldexp(1.0f, -k);
        sets.push_back({{0, 0}, {8, 0}, {8, 8}, {4 - off, 4 + off}});
    }
    for (int trial = 0; trial < 20000; ++trial) {
        const cv::Point2f center(rng.uniform(0.0f, 1280.0f), rng.uniform(0.0f, 1024.0f));
        cv::Size2f size(rng.uniform(0.0f, 60.0f), rng.uniform(0.0f, 60.0f));
        if (trial % 5 == 0) size.height = std::ldexp(size.height, -rng.uniform(5, 30));
        const float angle = trial % 7 == 0 ? static_cast<float>(rng.uniform(-2, 3) * 45)
                                           : rng.uniform(-180.0f, 180.0f);
        std::vector<cv::Point2f> corners = corners_of({center, size, angle});
        if (trial % 3 == 0) std::swap(corners[rng.uniform(0, 4)], corners[rng.uniform(0, 4)]);
        if (trial % 4 == 0) std::reverse(corners.begin(), corners.end());
        sets.push_back(corners);
    }
    for (const auto& points : sets) {
        if (!fits_like_scan(fit, points)) return;
        if (kOpenCvUnfused && !fits_like_opencv(fit, points)) return;
    }
}

TEST(MinAreaRectFit, DegenerateSetsFitAsOpenCV) {
    if (!kOpenCvUnfused) GTEST_SKIP() << "this OpenCV build may fuse multiply-adds";
    MinAreaRectFit fit;
    const std::vector<std::vector<cv::Point>> int_sets = {
        {{5, 7}},
        {{5, 7}, {5, 7}, {5, 7}},
        {{0, 0}, {4, 3}},
        {{0, 0}, {1, 1}, {2, 2}, {3, 3}},
        {{3, 3}, {0, 0}, {2, 2}, {1, 1}, {2, 2}},
        {{0, 5}, {0, 1}, {0, 3}},
        {{1, 0}, {4, 0}, {2, 0}},
        {{0, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 0}, {2, 2}},
    };
    for (const auto& points : int_sets) fits_like_opencv(fit, points);
    const std::vector<std::vector<cv::Point2f>> float_sets = {
        {{0.5f, 0.25f}},
        {{0.5f, 0.25f}, {0.75f, 0.25f}},
        {{-1e-7f, 0.0f}, {0.0f, 1e-7f}, {1e-7f, 0.0f}},
        {{1e6f, 1e6f}, {1e6f + 0.125f, 1e6f}, {1e6f, 1e6f + 0.125f}},
    };
    for (const auto& points : float_sets) fits_like_opencv(fit, points);
}

// Random noise opened or closed by a 3x3 square: blobs of every ragged shape.
void add_noise_masks(cv::RNG& rng, int count, std::vector<cv::Mat>& masks) {
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
    for (int k = 0; k < count; ++k) {
        cv::Mat noise(240, 320, CV_8UC1);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 2);
        noise *= 255;
        cv::morphologyEx(noise, noise, k % 2 ? cv::MORPH_OPEN : cv::MORPH_CLOSE, kernel);
        masks.push_back(noise);
    }
}

// Every contour of the benchmark frames' masks and of random masks, and the
// corners of each fit, refitted.
TEST(MinAreaRectFit, ContoursOfMasksFitAsOpenCV) {
    if (!kOpenCvUnfused) GTEST_SKIP() << "this OpenCV build may fuse multiply-adds";
    std::vector<cv::Mat> masks;
    ImagePreprocessor preprocessor;
    for (const auto& named : bench_frames::synthetic_frames())
        masks.push_back(preprocessor.get_mask(named.frame, "red"));
    cv::RNG rng(0x5eed);
    add_noise_masks(rng, 20, masks);
    MinAreaRectFit fit;
    for (const cv::Mat& mask : masks) {
        for (const std::vector<cv::Point>& contour : contours_of(mask)) {
            if (!fits_like_opencv(fit, contour)) return;
            if (!fits_like_opencv(fit, corners_of(cv::minAreaRect(contour)))) return;
        }
    }
}

// fit against fit_by_full_sort; returns false (with a failure) on a difference.
bool fits_like_full_sort(MinAreaRectFit& fit, const std::vector<cv::Point>& points) {
    const int count = static_cast<int>(points.size());
    const cv::RotatedRect expected = fit.fit_by_full_sort(points.data(), count);
    const cv::RotatedRect got = fit.fit(points.data(), count);
    const bool same = same_bits(expected, got);
    EXPECT_TRUE(same) << describe(points) << "\n  full sort " << expected.center << " "
                      << expected.size << " " << expected.angle << "\n  fit       " << got.center
                      << " " << got.size << " " << got.angle;
    return same;
}

// Integer points left out by the column bucketing must not change the fit:
// fit equals fit_by_full_sort, which sorts every point. This holds on every
// machine, whatever OpenCV's build. Few columns and rows give repeated
// points at a column's ends, whose input order picks the hull's start; the
// mask contours are the sets detection brings.
TEST(MinAreaRectFit, ColumnBucketingFitsAsTheFullSort) {
    struct IntCase {
        const char* name;
        int max_points;
        int span;
        int row_span;
    };
    const IntCase cases[] = {
        {"a few columns", 30, 4, 4},
        {"repeated points", 40, 2, 2},
        {"few wide rows", 60, 30, 2},
        {"few tall columns", 300, 3, 200},
        {"wide span", 80, 2000, 2000},
    };
    MinAreaRectFit fit;
    cv::RNG rng(0xb0c4);
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 10000; ++trial) {
            std::vector<cv::Point> points(static_cast<size_t>(rng.uniform(1, c.max_points + 1)));
            for (cv::Point& p : points)
                p = {rng.uniform(-c.span, c.span + 1), rng.uniform(-c.row_span, c.row_span + 1)};
            if (!fits_like_full_sort(fit, points)) return;
        }
    }
    SCOPED_TRACE("mask contours");
    ImagePreprocessor preprocessor;
    for (const auto& named : bench_frames::synthetic_frames())
        for (const std::vector<cv::Point>& contour :
             contours_of(preprocessor.get_mask(named.frame, "red")))
            if (!fits_like_full_sort(fit, contour)) return;
}

// A mask of `count` filled bars at random angles, lengths and widths (one
// or two pixels wide among them), some crossing, as lamps and clutter give.
cv::Mat random_bars(cv::RNG& rng, int count) {
    cv::Mat mask = cv::Mat::zeros(240, 320, CV_8UC1);
    for (int k = 0; k < count; ++k) {
        const cv::RotatedRect bar({rng.uniform(0.0f, 320.0f), rng.uniform(0.0f, 240.0f)},
                                  {rng.uniform(1.0f, 60.0f), rng.uniform(0.5f, 12.0f)},
                                  rng.uniform(-180.0f, 180.0f));
        cv::Point2f corners[4];
        bar.points(corners);
        cv::Point polygon[4];
        for (int i = 0; i < 4; ++i) polygon[i] = {cvRound(corners[i].x), cvRound(corners[i].y)};
        if (k % 5 == 0)
            cv::line(mask, polygon[0], polygon[2], 255, 1, cv::LINE_8);
        else
            cv::fillConvexPoly(mask, polygon, 4, 255, cv::LINE_8);
    }
    return mask;
}

// The hull the fit takes straight from the columns' ends must list the
// scan's corners, start and indices: fit equals fit_by_full_sort on every
// contour of random bars, noise, the benchmark frames and the real footage
// (both colours), on distinct points crowded onto few rows and columns
// (long straight edges, no repeated corner), and on hand-made sets: lines
// of every direction, one point many times, two columns, corners listed
// twice, outlines that list every boundary point.
TEST(MinAreaRectFit, HullFromColumnsFitsAsTheFullSort) {
    MinAreaRectFit fit;
    const bool check_opencv = kOpenCvUnfused;
    auto fits_alike = [&fit, check_opencv](const std::vector<cv::Point>& points) {
        return fits_like_full_sort(fit, points) && (!check_opencv || fits_like_opencv(fit, points));
    };

    std::vector<std::vector<cv::Point>> hand_made = {
        std::vector<cv::Point>(9, {5, 7}),
        {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}},
        {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}},
        {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {3, 3}, {2, 2}, {1, 1}},
        {{8, 0}, {7, 1}, {6, 2}, {5, 3}, {4, 4}, {5, 3}, {6, 2}, {7, 1}},
        {{0, 0}, {0, 5}, {1, 5}, {1, 0}, {0, 3}, {1, 2}, {0, 1}, {1, 4}},
        {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}, {2, 0}, {4, 2}, {2, 4}},
        {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {2, 1}, {2, 2}, {2, 3}, {1, 2}, {4, 4}},
        {{0, 2}, {1, 1}, {2, 0}, {3, 1}, {4, 2}, {3, 3}, {2, 4}, {1, 3}},
        {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}, {2, 2}, {1, 2}, {0, 2}, {0, 1}},
    };
    for (const std::vector<cv::Point>& points : hand_made)
        if (!fits_alike(points)) return;

    cv::RNG rng(0xc01);
    for (int trial = 0; trial < 20000; ++trial) {
        const int columns = rng.uniform(2, 12), rows = rng.uniform(1, 12);
        std::vector<cv::Point> points;
        for (int x = 0; x < columns; ++x)
            for (int y = 0; y < rows; ++y)
                if (rng.uniform(0, 3) == 0) points.push_back({x, y});
        if (points.empty()) continue;
        for (size_t i = points.size(); i > 1; --i)
            std::swap(points[i - 1], points[static_cast<size_t>(rng.uniform(0, static_cast<int>(i)))]);
        if (!fits_alike(points)) return;
    }

    std::vector<cv::Mat> masks;
    for (int k = 0; k < 40; ++k) masks.push_back(random_bars(rng, 10 + 10 * k));
    add_noise_masks(rng, 10, masks);
    ImagePreprocessor preprocessor;
    std::vector<cv::Mat> frames;
    for (const auto& named : bench_frames::synthetic_frames()) frames.push_back(named.frame);
    std::error_code error;  // no footage: the other masks still run
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(ARMOR_DATA_DIR) / "real", error)) {
        if (entry.path().extension() != ".jpg") continue;
        frames.push_back(cv::imread(entry.path().string(), cv::IMREAD_COLOR));
        ASSERT_FALSE(frames.back().empty()) << entry.path();
    }
    for (const cv::Mat& frame : frames)
        for (const char* color : {"red", "blue"}) masks.push_back(preprocessor.get_mask(frame, color));
    for (const cv::Mat& mask : masks)
        for (const std::vector<cv::Point>& contour : contours_of(mask))
            if (!fits_alike(contour)) return;
}

// A closed chain down the right ends of rows and back up their left ends,
// as a tracer hands out a shape with one run per row: `ends[r]` holds row
// r's left x in x and its right x in y. Upright stretches may keep their
// inner points (slanted ones always do), points may repeat, and the chain
// may start anywhere and go either way.
struct ChainStyle {
    bool keep_straight;  // every row's point, not only where a side's x changes
    int repeat_percent;  // chance that a point is listed twice in a row
    bool reverse;
};

std::vector<cv::Point> chain_of_rows(const std::vector<cv::Point>& ends, int top,
                                     const ChainStyle& style, cv::RNG& rng) {
    std::vector<cv::Point> chain;
    auto add = [&](cv::Point p) {
        if (!chain.empty() && chain.back() == p) return;
        chain.push_back(p);
        if (rng.uniform(0, 100) < style.repeat_percent) chain.push_back(p);
    };
    const int rows = static_cast<int>(ends.size());
    for (int r = 0; r < rows; ++r) {
        if (r == 0) add({ends[0].x, top});
        if (style.keep_straight || r == 0 || r == rows - 1 || ends[r].y != ends[r - 1].y ||
            ends[r].y != ends[r + 1].y)
            add({ends[r].y, top + r});
    }
    for (int r = rows - 1; r >= 0; --r) {
        if (style.keep_straight || r == 0 || r == rows - 1 || ends[r].x != ends[r - 1].x ||
            ends[r].x != ends[r + 1].x)
            add({ends[r].x, top + r});
    }
    while (chain.size() > 1 && chain.back() == chain.front()) chain.pop_back();
    if (style.reverse) std::reverse(chain.begin(), chain.end());
    std::rotate(chain.begin(), chain.begin() + rng.uniform(0, static_cast<int>(chain.size())),
                chain.end());
    return chain;
}

// Rows of a random shape: `kind` 0 wanders, 1 is a straight-sided slanted
// bar, 2 is one or two pixels wide.
std::vector<cv::Point> random_row_ends(int kind, cv::RNG& rng) {
    const int rows = rng.uniform(1, kind == 1 ? 40 : 12);
    std::vector<cv::Point> ends;
    int left = rng.uniform(-5, 6);
    const int slant = rng.uniform(-2, 3), width = rng.uniform(0, 6);
    for (int r = 0; r < rows; ++r) {
        if (kind == 0) {
            left += rng.uniform(-3, 4);
            ends.push_back({left, left + rng.uniform(0, 8)});
        } else if (kind == 1) {
            ends.push_back({left + slant * r, left + slant * r + width});
        } else {
            left += rng.uniform(-1, 2);
            ends.push_back({left, left + rng.uniform(0, 2)});
        }
    }
    return ends;
}

// Chains as a tracer hands them out, one run per row: shapes one or two
// pixels wide, straight sides with their inner points kept, repeated points,
// any start and either direction, where the hull's kept points, its start
// and its tie rules decide the bits. The fit must match the full sort on
// every machine and cv::minAreaRect where OpenCV's build does not fuse; a
// point moved off its row gives the same shapes out of row order.
TEST(MinAreaRectFit, ChainsOfRowsFitAsOpenCVAndTheFullSort) {
    const bool check_opencv = kOpenCvUnfused;
    MinAreaRectFit fit;
    auto fits_alike = [&fit, check_opencv](const std::vector<cv::Point>& points) {
        return fits_like_full_sort(fit, points) && (!check_opencv || fits_like_opencv(fit, points));
    };
    const ChainStyle styles[] = {
        {false, 0, false}, {true, 0, false}, {false, 0, true},
        {true, 0, true},   {false, 20, false}, {true, 30, true},
    };
    cv::RNG rng(0x70ad);
    for (int kind = 0; kind < 3; ++kind) {
        for (const ChainStyle& style : styles) {
            SCOPED_TRACE(testing::Message() << "shape " << kind << " straight "
                                            << style.keep_straight << " repeats "
                                            << style.repeat_percent << " reversed "
                                            << style.reverse);
            for (int trial = 0; trial < 2000; ++trial) {
                std::vector<cv::Point> chain =
                    chain_of_rows(random_row_ends(kind, rng), rng.uniform(-4, 5), style, rng);
                if (!fits_alike(chain)) return;
                cv::Point& moved = chain[static_cast<size_t>(
                    rng.uniform(0, static_cast<int>(chain.size())))];
                moved.y += rng.uniform(-3, 4);
                if (!fits_alike(chain)) return;
            }
        }
    }
}

}  // namespace

namespace {

// bounding_rect against cv::boundingRect: corners of rotated rectangles
// anywhere around the image (negative, whole and half coordinates, where the
// floor decides), and points outside the fast range, which OpenCV answers.
TEST(BoundingRect, MatchesOpenCVOnCornerSets) {
    cv::RNG rng(0xb0c5);
    auto expect_same = [](const std::vector<cv::Point2f>& points) {
        const cv::Rect expected = cv::boundingRect(points);
        const cv::Rect got = bounding_rect(points.data(), static_cast<int>(points.size()));
        EXPECT_EQ(expected, got) << describe(points);
        return expected == got;
    };
    for (int trial = 0; trial < 20000; ++trial) {
        const cv::Point2f center(rng.uniform(-50.0f, 1330.0f), rng.uniform(-50.0f, 1074.0f));
        cv::Size2f size(rng.uniform(0.0f, 60.0f), rng.uniform(0.0f, 60.0f));
        if (trial % 3 == 0) size = {std::round(size.width), std::round(size.height)};
        const float angle = trial % 5 == 0 ? 0.0f : rng.uniform(-180.0f, 180.0f);
        std::vector<cv::Point2f> corners = corners_of({center, size, angle});
        if (trial % 4 == 0)
            for (cv::Point2f& p : corners) p = {std::round(p.x * 2) / 2, std::round(p.y * 2) / 2};
        if (!expect_same(corners)) return;
    }
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::vector<cv::Point2f>> edge_sets = {
        {{-0.0f, 0.0f}, {0.0f, -0.0f}}, {{-0.5f, -1.0f}, {-1e-7f, 2.0f}}, {{3.0f, 4.0f}},
        {{2e9f, 1.0f}, {-2e9f, 5.0f}},  {{1.0f, 1.0f}, {inf, 2.0f}},
    };
    for (const auto& points : edge_sets) expect_same(points);
}

}  // namespace
