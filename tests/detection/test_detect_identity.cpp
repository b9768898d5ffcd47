// The optimised detector against the straightforward one: on every mask the
// validated bars and the plates must agree bit for bit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ArmorDetector.h"
#include "ImagePreprocessor.h"
#include "MaskBits.h"
#include "MaskRowScan.h"
#include "SyntheticScene.h"
#include "fixtures/BenchFrames.h"
#include "fixtures/ParamProfiles.h"
#include "reference/ReferenceDetector.h"
#include "detection/detect_bars.h"
#include "detection/packed_rows.h"
#include "detection/test_detect_fields.h"
#include "detection/test_detect_peer.h"

namespace {

using Peer = ArmorDetectorTestPeer;

// Reports the first differing field of the first differing bar, floats with ==.
::testing::AssertionResult same_bar(const LightBar& a, const LightBar& b) {
    if (!(a.center == b.center)) return ::testing::AssertionFailure() << "center";
    if (!(a.size == b.size)) return ::testing::AssertionFailure() << "size";
    if (!(a.angle == b.angle)) return ::testing::AssertionFailure() << "angle";
    if (!(a.angle_rad == b.angle_rad)) return ::testing::AssertionFailure() << "angle_rad";
    if (!(a.area == b.area)) return ::testing::AssertionFailure() << "area";
    if (a.center_line != b.center_line) return ::testing::AssertionFailure() << "center_line";
    if (!(a.center_line_length == b.center_line_length))
        return ::testing::AssertionFailure() << "center_line_length";
    if (a.box != b.box) return ::testing::AssertionFailure() << "box";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_bars(const std::vector<LightBar>& a,
                                     const std::vector<LightBar>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "bar count " << a.size() << " vs " << b.size();
    for (size_t k = 0; k < a.size(); ++k) {
        ::testing::AssertionResult r = same_bar(a[k], b[k]);
        if (!r) return r << " of bar " << k;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_plates(const std::vector<ArmorPlate>& a,
                                       const std::vector<ArmorPlate>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "plate count " << a.size() << " vs " << b.size();
    for (size_t k = 0; k < a.size(); ++k) {
        if (a[k].color != b[k].color) return ::testing::AssertionFailure() << "color of " << k;
        if (!(a[k].center == b[k].center))
            return ::testing::AssertionFailure() << "center of plate " << k;
        if (!(a[k].confidence == b[k].confidence))
            return ::testing::AssertionFailure() << "confidence of plate " << k;
        ::testing::AssertionResult first = same_bar(a[k].pair.first, b[k].pair.first);
        if (!first) return first << " of pair.first of plate " << k;
        ::testing::AssertionResult second = same_bar(a[k].pair.second, b[k].pair.second);
        if (!second) return second << " of pair.second of plate " << k;
        if (a[k].corners_2d != b[k].corners_2d)
            return ::testing::AssertionFailure() << "corners_2d of plate " << k;
    }
    return ::testing::AssertionSuccess();
}

// Each row's non-zero columns, found byte by byte, as a mask producer would hand them in.
std::vector<mask_rows::RowExtent> plain_row_extents(const cv::Mat& mask) {
    std::vector<mask_rows::RowExtent> rows(static_cast<size_t>(mask.rows));
    for (int y = 0; y < mask.rows; ++y) {
        const uchar* row = mask.ptr<uchar>(y);
        int first = 0;
        while (first < mask.cols && row[first] == 0) ++first;
        if (first == mask.cols) continue;
        int end = mask.cols;
        while (row[end - 1] == 0) --end;
        rows[static_cast<size_t>(y)] = {first, end};
    }
    return rows;
}

// Every overload of detect against the reference: from the mask alone,
// with the row extents handed in, and from the rows' bits.
void expect_same_detection(const cv::Mat& mask, const std::string& color) {
    ArmorDetector fast;
    ReferenceArmorDetector reference;
    std::vector<LightBar> fast_bars, hinted_bars, reference_bars;
    std::vector<ArmorPlate> fast_plates, hinted_plates, reference_plates;
    fast.detect(mask, color, fast_bars, fast_plates);
    reference.detect(mask, color, reference_bars, reference_plates);
    EXPECT_TRUE(same_bars(fast_bars, reference_bars));
    EXPECT_TRUE(same_plates(fast_plates, reference_plates));
    ArmorDetector hinted;
    hinted.detect(mask, plain_row_extents(mask), color, hinted_bars, hinted_plates);
    EXPECT_TRUE(same_bars(hinted_bars, reference_bars)) << "with row extents";
    EXPECT_TRUE(same_plates(hinted_plates, reference_plates)) << "with row extents";
    cv::RNG rng(mask.rows * 131 + mask.cols);
    MaskBits rows;
    pack_rows(mask, rng, rows);
    ArmorDetector from_bits;
    from_bits.detect(mask, rows, color, hinted_bars, hinted_plates);
    EXPECT_TRUE(same_bars(hinted_bars, reference_bars)) << "from the rows' bits";
    EXPECT_TRUE(same_plates(hinted_plates, reference_plates)) << "from the rows' bits";
}

// ---------------------------------------------------------------- generated masks

struct FieldCase {
    const char* name;
    std::function<cv::Mat()> make;
};

class GeneratedMasks : public ::testing::TestWithParam<FieldCase> {};

TEST_P(GeneratedMasks, MatchTheReference) { expect_same_detection(GetParam().make(), "red"); }

cv::Mat random_specks(cv::Size size, int count, int speck_size, uint64_t seed) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    cv::RNG rng(seed);
    for (int k = 0; k < count; ++k)
        cv::rectangle(mask,
                      cv::Rect(rng.uniform(0, size.width), rng.uniform(0, size.height), speck_size,
                               speck_size),
                      255, cv::FILLED);
    return mask;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, GeneratedMasks,
    ::testing::Values(
        FieldCase{"sparse_vga",
                  [] {
                      return detect_fields::blob_field({640, 480}, 100, 1);
                  }},
        FieldCase{"grid_odd_size",
                  [] {
                      return detect_fields::blob_field({641, 479}, 1000, 2);
                  }},
        FieldCase{"grid_tall_odd",
                  [] {
                      return detect_fields::blob_field({333, 777}, 700, 3);
                  }},
        FieldCase{"grid_3000",
                  [] {
                      return detect_fields::blob_field({1280, 1024}, 3000, 4);
                  }},
        FieldCase{"grid_10000",
                  [] {
                      return detect_fields::blob_field({1280, 1024}, 10000, 42);
                  }},
        FieldCase{"grid_14000",
                  [] {
                      return detect_fields::blob_field({1280, 1024}, 14000, 5);
                  }},
        FieldCase{"scattered_clusters",
                  [] {
                      return detect_fields::scattered_field({1280, 1024}, 3000, 40, 6);
                  }},
        FieldCase{"scattered_dense_small",
                  [] {
                      return detect_fields::scattered_field({640, 480}, 6000, 12, 7);
                  }},
        FieldCase{"scattered_long_bars",
                  [] {
                      return detect_fields::scattered_field({1280, 1024}, 400, 300, 8);
                  }},
        FieldCase{"scattered_tiny_image",
                  [] {
                      return detect_fields::scattered_field({37, 23}, 12, 10, 9);
                  }},
        FieldCase{"single_pixel_specks",
                  [] {
                      return random_specks({640, 480}, 3000, 1, 10);
                  }},
        FieldCase{"small_square_specks",
                  [] {
                      return random_specks({640, 480}, 3000, 3, 11);
                  }},
        FieldCase{"full_mask", [] { return cv::Mat(480, 640, CV_8UC1, cv::Scalar(255)); }}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- sparse masks
//
// Extraction traces only the bands of rows that hold foreground when most
// rows are empty. These masks put foreground where a band could be cut
// wrongly: blobs that widen from one row to the next, one empty row apart, on
// every frame edge, in widths around the row scan's step, and in masks one
// pixel wide or tall; dense ones are traced whole.

::testing::AssertionResult same_candidates(const std::vector<LightBar>& a,
                                           const std::vector<LightBar>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure()
               << "candidate count " << a.size() << " vs " << b.size();
    for (size_t k = 0; k < a.size(); ++k) {
        ::testing::AssertionResult r = same_bar(a[k], b[k]);
        if (!r) return r << " of candidate " << k;
    }
    return ::testing::AssertionSuccess();
}

void expect_same_extraction(const cv::Mat& mask) {
    ArmorDetector fast;
    ReferenceArmorDetector reference;
    EXPECT_TRUE(
        same_candidates(Peer::extract(fast, mask), reference.extract_initial_light_bars(mask)));
    expect_same_detection(mask, "red");
}

void fill_ellipse(cv::Mat& mask, cv::Point center, cv::Size axes, double angle) {
    cv::ellipse(mask, center, axes, angle, 0, 360, 255, cv::FILLED);
}

// A narrow stem running into a slab as wide as the frame: the rows widen
// abruptly inside one blob. The frame is tall so most rows stay empty.
cv::Mat stem_into_slab() {
    cv::Mat mask = cv::Mat::zeros(720, 640, CV_8UC1);
    cv::rectangle(mask, cv::Rect(300, 10, 6, 80), 255, cv::FILLED);
    fill_ellipse(mask, {303, 10}, {3, 6}, 0);  // rounded so the blob has many contour points
    cv::rectangle(mask, cv::Rect(0, 90, 640, 12), 255, cv::FILLED);
    fill_ellipse(mask, {40, 200}, {6, 20}, 30);  // a later band
    // A wide blob narrowing into a stem, the other way round.
    fill_ellipse(mask, {500, 160}, {120, 8}, 0);
    cv::rectangle(mask, cv::Rect(498, 160, 5, 60), 255, cv::FILLED);
    return mask;
}

// Lamps in rows of blobs one empty row apart, each row shifted sideways, plus
// a few far below.
cv::Mat rows_one_empty_row_apart() {
    cv::Mat mask = cv::Mat::zeros(480, 640, CV_8UC1);
    int top = 3;
    for (int row = 0; row < 6; ++row) {
        const int height = 10 + 4 * row;
        for (int k = 0; k < 3; ++k)
            cv::rectangle(mask, cv::Rect(20 + 90 * row + 30 * k, top, 8, height), 255, cv::FILLED);
        fill_ellipse(mask, {600 - 70 * row, top + height / 2}, {4, height / 2 - 1}, 10.0 * row);
        top += height + 1;  // exactly one all-zero row before the next
    }
    fill_ellipse(mask, {100, 400}, {5, 25}, 80);
    fill_ellipse(mask, {560, 460}, {6, 18}, 100);
    return mask;
}

// Blobs cut by every edge and corner of the frame.
cv::Mat blobs_on_the_edges(cv::Size size) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    const int w = size.width, h = size.height;
    for (const cv::Point center :
         {cv::Point(0, 0), cv::Point(w - 1, 0), cv::Point(0, h - 1), cv::Point(w - 1, h - 1),
          cv::Point(w / 2, 0), cv::Point(w / 2, h - 1), cv::Point(0, h / 2),
          cv::Point(w - 1, h / 2), cv::Point(w / 3, 2), cv::Point(w - 3, 2 * h / 3)})
        fill_ellipse(mask, center, {5, 14}, 20);
    return mask;
}

// Lamps near the right edge of rows whose width is just off the scan step.
cv::Mat lamps_at_row_ends(int cols) {
    cv::Mat mask = cv::Mat::zeros(120, cols, CV_8UC1);
    fill_ellipse(mask, {cols - 4, 30}, {4, 16}, 5);
    fill_ellipse(mask, {3, 80}, {4, 16}, 170);
    cv::rectangle(mask, cv::Rect(cols - 1, 100, 1, 12), 255, cv::FILLED);
    cv::rectangle(mask, cv::Rect(cols / 2, 100, 1, 12), 255, cv::FILLED);
    return mask;
}

// Runs in a mask one pixel tall (or, transposed, one pixel wide).
cv::Mat single_line(int length, bool vertical) {
    cv::Mat mask = cv::Mat::zeros(1, length, CV_8UC1);
    mask.colRange(0, 3).setTo(255);
    mask.colRange(length / 2, length / 2 + 40).setTo(255);
    mask.colRange(length - 7, length).setTo(255);
    return vertical ? cv::Mat(mask.t()) : mask;
}

// A ring around a lamp, and a ring whose hole holds another ring: only the
// outer contours count.
cv::Mat nested_rings() {
    cv::Mat mask = cv::Mat::zeros(300, 400, CV_8UC1);
    cv::ellipse(mask, {100, 150}, {60, 120}, 0, 0, 360, 255, 8);
    fill_ellipse(mask, {100, 150}, {6, 30}, 15);
    cv::ellipse(mask, {300, 150}, {80, 130}, 0, 0, 360, 255, 6);
    cv::ellipse(mask, {300, 150}, {40, 80}, 0, 0, 360, 255, 6);
    fill_ellipse(mask, {300, 150}, {5, 20}, 170);
    return mask;
}

// Foreground of other non-zero values: anything but 0 is foreground.
cv::Mat odd_values() {
    cv::Mat mask = detect_fields::blob_field({320, 240}, 60, 31);
    cv::Mat top = mask.rowRange(0, 120), bottom = mask.rowRange(120, 240);
    top.setTo(1, top);
    bottom.setTo(128, bottom);
    return mask;
}

// Foreground only in the last row, or only in the last column.
cv::Mat last_row_or_column(bool column) {
    cv::Mat mask = cv::Mat::zeros(97, 131, CV_8UC1);
    fill_ellipse(mask, {60, 96}, {5, 14}, 10);
    mask(cv::Rect(100, 96, 31, 1)).setTo(255);
    return column ? cv::Mat(mask.t()) : mask;
}

// Dozens of lamps, each in rows of its own, at widely varying columns: many
// bands, joined into runs whose widths differ.
cv::Mat staircase_of_lamps() {
    cv::Mat mask = cv::Mat::zeros(1024, 1280, CV_8UC1);
    cv::RNG rng(41);
    // Lamps 11 rows tall about 29 rows apart leave most rows empty.
    for (int top = 2; top + 14 < mask.rows; top += 14 + rng.uniform(0, 30)) {
        const int x = rng.uniform(4, mask.cols - 4);
        fill_ellipse(mask, {x, top + 5}, {2 + rng.uniform(0, 3), 5}, rng.uniform(0.0, 180.0));
    }
    return mask;
}

// One band as wide as the frame (lamps at both edges) between narrow ones.
cv::Mat wide_band_between_narrow_ones() {
    cv::Mat mask = cv::Mat::zeros(720, 1280, CV_8UC1);
    fill_ellipse(mask, {600, 60}, {5, 20}, 10);
    fill_ellipse(mask, {640, 130}, {5, 20}, 170);
    fill_ellipse(mask, {6, 300}, {5, 20}, 0);
    fill_ellipse(mask, {1273, 310}, {5, 20}, 5);
    fill_ellipse(mask, {700, 500}, {5, 20}, 20);
    fill_ellipse(mask, {730, 505}, {5, 20}, 20);
    fill_ellipse(mask, {650, 690}, {6, 28}, 90);
    return mask;
}

class SparseMasks : public ::testing::TestWithParam<FieldCase> {};

TEST_P(SparseMasks, ExtractAndDetectLikeTheReference) { expect_same_extraction(GetParam().make()); }

INSTANTIATE_TEST_SUITE_P(
    Bands, SparseMasks,
    ::testing::Values(
        FieldCase{"stem_into_slab", stem_into_slab},
        FieldCase{"rows_one_empty_row_apart", rows_one_empty_row_apart},
        FieldCase{"edges_vga",
                  [] {
                      return blobs_on_the_edges({640, 480});
                  }},
        FieldCase{"edges_small_odd",
                  [] {
                      return blobs_on_the_edges({45, 31});
                  }},
        FieldCase{"row_ends_63", [] { return lamps_at_row_ends(63); }},
        FieldCase{"row_ends_64", [] { return lamps_at_row_ends(64); }},
        FieldCase{"row_ends_65", [] { return lamps_at_row_ends(65); }},
        FieldCase{"row_ends_129", [] { return lamps_at_row_ends(129); }},
        FieldCase{"row_ends_31", [] { return lamps_at_row_ends(31); }},
        FieldCase{"row_ends_33", [] { return lamps_at_row_ends(33); }},
        FieldCase{"row_ends_127", [] { return lamps_at_row_ends(127); }},
        FieldCase{"row_ends_130", [] { return lamps_at_row_ends(130); }},
        FieldCase{"last_row_only", [] { return last_row_or_column(false); }},
        FieldCase{"last_column_only", [] { return last_row_or_column(true); }},
        FieldCase{"staircase_of_lamps", staircase_of_lamps},
        FieldCase{"wide_band_between_narrow_ones", wide_band_between_narrow_ones},
        FieldCase{"one_row", [] { return single_line(200, false); }},
        FieldCase{"one_column", [] { return single_line(200, true); }},
        FieldCase{"one_pixel_set", [] { return cv::Mat(1, 1, CV_8UC1, cv::Scalar(255)); }},
        FieldCase{"one_pixel_clear", [] { return cv::Mat(1, 1, CV_8UC1, cv::Scalar(0)); }},
        FieldCase{"all_zero_vga", [] { return cv::Mat(cv::Mat::zeros(480, 640, CV_8UC1)); }},
        FieldCase{"nested_rings", nested_rings}, FieldCase{"odd_values", odd_values},
        FieldCase{"blob_field_sparse_1280",
                  [] {
                      return detect_fields::blob_field({1280, 1024}, 12, 32);
                  }}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// Small components of one run per row with upright boxes of pixel centres
// around the box bound extraction drops them by (for the default area limit,
// 29.7): rows of random widths that shift by a pixel, some with a notched
// corner so their contours keep five points or more. Traced from their runs,
// those under the bound leave no contour; the outcome must not change, for
// area limits that put the bound elsewhere and for ones that turn it off.
cv::Mat small_run_components(uint64_t seed) {
    cv::Mat mask = cv::Mat::zeros(480, 640, CV_8UC1);
    cv::RNG rng(seed);
    for (int y = 1; y + 8 < mask.rows; y += 9) {
        for (int x = 1; x + 24 < mask.cols;) {
            const int width = rng.uniform(1, 20), rows = rng.uniform(1, 8);
            for (int r = 0; r < rows; ++r) {
                const int shift = rng.uniform(0, 3) == 0 ? 1 : 0;
                const int notch = r == 0 && rng.uniform(0, 2) == 0 ? 1 : 0;
                mask.row(y + r).colRange(x + shift + notch, x + shift + width + 1) = 255;
            }
            x += width + 4;
        }
    }
    return mask;
}

TEST(RunBoxBound, SmallRunComponentsDetectLikeTheReferenceForEveryAreaLimit) {
    for (const float area : {30.0f, 8.0f, 45.0f, 0.0f, -1.0f, 1.0e9f}) {
        DetectorParams params;
        params.light_bars.min_candidate_area = area;
        for (const uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE("area limit " + std::to_string(area) + ", seed " + std::to_string(seed));
            const cv::Mat mask = small_run_components(seed);
            ArmorDetector fast(params);
            ReferenceArmorDetector reference(params);
            EXPECT_TRUE(same_candidates(Peer::extract(fast, mask),
                                        reference.extract_initial_light_bars(mask)));
            std::vector<LightBar> bars, reference_bars;
            std::vector<ArmorPlate> plates, reference_plates;
            cv::RNG rng(seed);
            MaskBits rows;
            pack_rows(mask, rng, rows);
            fast.detect(mask, rows, "red", bars, plates);
            reference.detect(mask, "red", reference_bars, reference_plates);
            EXPECT_TRUE(same_bars(bars, reference_bars)) << "from the rows' bits";
            EXPECT_TRUE(same_plates(plates, reference_plates)) << "from the rows' bits";
        }
    }
}

TEST(SparseMaskViews, ViewOfALargerMaskExtractsLikeTheReference) {
    // Foreground right outside the view must stay outside it.
    cv::Mat parent = detect_fields::blob_field({800, 600}, 400, 33);
    for (const cv::Rect view : {cv::Rect(101, 57, 333, 211), cv::Rect(0, 0, 65, 600),
                                cv::Rect(799, 0, 1, 600), cv::Rect(13, 599, 700, 1)}) {
        SCOPED_TRACE(testing::Message() << view);
        expect_same_extraction(parent(view));
    }
}

// The detector keeps its working buffers from call to call, and fills the
// caller's vectors in place: one detector and one pair of output vectors,
// fed masks that grow, shrink and empty, must still match a fresh reference
// on every call.
TEST(ReusedDetector, MatchesTheReferenceOnEveryCallOfASequence) {
    const std::vector<cv::Mat> masks = {
        detect_fields::blob_field({1280, 1024}, 3000, 51),
        stem_into_slab(),
        cv::Mat::zeros(480, 640, CV_8UC1),
        detect_fields::blob_field({640, 480}, 40, 52),
        staircase_of_lamps(),
        detect_fields::scattered_field({640, 480}, 3, 60, 53),
        detect_fields::blob_field({1280, 1024}, 10000, 54),
        rows_one_empty_row_apart(),
        detect_fields::blob_field({320, 240}, 2, 55),
        wide_band_between_narrow_ones(),
    };
    ArmorDetector fast;
    std::vector<LightBar> fast_bars;
    std::vector<ArmorPlate> fast_plates;
    // Outputs that start out holding records of another frame are overwritten.
    fast.detect(detect_fields::blob_field({640, 480}, 300, 56), "blue", fast_bars, fast_plates);
    ASSERT_FALSE(fast_plates.empty());
    for (int round = 0; round < 2; ++round) {
        for (size_t k = 0; k < masks.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "round " << round << " mask " << k);
            const std::string color = k % 2 == 0 ? "red" : "blue";
            ReferenceArmorDetector reference;
            std::vector<LightBar> reference_bars;
            std::vector<ArmorPlate> reference_plates;
            fast.detect(masks[k], color, fast_bars, fast_plates);
            reference.detect(masks[k], color, reference_bars, reference_plates);
            EXPECT_TRUE(same_bars(fast_bars, reference_bars));
            EXPECT_TRUE(same_plates(fast_plates, reference_plates));
        }
    }
}

TEST(ReusedDetector, TakesItsColourFromAPlateOfTheVectorItOverwrites) {
    // The plates are rewritten in place and may be reallocated; a colour
    // string that lives in one of them must still be read correctly.
    ArmorDetector detector;
    std::vector<LightBar> bars;
    std::vector<ArmorPlate> plates;
    detector.detect(detect_fields::blob_field({640, 480}, 40, 65), "blue", bars, plates);
    ASSERT_FALSE(plates.empty());
    plates.shrink_to_fit();
    const cv::Mat busy = detect_fields::blob_field({1280, 1024}, 3000, 66);
    detector.detect(busy, plates.front().color, bars, plates);
    std::vector<LightBar> reference_bars;
    std::vector<ArmorPlate> reference_plates;
    ReferenceArmorDetector().detect(busy, "blue", reference_bars, reference_plates);
    ASSERT_GT(reference_plates.size(), 40u);  // more plates than before: the vector grew
    EXPECT_TRUE(same_plates(plates, reference_plates));
}

TEST(ReusedDetector, CopiesDetectLikeTheOriginal) {
    ArmorDetector original;
    std::vector<LightBar> bars, copy_bars;
    std::vector<ArmorPlate> plates, copy_plates;
    original.detect(detect_fields::blob_field({640, 480}, 200, 57), "red", bars, plates);
    ArmorDetector copy = original;  // buffers and all
    const cv::Mat mask = staircase_of_lamps();
    original.detect(mask, "red", bars, plates);
    copy.detect(mask, "red", copy_bars, copy_plates);
    EXPECT_TRUE(same_bars(bars, copy_bars));
    EXPECT_TRUE(same_plates(plates, copy_plates));
}

// Whether detect throws a cv::Exception on `mask`; any other outcome fails the test.
template <typename Detector>
bool throws_on(const cv::Mat& mask) {
    Detector detector;
    std::vector<LightBar> bars;
    std::vector<ArmorPlate> plates;
    try {
        detector.detect(mask, "red", bars, plates);
    } catch (const cv::Exception&) {
        return true;
    }
    return false;
}

TEST(SparseMaskViews, UnusualMasksFailOrPassLikeTheReference) {
    const std::pair<const char*, cv::Mat> masks[] = {
        {"colour", cv::Mat(40, 40, CV_8UC3, cv::Scalar(0, 0, 255))},
        {"16-bit", cv::Mat(40, 40, CV_16UC1, cv::Scalar(0))},
        {"empty", cv::Mat()},
    };
    for (const auto& [name, mask] : masks) {
        SCOPED_TRACE(name);
        EXPECT_EQ(throws_on<ArmorDetector>(mask), throws_on<ReferenceArmorDetector>(mask));
    }
}

// A producer may hand in extents wider than the foreground (whole words, say)
// and non-empty ones for rows that are all zero: the result stays the same.
TEST(RowExtentHints, WiderThanTheForegroundGiveTheSameResult) {
    const cv::Mat masks[] = {rows_one_empty_row_apart(), staircase_of_lamps(),
                             wide_band_between_narrow_ones(), lamps_at_row_ends(65),
                             blobs_on_the_edges({640, 480})};
    cv::RNG rng(59);
    for (const cv::Mat& mask : masks) {
        std::vector<mask_rows::RowExtent> rows = plain_row_extents(mask);
        for (mask_rows::RowExtent& row : rows) {
            if (row.empty()) {
                if (rng.uniform(0, 4) == 0) {  // an empty row claimed to hold a few columns
                    const int first = rng.uniform(0, mask.cols);
                    row = {first, std::min(mask.cols, first + rng.uniform(1, 9))};
                }
                continue;
            }
            row.first = row.first & ~63;  // rounded out to 64-pixel words
            row.end = std::min(mask.cols, (row.end + 63) & ~63);
        }
        ArmorDetector detector;
        std::vector<LightBar> bars, reference_bars;
        std::vector<ArmorPlate> plates, reference_plates;
        detector.detect(mask, rows, "red", bars, plates);
        ReferenceArmorDetector().detect(mask, "red", reference_bars, reference_plates);
        EXPECT_TRUE(same_bars(bars, reference_bars));
        EXPECT_TRUE(same_plates(plates, reference_plates));
    }
}

TEST(RowExtentHints, ThatDoNotFitTheMaskAreRefused) {
    const cv::Mat mask = detect_fields::blob_field({64, 48}, 6, 58);
    const std::vector<mask_rows::RowExtent> right = plain_row_extents(mask);
    std::vector<mask_rows::RowExtent> too_few(right.begin(), right.end() - 1);
    std::vector<mask_rows::RowExtent> past_the_edge = right, reversed = right, negative = right;
    past_the_edge[5] = {10, 65};
    reversed[6] = {20, 10};
    negative[7] = {-1, 10};
    const std::pair<const char*, std::vector<mask_rows::RowExtent>> cases[] = {
        {"too_few", too_few},
        {"past_the_edge", past_the_edge},
        {"reversed", reversed},
        {"negative", negative}};
    ArmorDetector detector;
    std::vector<LightBar> bars;
    std::vector<ArmorPlate> plates;
    // The same extents handed in beside the rows' bits.
    const auto with_bits = [](const cv::Size& size, const std::vector<mask_rows::RowExtent>& rows) {
        MaskBits bits;
        bits.reset(size.height, size.width, true);
        bits.extents() = rows;
        return bits;
    };
    for (const auto& [name, rows] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(detector.detect(mask, rows, "red", bars, plates), cv::Exception);
        EXPECT_THROW(detector.detect(mask, with_bits(mask.size(), rows), "red", bars, plates),
                     cv::Exception);
    }
    // Bits of another width than the mask, beside extents that fit it.
    for (const int cols : {63, 65, 128}) {
        EXPECT_THROW(
            detector.detect(mask, with_bits({cols, mask.rows}, right), "red", bars, plates),
            cv::Exception)
            << cols << " columns";
    }
    const cv::Mat colour(48, 64, CV_8UC3, cv::Scalar(0, 0, 255));
    EXPECT_THROW(detector.detect(colour, right, "red", bars, plates), cv::Exception);
    EXPECT_THROW(detector.detect(colour, with_bits(colour.size(), right), "red", bars, plates),
                 cv::Exception);
    EXPECT_THROW(
        detector.detect(cv::Mat(), std::vector<mask_rows::RowExtent>{}, "red", bars, plates),
        cv::Exception);
    EXPECT_THROW(detector.detect(cv::Mat(), MaskBits(), "red", bars, plates), cv::Exception);
    // The detector still works after a refused call.
    std::vector<LightBar> reference_bars;
    std::vector<ArmorPlate> reference_plates;
    ReferenceArmorDetector().detect(mask, "red", reference_bars, reference_plates);
    detector.detect(mask, right, "red", bars, plates);
    EXPECT_TRUE(same_bars(bars, reference_bars));
    EXPECT_TRUE(same_plates(plates, reference_plates));
    // Rows without bits (a mask the fused pass did not make) go by the extents.
    MaskBits extents_only;
    extents_only.reset(mask.rows, mask.cols, false);
    extents_only.extents() = right;
    detector.detect(mask, extents_only, "red", bars, plates);
    EXPECT_TRUE(same_bars(bars, reference_bars)) << "extents only";
    EXPECT_TRUE(same_plates(plates, reference_plates)) << "extents only";
}

// ---------------------------------------------------------------- camera frames

TEST(FrameMasks, SyntheticSceneMatchesTheReference) {
    ImagePreprocessor preprocessor;
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 1024)}) {
        for (int index = 0; index < 300; index += 37) {
            const cv::Mat frame = mvsim::render_synthetic_frame(index, size);
            for (const std::string color : {"red", "blue"}) {
                SCOPED_TRACE(std::to_string(index) + " " + color + " " +
                             std::to_string(size.width));
                expect_same_detection(preprocessor.get_mask(frame, color), color);
            }
        }
    }
}

std::vector<std::filesystem::path> real_images() {
    std::vector<std::filesystem::path> images;
    const std::filesystem::path root = std::filesystem::path(ARMOR_DATA_DIR) / "real";
    std::error_code error;
    if (!std::filesystem::is_directory(root, error)) return images;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && (extension == ".jpg" || extension == ".png"))
            images.push_back(entry.path());
    }
    std::sort(images.begin(), images.end());
    return images;
}

TEST(FrameMasks, RealFootageMatchesTheReference) {
    const std::vector<std::filesystem::path> images = real_images();
    if (images.empty()) GTEST_SKIP() << "no real footage under " << ARMOR_DATA_DIR;
    ImagePreprocessor preprocessor;
    // Every fourth image keeps the run short while covering each source folder.
    for (size_t k = 0; k < images.size(); k += 4) {
        const cv::Mat frame = cv::imread(images[k].string(), cv::IMREAD_COLOR);
        ASSERT_FALSE(frame.empty()) << images[k];
        for (const std::string color : {"red", "blue"}) {
            SCOPED_TRACE(images[k].string() + " " + color);
            expect_same_detection(preprocessor.get_mask(frame, color), color);
        }
    }
}

// The bits the mask pass hands on, for each profile of the identity table,
// detect exactly as the mask they came with. One preprocessor, one set of
// rows and one detector throughout, so every frame lands on the storage an
// earlier frame of another size left.
class MaskPassBits : public ::testing::TestWithParam<param_profiles::NamedParams> {};

INSTANTIATE_TEST_SUITE_P(Profiles, MaskPassBits,
                         ::testing::ValuesIn(param_profiles::identity_profiles()),
                         [](const ::testing::TestParamInfo<param_profiles::NamedParams>& info) {
                             return info.param.name;
                         });

TEST_P(MaskPassBits, DetectAsTheMaskTheyCameWith) {
    const Params& params = GetParam().params;
    std::vector<cv::Mat> frames;
    for (const auto& named : bench_frames::synthetic_frames()) frames.push_back(named.frame);
    const std::vector<std::filesystem::path> images = real_images();
    for (size_t k = 0; k < images.size(); k += 8)
        frames.push_back(cv::imread(images[k].string(), cv::IMREAD_COLOR));
    ImagePreprocessor preprocessor(params.mask);
    ArmorDetector from_bits(params.detector), from_mask(params.detector);
    MaskBits rows;
    cv::Mat mask, color_only;
    std::vector<LightBar> bars, mask_bars;
    std::vector<ArmorPlate> plates, mask_plates;
    for (size_t k = 0; k < frames.size(); ++k) {
        for (const std::string color : {"red", "blue"}) {
            SCOPED_TRACE("frame " + std::to_string(k) + " " + color);
            preprocessor.process_frame(frames[k], color, mask, color_only, rows);
            from_bits.detect(mask, rows, color, bars, plates);
            from_mask.detect(mask, color, mask_bars, mask_plates);
            EXPECT_TRUE(same_bars(bars, mask_bars));
            EXPECT_TRUE(same_plates(plates, mask_plates));
        }
    }
}

// Extraction fits each contour's rectangle to its points converted to float,
// relying on cv::minAreaRect giving bit for bit what it gives for the
// integer points (exact conversion, same hull). This holds the installed
// OpenCV to that on every contour of a varied set of masks.
TEST(ContourFits, FloatPointsFitExactlyLikeTheIntegerPoints) {
    std::vector<cv::Mat> masks = {
        detect_fields::blob_field({1280, 1024}, 3000, 61),
        detect_fields::scattered_field({1280, 1024}, 2000, 80, 62),
        detect_fields::scattered_field({640, 480}, 400, 300, 63),
        random_specks({640, 480}, 2000, 3, 64),
        nested_rings(),
        stem_into_slab(),
    };
    const std::vector<std::filesystem::path> images = real_images();
    ImagePreprocessor preprocessor;
    for (size_t k = 0; k < images.size(); k += 16) {
        const cv::Mat frame = cv::imread(images[k].string(), cv::IMREAD_COLOR);
        if (!frame.empty()) masks.push_back(preprocessor.get_mask(frame, "red"));
    }
    size_t fitted = 0;
    for (const cv::Mat& mask : masks) {
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        for (const std::vector<cv::Point>& contour : contours) {
            const std::vector<cv::Point2f> as_float(contour.begin(), contour.end());
            const cv::RotatedRect from_int = cv::minAreaRect(contour);
            const cv::RotatedRect from_float = cv::minAreaRect(as_float);
            ASSERT_EQ(std::memcmp(&from_int, &from_float, sizeof(cv::RotatedRect)), 0)
                << "contour of " << contour.size() << " points at " << contour[0];
            ++fitted;
        }
    }
    EXPECT_GT(fitted, 3000u);  // the masks above hold thousands of contours
}

// ---------------------------------------------------------------- stages on crafted inputs

LightBar candidate(const cv::RotatedRect& rect) {
    cv::Point2f p[4];
    rect.points(p);
    LightBar bar{};
    bar.center = rect.center;
    bar.size = rect.size;
    bar.angle = rect.angle;
    bar.area = rect.size.width * rect.size.height;
    bar.box.assign(p, p + 4);
    return bar;
}

TEST(StageIdentity, MergeOfLongCrossingBarsMatchesTheReference) {
    // Hundreds of image-wide bars crossing each other: every upright rectangle
    // covers much of the frame, more than the spatial index will hold.
    cv::RNG rng(12);
    std::vector<LightBar> candidates;
    for (int k = 0; k < 300; ++k)
        candidates.push_back(candidate(
            cv::RotatedRect(cv::Point2f(rng.uniform(0.f, 1280.f), rng.uniform(0.f, 1024.f)),
                            cv::Size2f(rng.uniform(600.f, 1600.f), rng.uniform(2.f, 20.f)),
                            rng.uniform(0.f, 180.f))));
    ArmorDetector fast;
    ReferenceArmorDetector reference;
    EXPECT_EQ(Peer::merge(fast, candidates), reference.merge_nearby_light_bars(candidates));
}

TEST(StageIdentity, MergeOfMixedSizesAndFarCoordinatesMatchesTheReference) {
    cv::RNG rng(13);
    std::vector<LightBar> candidates;
    for (int k = 0; k < 2000; ++k) {
        const float scale = k % 50 == 0 ? 400.f : 12.f;
        const float spread = k % 97 == 0 ? 1.0e6f : 900.f;
        candidates.push_back(candidate(
            cv::RotatedRect(cv::Point2f(rng.uniform(-spread, spread), rng.uniform(-100.f, 900.f)),
                            cv::Size2f(rng.uniform(1.f, scale), rng.uniform(1.f, scale)),
                            rng.uniform(0.f, 180.f))));
    }
    ArmorDetector fast;
    ReferenceArmorDetector reference;
    EXPECT_EQ(Peer::merge(fast, candidates), reference.merge_nearby_light_bars(candidates));
}

TEST(StageIdentity, MergeOfBarsWhoseCornersAreNotTheirRectanglesMatchesTheReference) {
    // Callers may hand in any four corners beside the rectangle: a lone bar's
    // merged box is the refit of those corners, even where the refit gives
    // back the bar's own rectangle.
    using detect_bars::Box;
    using detect_bars::candidate_from_box;
    using detect_bars::upright_box;
    std::vector<LightBar> candidates;
    for (const Box& box : {upright_box(0, 0, 9, 39), upright_box(100, 0, 109, 39),
                           upright_box(200, 50, 260, 59), upright_box(300, 300, 330, 310)})
        candidates.push_back(candidate_from_box(box));
    ArmorDetector fast;
    ReferenceArmorDetector reference;
    EXPECT_EQ(Peer::merge(fast, candidates), reference.merge_nearby_light_bars(candidates));
}

LightBar bar_at(cv::Point2f center, float length, float angle_deg, float area) {
    LightBar bar{};
    bar.center = center;
    bar.size = cv::Size2f(length, 4.f);
    bar.angle = angle_deg;
    bar.angle_rad = static_cast<float>(static_cast<double>(angle_deg) * 3.141592653589793 / 180.0);
    bar.area = area;
    bar.center_line = {center, center};
    bar.center_line_length = length;
    bar.box = {center, center, center, center};
    return bar;
}

// Bars whose partners sit right at the edges of the spacing and length limits,
// where a search radius cut too tight would lose a plate.
std::vector<LightBar> bars_at_the_limits(uint64_t seed) {
    cv::RNG rng(seed);
    std::vector<LightBar> bars;
    for (int k = 0; k < 1500; ++k) {
        const cv::Point2f center(rng.uniform(0.f, 1280.f), rng.uniform(0.f, 1024.f));
        const float length = rng.uniform(5.f, 120.f);
        const float angle = rng.uniform(-90.f, 90.f);
        bars.push_back(bar_at(center, length, angle, rng.uniform(41.f, 900.f)));
        // A partner 5/3 as long (length ratio at its limit) spaced just inside
        // or outside three mean lengths, along an image axis (where a square
        // search window reaches least far) or in a random direction.
        const float partner_length = length * 5.f / 3.f * rng.uniform(0.999f, 1.001f);
        const float spacing = 1.5f * (length + partner_length) * rng.uniform(0.998f, 1.002f);
        const float quarter_turn = static_cast<float>(CV_PI / 2);
        const float direction =
            k % 4 == 3 ? rng.uniform(0.f, 4 * quarter_turn) : rng.uniform(0, 4) * quarter_turn;
        const cv::Point2f offset(spacing * std::cos(direction), spacing * std::sin(direction));
        bars.push_back(bar_at(center + offset, partner_length, angle + rng.uniform(-21.f, 21.f),
                              rng.uniform(41.f, 900.f)));
    }
    // Shuffle so partners are seldom neighbours in index order.
    for (size_t k = bars.size() - 1; k > 0; --k)
        std::swap(bars[k], bars[static_cast<size_t>(rng.uniform(0, static_cast<int>(k + 1)))]);
    return bars;
}

TEST(StageIdentity, PairingAtTheSpacingAndLengthLimitsMatchesTheReference) {
    for (uint64_t seed : {21u, 22u, 23u}) {
        SCOPED_TRACE(seed);
        const std::vector<LightBar> bars = bars_at_the_limits(seed);
        ArmorDetector fast;
        ReferenceArmorDetector reference;
        const std::vector<ArmorPlate> plates = Peer::pair(fast, bars, "blue");
        EXPECT_FALSE(plates.empty());
        EXPECT_TRUE(same_plates(plates, reference.pair_light_bars_to_armor(bars, "blue")));
    }
}

TEST(StageIdentity, PairingWithOddBarsMatchesTheReference) {
    // A zero or huge length, or a centre far outside any image, keeps the index out of use.
    std::vector<LightBar> base = bars_at_the_limits(24);
    base.resize(400);
    const std::vector<LightBar> odd_bars{bar_at({100, 100}, 0.f, 90, 50),
                                         bar_at({100, 100}, 3.0e7f, 90, 50),
                                         bar_at({5.0e7f, 100}, 40.f, 90, 50)};
    for (const LightBar& odd : odd_bars) {
        std::vector<LightBar> bars = base;
        bars.insert(bars.begin() + 7, odd);
        ArmorDetector fast;
        ReferenceArmorDetector reference;
        EXPECT_TRUE(same_plates(Peer::pair(fast, bars, "red"),
                                reference.pair_light_bars_to_armor(bars, "red")));
    }
}

}  // namespace
