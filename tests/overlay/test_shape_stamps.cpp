// ShapeStamper against plain cv::circle / cv::line: every frame it draws must
// be bit-identical to OpenCV's, on the stamped path and on the fallback, and
// the cache must stay bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ShapeStamper.h"
#include "support/SameImage.h"

namespace {

// Program colours, then ones that need saturating and rounding.
const cv::Scalar kColors[] = {cv::Scalar(0, 0, 255), cv::Scalar(255, 0, 0), cv::Scalar(0, 255, 0),
                              cv::Scalar(300, -5, 127.5), cv::Scalar(1e9, 0.49, 254.5)};

cv::Mat random_frame(cv::RNG& rng, cv::Size size, int type) {
    cv::Mat frame(size, type);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

const cv::Scalar& random_color(cv::RNG& rng) {
    return kColors[rng.uniform(0, static_cast<int>(std::size(kColors)))];
}

// Mostly inside, often across or beyond an edge, sometimes far away.
cv::Point random_point(cv::RNG& rng, cv::Size size, int i) {
    cv::Point p(rng.uniform(-30, size.width + 30), rng.uniform(-30, size.height + 30));
    if (i % 23 == 0) p.x = i % 2 ? -16384 : 16384;
    if (i % 29 == 0) p.y = i % 2 ? -16384 : 16384;
    return p;
}

// Among frames of camera size, where most shapes lie well inside.
struct Tally {
    int stamped = 0;
    int drawn = 0;
};

// Draws with the stamper and with OpenCV on copies of `frame`; both must match.
// Returns whether the stamper used a stamp.
template <typename Stamped, typename Plain>
bool compare(const cv::Mat& frame, Stamped stamped_draw, Plain plain_draw, Tally& tally,
             const std::string& what) {
    cv::Mat stamped = frame.clone();
    cv::Mat expected = frame.clone();
    const bool used_stamp = stamped_draw(stamped);
    plain_draw(expected);
    EXPECT_TRUE(identical(stamped, expected))
        << what << " on " << frame.cols << "x" << frame.rows << " type " << frame.type()
        << (used_stamp ? " (stamped)" : " (OpenCV)");
    if (frame.cols >= 640) {
        tally.stamped += used_stamp;
        ++tally.drawn;
    }
    return used_stamp;
}

const cv::Size kSizes[] = {{640, 480}, {1280, 1024}, {641, 481}, {97, 53}, {9, 7}, {1, 1}};
const int kTypes[] = {CV_8UC3, CV_8UC1};

TEST(ShapeStamper, CirclesMatchOpenCvOnRandomFramesAndPlaces) {
    ShapeStamper stamper;
    cv::RNG rng(1222);
    Tally tally;
    for (const cv::Size size : kSizes) {
        for (const int type : kTypes) {
            for (int i = 0; i < 150; ++i) {
                const cv::Mat frame = random_frame(rng, size, type);
                // The program's radii and thickness first, then others; some
                // beyond what is stamped, and a filled one (thickness -1).
                const int radius = i % 3 == 0 ? (i % 2 ? 8 : 10) : rng.uniform(0, 300);
                const int thickness = i % 3 == 0 ? 2 : rng.uniform(-1, 20);
                if (thickness == 0) continue;  // OpenCV refuses it
                const cv::Point center = random_point(rng, size, i);
                const cv::Scalar color = random_color(rng);
                compare(
                    frame,
                    [&](cv::Mat& f) { return stamper.circle(f, center, radius, color, thickness); },
                    [&](cv::Mat& f) {
                        cv::circle(f, center, radius, color, thickness, cv::LINE_8, 0);
                    },
                    tally,
                    "circle r " + std::to_string(radius) + " t " + std::to_string(thickness) +
                        " at " + std::to_string(center.x) + "," + std::to_string(center.y));
            }
        }
    }
    // Guards against a vacuous pass: many camera-size cases are stamped.
    EXPECT_GT(tally.stamped, tally.drawn / 4);
}

TEST(ShapeStamper, LinesMatchOpenCvOnRandomFramesAndPlaces) {
    ShapeStamper stamper;
    cv::RNG rng(2212);
    Tally tally;
    for (const cv::Size size : kSizes) {
        for (const int type : kTypes) {
            for (int i = 0; i < 200; ++i) {
                const cv::Mat frame = random_frame(rng, size, type);
                const int thickness = i % 2 == 0 ? 2 : rng.uniform(1, 20);
                const cv::Point from = random_point(rng, size, i);
                // Short bar edges and cross arms mostly, some longer than is
                // stamped, zero-length dots and far-away ends.
                const int reach = i % 5 == 0 ? 400 : 40;
                cv::Point to = from + cv::Point(rng.uniform(-reach, reach + 1),
                                                rng.uniform(-reach, reach + 1));
                if (i % 31 == 0) to = from;
                if (i % 37 == 0) to = cv::Point(i % 2 ? -16384 : 16384, to.y);
                const cv::Scalar color = random_color(rng);
                compare(
                    frame, [&](cv::Mat& f) { return stamper.line(f, from, to, color, thickness); },
                    [&](cv::Mat& f) { cv::line(f, from, to, color, thickness, cv::LINE_8, 0); },
                    tally,
                    "line t " + std::to_string(thickness) + " from " + std::to_string(from.x) +
                        "," + std::to_string(from.y) + " to " + std::to_string(to.x) + "," +
                        std::to_string(to.y));
            }
        }
    }
    EXPECT_GT(tally.stamped, tally.drawn / 4);
}

// The box of the pixels cv::line paints for this extent and thickness,
// relative to its start point, from a drawing on a canvas that clips nothing.
cv::Rect painted_box(cv::Point extent, int thickness) {
    const int pad = thickness + 4;
    const cv::Point start(pad + std::max(-extent.x, 0), pad + std::max(-extent.y, 0));
    cv::Mat canvas = cv::Mat::zeros(std::abs(extent.y) + 2 * pad + 1,
                                    std::abs(extent.x) + 2 * pad + 1, CV_8UC1);
    cv::line(canvas, start, start + extent, cv::Scalar::all(255), thickness, cv::LINE_8, 0);
    return cv::boundingRect(canvas) - start;
}

TEST(ShapeStamper, LinesNearAndAcrossEveryBorderMatchOpenCv) {
    // Each line is placed so its pixels end from 2 px inside to 12 px beyond
    // a border or a corner, at several places along the border: touching it
    // they need no clipping, across it OpenCV's clipping moves the polygon's
    // edges, and the stamp drawn against the same borders must follow. On a
    // frame narrower than the line, crossing both borders, OpenCV draws.
    ShapeStamper stamper;
    cv::RNG rng(9021);
    Tally tally;
    for (const cv::Size size : {cv::Size(48, 40), cv::Size(11, 9)}) {
        const bool roomy = size.width > 40;
        for (const int thickness : {2, 1, 3, 4, 7, 16}) {
            const int reach = thickness == 2 ? 14 : 9;
            const int stride = thickness == 2 ? 1 : 3;
            for (int dx = -reach; dx <= reach; dx += stride) {
                for (int dy = -reach; dy <= reach; dy += stride) {
                    const cv::Point extent(dx, dy);
                    const cv::Rect box = painted_box(extent, thickness);
                    const cv::Mat frame = random_frame(rng, size, kTypes[(dx + dy) & 1]);
                    for (int gap = -12; gap <= 2; ++gap) {
                        // From where the box's left/top edge is `gap` px
                        // inside the frame, or its right/bottom edge.
                        const int left = gap - box.x;
                        const int top = gap - box.y;
                        const int right = size.width - gap - box.br().x;
                        const int bottom = size.height - gap - box.br().y;
                        const int mid_x = (size.width - box.width) / 2 - box.x;
                        const int mid_y = (size.height - box.height) / 2 - box.y;
                        for (const int along : {0, -3, 4}) {
                            const cv::Point starts[] = {
                                {left, mid_y + along}, {right, mid_y + along},
                                {mid_x + along, top},  {mid_x + along, bottom},
                                {left, top},           {right, bottom},
                                {left, bottom},        {right, top}};
                            for (const cv::Point from : starts) {
                                const cv::Point to = from + extent;
                                const cv::Scalar color = random_color(rng);
                                const bool stamped = compare(
                                    frame,
                                    [&](cv::Mat& f) {
                                        return stamper.line(f, from, to, color, thickness);
                                    },
                                    [&](cv::Mat& f) {
                                        cv::line(f, from, to, color, thickness, cv::LINE_8, 0);
                                    },
                                    tally,
                                    "line t " + std::to_string(thickness) + " extent " +
                                        std::to_string(dx) + "," + std::to_string(dy) + " from " +
                                        std::to_string(from.x) + "," + std::to_string(from.y) +
                                        " on " + std::to_string(size.width) + "x" +
                                        std::to_string(size.height));
                                // Where no line spans the frame, none goes to OpenCV.
                                if (roomy) {
                                    EXPECT_TRUE(stamped)
                                        << thickness << " " << dx << "," << dy << " gap " << gap;
                                }
                                if (HasFailure()) return;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(ShapeStamper, EveryPlaceOfTheProgramsCirclesMatches) {
    // The overlays' circles (radius 10 and 8, thickness 2) at every centre of
    // a small frame, edges included: the stamp must move with its centre
    // exactly and hand over to OpenCV wherever clipping starts.
    ShapeStamper stamper;
    const cv::Mat frame(60, 640, CV_8UC3, cv::Scalar(20, 30, 40));
    Tally tally;
    for (const int radius : {10, 8}) {
        for (int y = -12; y < frame.rows + 12; ++y) {
            for (int x = -12; x < 60; ++x) {
                compare(
                    frame,
                    [&](cv::Mat& f) {
                        return stamper.circle(f, {x, y}, radius, {0, 255, 0}, 2);
                    },
                    [&](cv::Mat& f) {
                        cv::circle(f, {x, y}, radius, {0, 255, 0}, 2, cv::LINE_8, 0);
                    },
                    tally, "circle r " + std::to_string(radius));
                if (HasFailure()) return;
            }
        }
    }
    EXPECT_GT(tally.stamped, 0);
}

TEST(ShapeStamper, RepeatedDrawsHitTheCacheAndStayBounded) {
    ShapeStamper stamper(8);
    cv::Mat frame(200, 200, CV_8UC3, cv::Scalar::all(0));
    for (int i = 0; i < 40; ++i) {
        // Forty different extents through a cache of eight.
        cv::Mat stamped = frame.clone();
        cv::Mat expected = frame.clone();
        EXPECT_TRUE(stamper.line(stamped, {100, 100}, {100 + i, 130}, {0, 0, 255}, 2));
        cv::line(expected, {100, 100}, {100 + i, 130}, {0, 0, 255}, 2, cv::LINE_8, 0);
        EXPECT_TRUE(identical(stamped, expected)) << i;
        EXPECT_LE(stamper.cached_stamps(), 8u);
    }
    // A hit draws what the first use drew.
    cv::Mat first = frame.clone();
    cv::Mat again = frame.clone();
    EXPECT_TRUE(stamper.circle(first, {50, 60}, 10, {0, 255, 0}, 2));
    EXPECT_TRUE(stamper.circle(again, {50, 60}, 10, {0, 255, 0}, 2));
    EXPECT_TRUE(identical(first, again));
}

TEST(ShapeStamper, LinesAcrossTheBorderThroughACacheOfOne) {
    // Each such line needs its own stamp and the stamp of its extent: the
    // second empties a cache of one, which must not drop what is painted.
    ShapeStamper stamper(1);
    const cv::Mat frame(60, 80, CV_8UC3, cv::Scalar(40, 50, 60));
    for (int i = 0; i < 12; ++i) {
        const cv::Point from(i - 4, 10 + 3 * i);
        const cv::Point to = from + cv::Point(9 - i, 14);
        cv::Mat stamped = frame.clone();
        cv::Mat expected = frame.clone();
        EXPECT_TRUE(stamper.line(stamped, from, to, {0, 0, 255}, 2)) << i;
        cv::line(expected, from, to, {0, 0, 255}, 2, cv::LINE_8, 0);
        EXPECT_TRUE(identical(stamped, expected)) << i;
        EXPECT_LE(stamper.cached_stamps(), 1u);
    }
}

TEST(ShapeStamper, ClearedCacheRendersTheSameStampsAgain) {
    ShapeStamper stamper;
    cv::Mat first(120, 120, CV_8UC3, cv::Scalar::all(0));
    ASSERT_TRUE(stamper.circle(first, {60, 60}, 15, {0, 255, 0}, 2));
    ASSERT_TRUE(stamper.line(first, {10, 10}, {90, 40}, {0, 0, 255}, 2));
    ASSERT_EQ(stamper.cached_stamps(), 2u);
    stamper.clear_cache();
    EXPECT_EQ(stamper.cached_stamps(), 0u);
    cv::Mat again(120, 120, CV_8UC3, cv::Scalar::all(0));
    ASSERT_TRUE(stamper.circle(again, {60, 60}, 15, {0, 255, 0}, 2));
    ASSERT_TRUE(stamper.line(again, {10, 10}, {90, 40}, {0, 0, 255}, 2));
    EXPECT_TRUE(identical(again, first));
}

TEST(ShapeStamper, FramesItCannotPaintGoToOpenCv) {
    ShapeStamper stamper;
    // 16-bit and four-channel frames draw through OpenCV, identically.
    for (const int type : {CV_16UC3, CV_8UC4, CV_32FC1}) {
        const cv::Mat frame(50, 50, type, cv::Scalar::all(0));
        cv::Mat stamped = frame.clone();
        cv::Mat expected = frame.clone();
        EXPECT_FALSE(stamper.circle(stamped, {25, 25}, 10, {0, 255, 0}, 2));
        cv::circle(expected, {25, 25}, 10, {0, 255, 0}, 2, cv::LINE_8, 0);
        EXPECT_TRUE(identical(stamped, expected)) << type;
    }
    // A view into a larger image: nothing outside the view changes.
    cv::Mat big(100, 100, CV_8UC3, cv::Scalar::all(7));
    cv::Mat expected_big = big.clone();
    cv::Mat view = big(cv::Rect(30, 30, 40, 40));
    cv::Mat expected_view = expected_big(cv::Rect(30, 30, 40, 40));
    stamper.line(view, {5, 5}, {30, 35}, {0, 0, 255}, 2);
    cv::line(expected_view, {5, 5}, {30, 35}, {0, 0, 255}, 2, cv::LINE_8, 0);
    EXPECT_TRUE(identical(big, expected_big));
    // Extreme ends never overflow the extent arithmetic.
    cv::Mat frame(50, 50, CV_8UC3, cv::Scalar::all(0));
    EXPECT_FALSE(stamper.line(frame, {INT_MIN, 0}, {INT_MAX, 0}, {0, 0, 255}, 1));
}

}  // namespace
