// The mask row scan: every path must find exactly the columns a byte-by-byte
// look finds, whatever the row's width and wherever its foreground lies.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "MaskRowScan.h"

namespace {

using mask_rows::RowExtent;

RowExtent naive_extent(const std::vector<uchar>& row) {
    int first = -1, last = -1;
    for (int x = 0; x < static_cast<int>(row.size()); ++x) {
        if (row[static_cast<size_t>(x)] == 0) continue;
        if (first < 0) first = x;
        last = x;
    }
    return first < 0 ? RowExtent{} : RowExtent{first, last + 1};
}

struct ScanPath {
    const char* name;
    RowExtent (*scan)(const uchar*, int);
};

class RowScanPaths : public ::testing::TestWithParam<ScanPath> {
protected:
    void SetUp() override {
        if (std::string(GetParam().name) == "avx2" && !mask_rows::avx2_available())
            GTEST_SKIP() << "this CPU has no AVX2";
    }

    // Scans `row` from a buffer that ends exactly at the row's last byte, so
    // a read past the end is caught by the sanitizers.
    void expect_naive_extent(const std::vector<uchar>& row) {
        const std::vector<uchar> exact(row);
        const RowExtent expected = naive_extent(row);
        const RowExtent found = GetParam().scan(exact.data(), static_cast<int>(exact.size()));
        EXPECT_EQ(found.first, expected.first) << "width " << row.size();
        EXPECT_EQ(found.end, expected.end) << "width " << row.size();
    }
};

// Widths around every step the scans use (32, 64, 128 bytes), with the
// foreground on the first or last column, in the middle, or nowhere.
TEST_P(RowScanPaths, FindTheSameColumnsAsAByteByByteLook) {
    for (int width = 1; width <= 300; ++width) {
        std::vector<uchar> row(static_cast<size_t>(width), 0);
        expect_naive_extent(row);  // all zero
        row.back() = 255;
        expect_naive_extent(row);  // only the last column
        row.back() = 0;
        row.front() = 1;
        expect_naive_extent(row);  // only the first column, any non-zero value
        row.back() = 7;
        expect_naive_extent(row);  // both ends
        std::fill(row.begin(), row.end(), 0);
        row[static_cast<size_t>(width / 2)] = 255;
        expect_naive_extent(row);  // a single pixel in the middle
        std::fill(row.begin(), row.end(), 255);
        expect_naive_extent(row);  // all set
    }
}

TEST_P(RowScanPaths, FindTheSameColumnsOnRandomRuns) {
    cv::RNG rng(77);
    for (int trial = 0; trial < 3000; ++trial) {
        const int width = rng.uniform(1, 1400);
        std::vector<uchar> row(static_cast<size_t>(width), 0);
        const int runs = rng.uniform(0, 4);
        for (int r = 0; r < runs; ++r) {
            const int start = rng.uniform(0, width);
            const int length = rng.uniform(1, 40);
            for (int x = start; x < std::min(width, start + length); ++x)
                row[static_cast<size_t>(x)] = 255;
        }
        expect_naive_extent(row);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RowScanPaths,
                         ::testing::Values(ScanPath{"portable", mask_rows::row_extent_portable},
                                           ScanPath{"avx2", mask_rows::row_extent_avx2},
                                           ScanPath{"dispatch", mask_rows::row_extent}),
                         [](const ::testing::TestParamInfo<ScanPath>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
