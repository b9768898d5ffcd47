// The row scans of the AVX2 path on real and benchmark frames and on random
// rows of every width near a block edge: the dense scan, the sparse one and
// any sequence of switches between them set the same bits as rows without a
// hint, for the red and the blue rule, with and without the opening's leave
// to skip pixels; the portable path ignores the hint.
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "MaskParams.h"
#include "RowThreshold.h"
#include "fixtures/BenchFrames.h"
#include "segmentation/row_scans.h"
#include "segmentation/simd_path.h"

namespace {

std::vector<bench_frames::NamedFrame> scan_frames() {
    std::vector<bench_frames::NamedFrame> frames = bench_frames::synthetic_frames();
    const std::filesystem::path real = std::filesystem::path(ARMOR_DATA_DIR) / "real";
    for (const char* file :
         {"purdue/far_back/613.jpg", "purdue/far_back/617.jpg", "purdue/easy/output_0001.jpg",
          "purdue/blue/0.jpg", "koala/blue_1_frame0000.jpg"}) {
        const cv::Mat frame = cv::imread((real / file).string(), cv::IMREAD_COLOR);
        if (!frame.empty()) frames.push_back({file, frame});
    }
    return frames;
}

// Random rows around the red and blue rules' edges (hues near red and blue,
// saturations and values near their floors) beside black and white runs, at
// widths around the scans' block and pair edges.
cv::Mat random_rows(int cols, unsigned seed) {
    std::mt19937 random(seed);
    cv::Mat frame(24, cols, CV_8UC3);
    for (int y = 0; y < frame.rows; ++y) {
        uchar* p = frame.ptr<uchar>(y);
        for (int x = 0; x < cols; ++x) {
            const unsigned kind = random() % 8;
            const int v = static_cast<int>(random() % 256);
            const int low = v - static_cast<int>(random() % (v / 3 + 1));
            const int mid = low + static_cast<int>(random() % (v - low + 1));
            uchar* px = p + 3 * x;
            if (kind < 3) {  // red-ish: R the value
                px[0] = static_cast<uchar>(kind == 0 ? mid : low);
                px[1] = static_cast<uchar>(kind == 0 ? low : mid);
                px[2] = static_cast<uchar>(v);
            } else if (kind < 5) {  // blue-ish
                px[0] = static_cast<uchar>(v);
                px[1] = static_cast<uchar>(mid);
                px[2] = static_cast<uchar>(low);
            } else if (kind == 5) {
                px[0] = px[1] = px[2] = 0;
            } else if (kind == 6) {
                px[0] = px[1] = px[2] = 255;
            } else {
                px[0] = static_cast<uchar>(random());
                px[1] = static_cast<uchar>(random());
                px[2] = static_cast<uchar>(random());
            }
        }
    }
    return frame;
}

const std::vector<RowScans>& all_scans() {
    static const std::vector<RowScans> scans = {RowScans::kSparse, RowScans::kDense,
                                                RowScans::kAlternating, RowScans::kRandom,
                                                RowScans::kAdaptive};
    return scans;
}

// Every scan of `frame` against rows without a hint, for both rules and both
// kinds of rows; rows kept whole also against the table.
void expect_scans_agree(const cv::Mat& frame) {
    static const fast_mask::ColourRule red(MaskParams{}.red);
    static const fast_mask::ColourRule blue(MaskParams{}.blue);
    for (const fast_mask::ColourRule* rule : {&red, &blue}) {
        SCOPED_TRACE(rule == &red ? "red" : "blue");
        for (const bool for_opening : {false, true}) {
            SCOPED_TRACE(for_opening ? "for the opening" : "whole");
            const std::vector<uint64_t> plain =
                scan_rows(frame, *rule, RowScans::kNoHint, for_opening);
            if (!for_opening) {
                EXPECT_EQ(first_difference(plain, table_rows(frame, rule->table()), frame.cols),
                          cv::Point(-1, -1));
            }
            for (const RowScans scans : all_scans()) {
                EXPECT_EQ(first_difference(scan_rows(frame, *rule, scans, for_opening), plain,
                                           frame.cols),
                          cv::Point(-1, -1))
                    << row_scans_name(scans) << " scan";
            }
        }
    }
}

class RowScanTest : public SimdPathTest {};
INSTANTIATE_TEST_SUITE_P(SimdPath, RowScanTest, kSimdPaths, simd_path_name);

TEST_P(RowScanTest, EveryScanGivesTheSameBitsOnBenchAndRealFrames) {
    for (const bench_frames::NamedFrame& named : scan_frames()) {
        SCOPED_TRACE(named.name);
        expect_scans_agree(named.frame);
    }
}

TEST_P(RowScanTest, EveryScanGivesTheSameBitsAtEveryWidthNearABlockEdge) {
    for (const int cols : {1,   31,  32,  33,  63,  64,  65,   66,   95,   96,   97,  127,
                           128, 129, 130, 191, 192, 193, 1023, 1024, 1025, 2048, 2049}) {
        SCOPED_TRACE("width " + std::to_string(cols));
        expect_scans_agree(random_rows(cols, static_cast<unsigned>(cols)));
    }
}

// A hint carried down a frame follows its rows: dense after a bright row,
// sparse after a dark one (the frames decide nothing else about it).
TEST_P(RowScanTest, TheHintFollowsTheRowBefore) {
    const fast_mask::ColourRule red(MaskParams{}.red);
    const cv::Mat bright(1, 640, CV_8UC3, cv::Scalar(60, 60, 200));
    const cv::Mat dark(1, 640, CV_8UC3, cv::Scalar(5, 5, 10));
    std::vector<uint64_t> bits(10, 0);
    fast_mask::ScanHint hint;
    fast_mask::threshold_row(bright.ptr<uchar>(0), bits.data(), 640, red, fast_mask::prefer_avx2(),
                             false, &hint);
    EXPECT_EQ(hint.dense, fast_mask::prefer_avx2());
    fast_mask::threshold_row(dark.ptr<uchar>(0), bits.data(), 640, red, fast_mask::prefer_avx2(),
                             false, &hint);
    EXPECT_FALSE(hint.dense);
}

}  // namespace
