// ContourTracer against cv::findContours(RETR_EXTERNAL, CHAIN_APPROX_SIMPLE):
// the same contours, points and order on masks built to hit the border
// following's corner cases, on random masks dense enough to nest, and on the
// masks of the benchmark frames and of real footage.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ContourTracer.h"
#include "ImagePreprocessor.h"
#include "MaskBits.h"
#include "MaskRowScan.h"
#include "detection/packed_rows.h"
#include "fixtures/BenchFrames.h"

namespace {

using Contours = std::vector<std::vector<cv::Point>>;

Contours opencv_contours(const cv::Mat& mask) {
    Contours contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    return contours;
}

void expect_same_contours(const cv::Mat& mask, const std::string& what) {
    ContourTracer tracer;
    Contours traced;
    tracer.trace(mask, traced);
    const Contours expected = opencv_contours(mask);
    ASSERT_EQ(traced.size(), expected.size()) << what;
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(traced[k], expected[k]) << what << ": contour " << k;
    }
}

cv::Mat blank(int rows, int cols) { return cv::Mat::zeros(rows, cols, CV_8UC1); }

Contours in_place_contours(const ContourTracer& tracer) {
    Contours contours;
    for (size_t k = 0; k < tracer.contour_count(); ++k) {
        const ContourTracer::ContourView view = tracer.contour(k);
        contours.emplace_back(view.points, view.points + view.size);
    }
    return contours;
}

// The upright box of a contour's points, as an area in pixel-centre units.
double box_area(const std::vector<cv::Point>& contour) {
    const cv::Rect box = cv::boundingRect(contour);
    return static_cast<double>(box.width - 1) * (box.height - 1);
}

// `kept` (traced with the box bound `min_box`) against `all` (traced
// without): all's contours in order, less some whose box is below the bound,
// as many as the contours from runs that went missing.
void expect_only_small_run_contours_left_out(const Contours& kept, size_t kept_from_runs,
                                             const Contours& all, size_t all_from_runs,
                                             double min_box, const std::string& what) {
    size_t next = 0, left_out = 0;
    for (const std::vector<cv::Point>& contour : all) {
        if (next < kept.size() && kept[next] == contour) {
            ++next;
            continue;
        }
        ++left_out;
        EXPECT_LT(box_area(contour), min_box) << what << ": a contour left out";
    }
    EXPECT_EQ(next, kept.size()) << what << ": a contour out of order or not in the full list";
    EXPECT_EQ(left_out, all_from_runs - kept_from_runs) << what;
}

struct ShapeCase {
    const char* name;
    std::function<cv::Mat()> make;
};

const ShapeCase kShapes[] = {
    {"all background", [] { return blank(5, 7); }},
    {"one lone pixel",
     [] {
         cv::Mat m = blank(5, 5);
         m.at<uchar>(2, 2) = 255;
         return m;
     }},
    {"1x1 foreground", [] { return cv::Mat(1, 1, CV_8UC1, cv::Scalar(255)); }},
    {"single row", [] { return cv::Mat(1, 9, CV_8UC1, cv::Scalar(255)); }},
    {"single column", [] { return cv::Mat(9, 1, CV_8UC1, cv::Scalar(255)); }},
    {"all foreground, touching every edge", [] { return cv::Mat(17, 23, CV_8UC1, cv::Scalar(1)); }},
    {"two-pixel run and lone pixels at the corners",
     [] {
         cv::Mat m = blank(6, 8);
         m.at<uchar>(2, 3) = m.at<uchar>(2, 4) = 255;
         m.at<uchar>(0, 0) = m.at<uchar>(0, 7) = m.at<uchar>(5, 0) = m.at<uchar>(5, 7) = 255;
         return m;
     }},
    {"diagonal chains join 8-connected",
     [] {
         cv::Mat m = blank(12, 12);
         for (int i = 0; i < 10; ++i) m.at<uchar>(1 + i, 1 + i) = 255;
         for (int i = 0; i < 6; ++i) m.at<uchar>(1 + i, 10 - i) = 255;
         return m;
     }},
    {"ring holding a blob and a smaller ring, beside a bar",
     [] {
         cv::Mat m = blank(40, 60);
         cv::rectangle(m, cv::Rect(2, 2, 36, 36), 255, 3);
         cv::rectangle(m, cv::Rect(10, 10, 6, 6), 255, cv::FILLED);
         cv::rectangle(m, cv::Rect(20, 20, 12, 12), 255, 1);
         cv::rectangle(m, cv::Rect(24, 24, 3, 3), 255, cv::FILLED);
         cv::rectangle(m, cv::Rect(45, 5, 4, 30), 255, cv::FILLED);
         return m;
     }},
    {"open ring (a C) with a blob in its mouth",
     [] {
         cv::Mat m = blank(30, 30);
         cv::circle(m, cv::Point(15, 15), 10, 255, 2);
         cv::rectangle(m, cv::Rect(20, 12, 8, 6), 0, cv::FILLED);
         cv::rectangle(m, cv::Rect(17, 14, 2, 2), 255, cv::FILLED);
         return m;
     }},
    {"tilted ellipses, as lamps",
     [] {
         cv::Mat m = blank(80, 120);
         cv::ellipse(m, cv::RotatedRect({30, 40}, {8, 40}, 12), 255, cv::FILLED);
         cv::ellipse(m, cv::RotatedRect({90, 40}, {8, 40}, -20), 255, cv::FILLED);
         cv::ellipse(m, cv::RotatedRect({60, 10}, {30, 5}, 3), 255, cv::FILLED);
         return m;
     }},
    {"many holes in one block and a hole across two, with specks inside",
     [] {
         // Padded columns are one more than image columns: the scan's second
         // block starts at image column 63.
         cv::Mat m = blank(12, 140);
         cv::rectangle(m, cv::Rect(1, 1, 136, 10), 255, cv::FILLED);
         for (int x = 3; x < 60; x += 3) m.at<uchar>(3 + x % 2, x) = 0;
         cv::rectangle(m, cv::Rect(58, 6, 10, 4), 0, cv::FILLED);
         m.at<uchar>(7, 62) = m.at<uchar>(8, 63) = m.at<uchar>(7, 65) = 255;
         cv::rectangle(m, cv::Rect(100, 3, 20, 6), 0, cv::FILLED);
         cv::rectangle(m, cv::Rect(104, 5, 12, 2), 255, cv::FILLED);
         m.at<uchar>(5, 108) = 0;
         return m;
     }},
    {"any non-zero value is foreground",
     [] {
         cv::Mat m = blank(9, 12);
         const uchar values[] = {1, 7, 128, 200, 255};
         for (int x = 0; x < 12; ++x) m.at<uchar>(3, x) = values[x % 5];
         m.at<uchar>(6, 2) = 3;
         m.at<uchar>(6, 3) = 250;
         return m;
     }},
};

TEST(ContourTracerTest, ShapesTraceAsOpenCVTracesThem) {
    for (const ShapeCase& shape : kShapes) expect_same_contours(shape.make(), shape.name);
}

TEST(ContourTracerTest, RandomMasksOfOddSizesAndDensities) {
    // Widths around multiples of 64 put runs and borders across the scan's
    // blocks of the padded rows (two columns wider than the image).
    const cv::Size sizes[] = {{1, 64},  {64, 1},   {37, 29},  {62, 23},  {63, 23},
                              {64, 23}, {126, 31}, {127, 31}, {130, 17}, {200, 150}};
    const int densities_percent[] = {3, 30, 50, 75, 95};
    cv::RNG rng(0xc0de);
    for (const cv::Size size : sizes) {
        for (const int density : densities_percent) {
            cv::Mat noise(size, CV_8UC1);
            rng.fill(noise, cv::RNG::UNIFORM, 0, 100);
            const cv::Mat mask = noise < density;
            expect_same_contours(mask, std::to_string(size.width) + "x" +
                                           std::to_string(size.height) + " at " +
                                           std::to_string(density) + "%");
            // Opened and closed like the colour mask: blobs with holes and bays.
            cv::Mat cleaned;
            const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
            cv::morphologyEx(mask, cleaned, cv::MORPH_OPEN, kernel);
            cv::morphologyEx(cleaned, cleaned, cv::MORPH_CLOSE, kernel);
            expect_same_contours(cleaned, "cleaned " + std::to_string(size.width) + "x" +
                                              std::to_string(size.height) + " at " +
                                              std::to_string(density) + "%");
        }
    }
}

// Lamps, clutter, glare and thousands of blobs, in both colours' masks.
TEST(ContourTracerTest, MasksOfTheBenchmarkFramesAndRealFootage) {
    ImagePreprocessor preprocessor;
    for (const auto& named : bench_frames::synthetic_frames()) {
        for (const char* color : {"red", "blue"}) {
            expect_same_contours(preprocessor.get_mask(named.frame, color),
                                 named.name + " " + color);
        }
    }
    const std::filesystem::path real = std::filesystem::path(ARMOR_DATA_DIR) / "real";
    if (!std::filesystem::is_directory(real)) GTEST_SKIP() << "no real footage under " << real;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(real)) {
        if (entry.path().extension() != ".jpg") continue;
        const cv::Mat frame = cv::imread(entry.path().string(), cv::IMREAD_COLOR);
        ASSERT_FALSE(frame.empty()) << entry.path();
        for (const char* color : {"red", "blue"}) {
            expect_same_contours(preprocessor.get_mask(frame, color),
                                 entry.path().string() + " " + color);
        }
    }
}

// Every component of one run per row that fits in a few columns: the
// runs may widen, narrow, shift and touch diagonally, the shape may touch
// the image's edges. Lone pixels right of the shape on every row (two
// columns apart, so each is its own component) start only if the shape's
// run ends were marked as following marks them; the same shapes inside a
// ring must not be listed.
TEST(ContourTracerTest, EveryShapeOfOneRunPerRowTracesFromItsRuns) {
    constexpr int kWidth = 6, kMaxRows = 4;
    std::vector<std::pair<int, int>> runs;  // [first, last] columns
    for (int first = 0; first < kWidth; ++first)
        for (int last = first; last < kWidth; ++last) runs.push_back({first, last});
    const auto touch = [](std::pair<int, int> upper, std::pair<int, int> lower) {
        return lower.first <= upper.second + 1 && lower.second >= upper.first - 1;
    };
    ContourTracer tracer;
    Contours traced;
    size_t shapes = 0;
    std::vector<size_t> pick(1, 0);
    // Depth-first over run sequences, each row touching the one above.
    while (!pick.empty()) {
        const int rows = static_cast<int>(pick.size());
        for (const int offset : {0, 1}) {  // at the image's top-left corner, or inside
            {
                const int left = offset, top = offset;
                cv::Mat mask = blank(rows + top + 1, left + kWidth + 5);
                for (int r = 0; r < rows; ++r) {
                    const auto [first, last] = runs[pick[static_cast<size_t>(r)]];
                    mask.row(top + r).colRange(left + first, left + last + 1).setTo(255);
                    mask.at<uchar>(top + r, left + kWidth + 1 + 2 * (r % 2)) = 255;
                }
                const std::string name = "shape " + std::to_string(shapes) + " at (" +
                                         std::to_string(left) + ", " + std::to_string(top) + ")";
                tracer.trace(mask, traced);
                ASSERT_EQ(traced, opencv_contours(mask)) << name;
                EXPECT_EQ(tracer.contours_from_runs(), traced.size()) << name;
                if (offset == 1) {  // the same inside a ring: none listed but the ring
                    cv::Mat ringed;
                    cv::copyMakeBorder(mask, ringed, 2, 2, 2, 2, cv::BORDER_CONSTANT, 0);
                    cv::rectangle(ringed, cv::Rect(0, 0, ringed.cols, ringed.rows), 255, 1);
                    tracer.trace(ringed, traced);
                    ASSERT_EQ(traced, opencv_contours(ringed)) << name << " in a ring";
                }
            }
        }
        ++shapes;
        // The next sequence: one row more, or the next run of the last row
        // that touches the row above, dropping rows that have none left.
        const auto touches_above = [&](size_t row, size_t run) {
            return row == 0 || touch(runs[pick[row - 1]], runs[run]);
        };
        if (pick.size() < static_cast<size_t>(kMaxRows)) {
            size_t run = 0;
            while (!touches_above(pick.size(), run)) ++run;
            pick.push_back(run);
            continue;
        }
        while (!pick.empty()) {
            size_t run = pick.back() + 1;
            while (run < runs.size() && !touches_above(pick.size() - 1, run)) ++run;
            if (run < runs.size()) {
                pick.back() = run;
                break;
            }
            pick.pop_back();
        }
    }
    EXPECT_GT(shapes, runs.size());  // the walk went past the one-row shapes
}

// Random walks of runs, some wider than the tracer's window of columns or
// drifting out of it, with lines and tilted bars beside them; many touch and
// join into components of several runs a row, which are followed instead.
TEST(ContourTracerTest, RandomRunShapesBarsAndLines) {
    cv::RNG rng(0x4a11);
    ContourTracer tracer;
    Contours traced;
    size_t from_runs = 0, contours = 0;
    for (int trial = 0; trial < 300; ++trial) {
        cv::Mat mask = blank(rng.uniform(8, 120), rng.uniform(8, 200));
        const int shapes = rng.uniform(1, 12);
        for (int k = 0; k < shapes; ++k) {
            const int kind = rng.uniform(0, 4);
            const cv::Point at(rng.uniform(0, mask.cols), rng.uniform(0, mask.rows));
            if (kind == 0) {  // a walk of runs, each widening, narrowing or shifting
                const int max_width = rng.uniform(0, 3) == 0 ? 90 : 12;
                int first = at.x, last = std::min(at.x + rng.uniform(0, max_width), mask.cols - 1);
                for (int y = at.y; y < std::min(mask.rows, at.y + rng.uniform(1, 40)); ++y) {
                    mask.row(y).colRange(first, last + 1).setTo(255);
                    const int jump = rng.uniform(0, 4) == 0 ? 20 : 3;
                    const int next_first =
                        std::clamp(first + rng.uniform(-jump, jump + 1), 0, mask.cols - 1);
                    const int next_last =
                        std::clamp(last + rng.uniform(-jump, jump + 1), next_first, mask.cols - 1);
                    if (next_first > last + 1 || next_last < first - 1) break;
                    first = next_first;
                    last = next_last;
                }
            } else if (kind == 1) {
                const cv::Point to(rng.uniform(0, mask.cols), rng.uniform(0, mask.rows));
                cv::line(mask, at, to, 255, rng.uniform(1, 3), cv::LINE_8);
            } else if (kind == 2) {
                const cv::Size2f size(rng.uniform(1.0f, 8.0f), rng.uniform(2.0f, 50.0f));
                cv::ellipse(mask, cv::RotatedRect(at, size, rng.uniform(-90.0f, 90.0f)), 255,
                            cv::FILLED, rng.uniform(0, 2) == 0 ? cv::LINE_8 : cv::LINE_AA);
            } else {
                mask.at<uchar>(at) = static_cast<uchar>(rng.uniform(1, 256));
            }
        }
        tracer.trace(mask, traced);
        ASSERT_EQ(traced, opencv_contours(mask)) << "trial " << trial;
        from_runs += tracer.contours_from_runs();
        contours += traced.size();
    }
    // Both ways were taken.
    EXPECT_GT(from_runs, 0u);
    EXPECT_LT(from_runs, contours);
}

// Components of more than one run on some row, or reaching past the
// tracer's window of columns, are followed; the rest come from runs.
TEST(ContourTracerTest, OnlyComponentsOfOneRunPerRowComeFromRuns) {
    struct Case {
        const char* name;
        cv::Size size;
        std::vector<cv::Rect> filled;
        std::pair<cv::Point, cv::Point> line;  // drawn unless both ends are equal
        size_t from_runs;
    };
    const Case cases[] = {
        {"an upright bar", {10, 20}, {{3, 2, 3, 15}}, {}, 1},
        {"a U: two runs on its upper rows",
         {12, 12},
         {{2, 2, 2, 8}, {8, 2, 2, 8}, {2, 8, 8, 2}},
         {},
         0},
        {"an inverted U: two runs on its lower rows",
         {12, 12},
         {{2, 2, 8, 2}, {2, 2, 2, 8}, {8, 2, 2, 8}},
         {},
         0},
        {"a bar wider than the window", {100, 6}, {{1, 1, 90, 3}}, {}, 0},
        {"a diagonal drifting out of the window, beside a speck",
         {90, 80},
         {{80, 75, 1, 1}},
         {{70, 2}, {2, 70}},
         1},
    };
    ContourTracer tracer;
    Contours traced;
    for (const Case& c : cases) {
        cv::Mat mask = blank(c.size.height, c.size.width);
        for (const cv::Rect& rect : c.filled) mask(rect).setTo(255);
        if (c.line.first != c.line.second)
            cv::line(mask, c.line.first, c.line.second, 255, 1, cv::LINE_8);
        tracer.trace(mask, traced);
        EXPECT_EQ(traced, opencv_contours(mask)) << c.name;
        EXPECT_EQ(tracer.contours_from_runs(), c.from_runs) << c.name;
    }
}

// Following alone gives the same contours as the default, which takes the
// runs where it can.
TEST(ContourTracerTest, FollowingAloneMatchesTracingFromRuns) {
    ImagePreprocessor preprocessor;
    ContourTracer with_runs, following(false);
    Contours from_runs, followed;
    for (const auto& named : bench_frames::synthetic_frames()) {
        const cv::Mat mask = preprocessor.get_mask(named.frame, "red");
        with_runs.trace(mask, from_runs);
        following.trace(mask, followed);
        EXPECT_EQ(from_runs, followed) << named.name;
        EXPECT_EQ(following.contours_from_runs(), 0u) << named.name;
    }
}

// Components of one run per row whose box is just under, at and over the
// bound, and small ones beside, above and below kept ones: only those under
// the bound leave no contour; the scan still steps over their pixels, and a
// small component that is followed (a ring) keeps its contour.
TEST(ContourTracerTest, RunComponentsWithABoxUnderTheBoundLeaveNoContour) {
    constexpr double kMinBox = 30.0;
    cv::Mat mask = blank(40, 120);
    const auto runs = [&](int x, int y, std::vector<std::pair<int, int>> rows) {
        for (const auto& [first, last] : rows) mask.row(y++).colRange(x + first, x + last + 1) = 255;
    };
    runs(2, 2, {{0, 29}, {0, 29}});          // box 29 x 1: under
    runs(40, 2, {{0, 30}, {1, 30}});         // box 30 x 1: at the bound
    runs(80, 2, {{1, 31}, {0, 30}});         // box 31 x 1: over
    runs(2, 8, {{1, 14}, {0, 14}, {0, 14}}); // box 14 x 2: under
    runs(20, 8, {{1, 15}, {0, 15}, {0, 15}}); // box 15 x 2: at the bound
    runs(40, 8, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}});  // a diagonal, box 5 x 5: under
    runs(50, 8, {{0, 6}, {0, 6}, {0, 6}, {0, 6}, {0, 6}, {0, 5}});  // box 6 x 5: at the bound
    mask.at<uchar>(20, 5) = 255;                   // a lone pixel: box 0
    runs(8, 20, {{0, 40}, {0, 40}, {0, 40}});       // kept, right of the lone pixel
    runs(20, 24, {{0, 3}});                         // a run below it
    runs(60, 30, {{0, 2}, {0, 0}, {0, 2}});         // part of a ring: two runs a row
    runs(62, 31, {{0, 0}});
    ContourTracer tracer;
    Contours all;
    tracer.trace(mask, all);
    ASSERT_EQ(all, opencv_contours(mask));
    const size_t all_from_runs = tracer.contours_from_runs();
    const cv::Rect whole(0, 0, mask.cols, mask.rows);
    tracer.trace_in_place(mask, &whole, 1, nullptr, kMinBox);
    Contours expected;
    for (const std::vector<cv::Point>& contour : all)
        if (box_area(contour) >= kMinBox || contour.front() == cv::Point(60, 30))
            expected.push_back(contour);
    EXPECT_EQ(in_place_contours(tracer), expected);
    EXPECT_EQ(tracer.contours_from_runs(), all_from_runs - (all.size() - expected.size()));
    EXPECT_EQ(all.size() - expected.size(), 5u);  // three boxes under the bound, a pixel, a run
}

TEST(ContourTracerTest, ViewIntoALargerImageIsTracedAsItsOwnImage) {
    cv::Mat whole(50, 50, CV_8UC1, cv::Scalar(255));
    cv::rectangle(whole, cv::Rect(20, 20, 5, 5), 0, cv::FILLED);
    const cv::Mat view = whole(cv::Rect(10, 12, 30, 25));  // not continuous
    ASSERT_FALSE(view.isContinuous());
    expect_same_contours(view, "view");
}

TEST(ContourTracerTest, EachCallReplacesTheContoursOfTheLast) {
    ContourTracer tracer;
    Contours contours;
    cv::Mat many = blank(20, 20);
    for (int i = 0; i < 5; ++i) many.at<uchar>(2 + 3 * i, 2 + 3 * i) = 255;
    tracer.trace(many, contours);
    EXPECT_EQ(contours.size(), 5u);
    cv::Mat one = blank(8, 8);
    cv::rectangle(one, cv::Rect(2, 2, 3, 3), 255, cv::FILLED);
    tracer.trace(one, contours);
    EXPECT_EQ(contours, opencv_contours(one));
    tracer.trace(blank(3, 3), contours);
    EXPECT_TRUE(contours.empty());
}

// The stacked image trace_stacked stands for, built the plain way.
cv::Mat build_stack(const cv::Mat& image, const std::vector<cv::Rect>& bands) {
    int cols = 0, rows = -1;
    for (const cv::Rect& band : bands) {
        cols = std::max(cols, band.width);
        rows += band.height + 1;
    }
    cv::Mat stack = blank(rows, cols);
    int y = 0;
    for (const cv::Rect& band : bands) {
        image(band).copyTo(stack(cv::Rect(0, y, band.width, band.height)));
        y += band.height + 1;
    }
    return stack;
}

// The stacked contours moved back into the image: each by the offset of the
// band holding its first point, the last band starting at or above it.
Contours moved_back(Contours contours, const std::vector<cv::Rect>& bands) {
    std::vector<int> starts;
    int y = 0;
    for (const cv::Rect& band : bands) {
        starts.push_back(y);
        y += band.height + 1;
    }
    for (std::vector<cv::Point>& contour : contours) {
        const size_t k = static_cast<size_t>(
            std::upper_bound(starts.begin(), starts.end(), contour.front().y) - starts.begin() - 1);
        for (cv::Point& p : contour) p += cv::Point(bands[k].x, bands[k].y - starts[k]);
    }
    return contours;
}

TEST(ContourTracerTest, StackedBandsTraceAsTheImageTheyStackInto) {
    struct BandCase {
        const char* name;
        std::vector<cv::Rect> bands;
    };
    // Bands cut through blobs, touch the image's edges, differ in width
    // (zero fill to the right) and straddle the scan's 64-pixel blocks.
    const BandCase cases[] = {
        {"one band, the whole image", {{0, 0, 200, 150}}},
        {"one row", {{0, 75, 200, 1}}},
        {"narrow above wide", {{10, 0, 5, 20}, {0, 30, 200, 40}}},
        {"wide above narrow, at the bottom edge", {{0, 0, 200, 30}, {150, 140, 50, 10}}},
        {"widths around a block", {{0, 5, 62, 9}, {3, 20, 63, 9}, {7, 40, 64, 9}, {1, 60, 65, 9}}},
        {"overlapping, out of order", {{20, 50, 100, 60}, {0, 0, 130, 70}, {70, 10, 1, 1}}},
    };
    cv::RNG rng(0x5ac);
    cv::Mat noise(150, 200, CV_8UC1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 100);
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    // One tracer throughout: each case's copy lands on the last one's bytes.
    ContourTracer tracer;
    Contours traced;
    for (const int density : {60, 10}) {
        cv::Mat mask;
        cv::morphologyEx(noise < density, mask, cv::MORPH_CLOSE, kernel);
        // Each row's extent as the mask pass reports it, and rounded out to
        // whole 8-byte words as a producer may: both skip the same zero bytes.
        std::vector<mask_rows::RowExtent> exact, rounded;
        for (int y = 0; y < mask.rows; ++y) {
            const mask_rows::RowExtent row = mask_rows::row_extent(mask.ptr<uchar>(y), mask.cols);
            exact.push_back(row);
            rounded.push_back(
                row.empty() ? row
                            : mask_rows::RowExtent{row.first / 8 * 8,
                                                   std::min((row.end + 7) / 8 * 8, mask.cols)});
        }
        for (const BandCase& c : cases) {
            const Contours expected = opencv_contours(build_stack(mask, c.bands));
            const std::pair<const char*, const mask_rows::RowExtent*> extents[] = {
                {"no extents", nullptr},
                {"exact extents", exact.data()},
                {"rounded extents", rounded.data()}};
            for (const auto& [how, rows] : extents) {
                tracer.trace_stacked(mask, c.bands.data(), c.bands.size(), traced, rows);
                EXPECT_EQ(traced, expected) << c.name << " at " << density << "%, " << how;
                tracer.trace_in_place(mask, c.bands.data(), c.bands.size(), rows);
                EXPECT_EQ(in_place_contours(tracer), moved_back(expected, c.bands))
                    << c.name << " at " << density << "%, " << how << ", in place";
            }
        }
    }
}

// Tracing the rows' bits gives what tracing the mask's bytes gives, point
// for point and in the same order, with runs and with following alone. The
// tracers are kept from call to call, so each call lands on what the last
// one left in their planes.
class BitsAgainstBytes {
public:
    void expect_same(const cv::Mat& mask, const std::vector<cv::Rect>& bands, cv::RNG& rng,
                     const std::string& what) {
        pack_rows(mask, rng, rows_);
        for (const bool from_runs : {true, false}) {
            ContourTracer& from_bytes = from_runs ? bytes_ : bytes_following_;
            ContourTracer& from_bits = from_runs ? bits_ : bits_following_;
            from_bytes.trace_stacked(mask, bands.data(), bands.size(), expected_,
                                     rows_.extents().data());
            from_bits.trace_stacked(rows_, bands.data(), bands.size(), traced_);
            ASSERT_EQ(traced_, expected_) << what << (from_runs ? "" : ", following alone");
            const size_t all_from_runs = from_bytes.contours_from_runs();
            EXPECT_EQ(from_bits.contours_from_runs(), all_from_runs) << what;
            // In place: the same contours moved back, and with a box bound
            // only small contours from runs left out, the same from both.
            const Contours all = moved_back(expected_, bands);
            for (const double min_box : {0.0, 29.7, 200.0}) {
                const std::string how = what + (from_runs ? "" : ", following alone") +
                                        ", in place, box bound " + std::to_string(min_box);
                from_bytes.trace_in_place(mask, bands.data(), bands.size(),
                                          rows_.extents().data(), min_box);
                from_bits.trace_in_place(rows_, bands.data(), bands.size(), min_box);
                const Contours kept = in_place_contours(from_bits);
                ASSERT_EQ(kept, in_place_contours(from_bytes)) << how;
                if (min_box == 0.0 || !from_runs) {
                    ASSERT_EQ(kept, all) << how;
                }
                expect_only_small_run_contours_left_out(kept, from_bits.contours_from_runs(), all,
                                                        all_from_runs, min_box, how);
            }
        }
    }

private:
    MaskBits rows_;
    ContourTracer bytes_, bits_, bytes_following_{false}, bits_following_{false};
    Contours expected_, traced_;
};

TEST(ContourTracerTest, RowBitsTraceAsTheMaskBytes) {
    cv::RNG rng(0xb175);
    BitsAgainstBytes check;
    const auto whole = [](const cv::Mat& mask) {
        return std::vector<cv::Rect>{{0, 0, mask.cols, mask.rows}};
    };
    for (const ShapeCase& shape : kShapes) {
        const cv::Mat mask = shape.make();
        check.expect_same(mask, whole(mask), rng, shape.name);
    }
    // Widths around the words' 64 columns, and bands that start left of,
    // on and right of a word's first column, so the one-column shift into
    // the padded copy crosses words every way.
    const cv::Size sizes[] = {{1, 9}, {63, 20}, {64, 20}, {65, 20}, {129, 31}, {200, 150}};
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    for (const cv::Size size : sizes) {
        for (const int density : {5, 40, 90}) {
            cv::Mat noise(size, CV_8UC1);
            rng.fill(noise, cv::RNG::UNIFORM, 0, 100);
            cv::Mat mask;
            cv::morphologyEx(noise < density, mask, cv::MORPH_CLOSE, kernel);
            const std::string what = std::to_string(size.width) + "x" +
                                     std::to_string(size.height) + " at " +
                                     std::to_string(density) + "%";
            check.expect_same(mask, whole(mask), rng, what);
            if (size.width < 129) continue;
            const std::vector<cv::Rect> bands = {
                {64, 0, 65, 9}, {63, 10, 66, 5}, {65, 16, 1, 7}, {0, 24, 129, 3}, {1, 28, 127, 3}};
            check.expect_same(mask, bands, rng, what + " in bands");
        }
    }
    // The masks of the benchmark frames, whole and cut into the row bands
    // the detector traces.
    ImagePreprocessor preprocessor;
    for (const auto& named : bench_frames::synthetic_frames()) {
        for (const char* color : {"red", "blue"}) {
            const cv::Mat mask = preprocessor.get_mask(named.frame, color);
            check.expect_same(mask, whole(mask), rng, named.name + " " + color);
            std::vector<cv::Rect> bands;
            for (int y = 0; y < mask.rows;) {
                const mask_rows::RowExtent row =
                    mask_rows::row_extent(mask.ptr<uchar>(y), mask.cols);
                if (row.empty()) {
                    ++y;
                    continue;
                }
                int bottom = y + 1;
                int left = row.first, right = row.end;
                for (; bottom < mask.rows; ++bottom) {
                    const mask_rows::RowExtent next =
                        mask_rows::row_extent(mask.ptr<uchar>(bottom), mask.cols);
                    if (next.empty()) break;
                    left = std::min(left, next.first);
                    right = std::max(right, next.end);
                }
                bands.emplace_back(left, y, right - left, bottom - y);
                y = bottom;
            }
            if (!bands.empty())
                check.expect_same(mask, bands, rng, named.name + " " + color + " bands");
        }
    }
}

TEST(ContourTracerTest, RefusesRowsWithoutBitsAndBandsOutsideThem) {
    ContourTracer tracer;
    Contours contours;
    MaskBits rows;
    const cv::Rect whole(0, 0, 10, 10);
    rows.reset(10, 10, false);
    EXPECT_THROW(tracer.trace_stacked(rows, &whole, 1, contours), cv::Exception);
    rows.reset(10, 10, true);
    const cv::Rect bad[] = {{-1, 0, 5, 5}, {6, 0, 5, 5}, {0, 8, 5, 3}, {2, 2, 0, 4}};
    for (const cv::Rect& band : bad)
        EXPECT_THROW(tracer.trace_stacked(rows, &band, 1, contours), cv::Exception) << band;
    tracer.trace_stacked(rows, &whole, 1, contours);
    EXPECT_TRUE(contours.empty());
}

TEST(ContourTracerTest, RefusesBandsOutsideTheImageOrWithoutPixels) {
    ContourTracer tracer;
    Contours contours;
    const cv::Mat image = cv::Mat::zeros(10, 10, CV_8UC1);
    const cv::Rect bad[] = {{-1, 0, 5, 5}, {6, 0, 5, 5}, {0, 8, 5, 3}, {2, 2, 0, 4}, {2, 2, 4, 0}};
    for (const cv::Rect& band : bad) {
        const cv::Rect bands[] = {{0, 0, 10, 2}, band};
        EXPECT_THROW(tracer.trace_stacked(image, bands, 2, contours), cv::Exception) << band;
    }
}

TEST(ContourTracerTest, RefusesImagesThatAreNotSingleChannelBytes) {
    ContourTracer tracer;
    Contours contours;
    EXPECT_THROW(tracer.trace(cv::Mat::zeros(4, 4, CV_8UC3), contours), cv::Exception);
    EXPECT_THROW(tracer.trace(cv::Mat::zeros(4, 4, CV_32FC1), contours), cv::Exception);
}

}  // namespace
