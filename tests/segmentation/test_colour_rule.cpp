// A colour rule's row scan against its 2 MB table on every 24-bit colour, for
// range sets that the scan's derived tests can and cannot take: the tests
// must be used where they hold, and the mask must be exact either way, with
// rows scanned sparse, dense or switching between the two.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FastMask.h"
#include "RowThreshold.h"
#include "segmentation/row_scans.h"

namespace {

struct RuleCase {
    std::string name;
    std::vector<HsvRange> ranges;
    fast_mask::Sector sector;
    bool refined;  // the hue halves' tests proven (on CPUs with AVX2)
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

std::vector<RuleCase> rule_cases() {
    const MaskParams defaults;
    using fast_mask::Sector;
    return {
        {"DefaultRed", defaults.red, Sector::kRed, true},
        {"LowSaturation", {{0, 30, 49, 25, 255, 255}, {156, 33, 49, 180, 255, 255}}, Sector::kRed,
         true},
        {"NarrowRisingHue", {{0, 100, 100, 10, 255, 255}}, Sector::kRed, true},
        // Falling pixels whose hue rounds to 0 need the rising range's bound.
        {"HueZeroNeedsMoreSaturation", {{0, 80, 49, 25, 255, 255}, {156, 46, 49, 180, 255, 255}},
         Sector::kRed, true},
        {"SameSaturationBothHalves", {{0, 80, 60, 20, 255, 255}, {165, 80, 60, 180, 255, 255}},
         Sector::kRed, true},
        // Hues only below 180: the rising half has none, so no split.
        {"FallingHueOnly", {{160, 60, 60, 180, 255, 255}}, Sector::kRed, false},
        // Bounds the split leaves to the proof, which refuses them.
        {"SaturationCeiling", {{0, 43, 49, 25, 200, 255}, {156, 46, 49, 180, 255, 255}},
         Sector::kRed, false},
        {"HigherValueFloorInOneHalf", {{0, 43, 49, 25, 255, 255}, {156, 46, 120, 180, 255, 255}},
         Sector::kRed, false},
        {"HueGap", {{0, 43, 49, 10, 255, 255}, {15, 43, 49, 25, 255, 255}}, Sector::kRed, false},
        {"DefaultBlue", defaults.blue, Sector::kBlue, true},
        {"BlueWideHue", {{90, 200, 60, 140, 255, 255}}, Sector::kBlue, true},
        {"BlueTwoSaturations", {{83, 230, 44, 115, 255, 255}, {116, 200, 44, 130, 255, 255}},
         Sector::kBlue, true},
        // Hues just above 90 (R below G) left out: no hue test for B above G.
        {"BlueAbove100", {{100, 200, 44, 130, 255, 255}}, Sector::kBlue, false},
        {"BlueSaturationCeiling", {{83, 200, 44, 130, 240, 255}}, Sector::kBlue, false},
    };
}

// Every 24-bit colour once, as pixel y * 4096 + x = R << 16 | G << 8 | B.
cv::Mat all_colours() {
    cv::Mat colours(4096, 4096, CV_8UC3);
    for (int y = 0; y < colours.rows; ++y) {
        uchar* p = colours.ptr<uchar>(y);
        for (int x = 0; x < colours.cols; ++x) {
            const uint32_t code = static_cast<uint32_t>(y) * 4096 + static_cast<uint32_t>(x);
            p[3 * x] = code & 0xff;
            p[3 * x + 1] = (code >> 8) & 0xff;
            p[3 * x + 2] = static_cast<uchar>(code >> 16);
        }
    }
    return colours;
}

// Every 24-bit colour once again, in blocks of 32 (B 32k..32k + 31 for one G
// and R) that each share a 64-pixel pair of blocks with a block of white, on
// the left and the right in turn: a white block lets the pair past the scan's
// test of both blocks whatever its colours are, so every colour meets the
// tests that come after it, dark ones included.
cv::Mat all_colours_beside_white() {
    constexpr int kBlocks = (1 << 24) / 32;
    cv::Mat colours(kBlocks * 64 / 4096, 4096, CV_8UC3, cv::Scalar::all(255));
    uchar* p = colours.ptr<uchar>(0);
    for (int block = 0; block < kBlocks; ++block) {
        const int first = 64 * block + (block % 2 == 0 ? 0 : 32);
        for (int k = 0; k < 32; ++k) {
            const uint32_t code = static_cast<uint32_t>(block) * 32 + static_cast<uint32_t>(k);
            uchar* px = p + 3 * static_cast<size_t>(first + k);
            px[0] = code & 0xff;
            px[1] = (code >> 8) & 0xff;
            px[2] = static_cast<uchar>(code >> 16);
        }
    }
    return colours;
}

class ColourRuleScan : public ::testing::TestWithParam<RuleCase> {};

INSTANTIATE_TEST_SUITE_P(Ranges, ColourRuleScan, ::testing::ValuesIn(rule_cases()),
                         [](const ::testing::TestParamInfo<RuleCase>& info) {
                             return info.param.name;
                         });

TEST_P(ColourRuleScan, MatchesTheTableOnEveryColour) {
    const RuleCase& c = GetParam();
    const fast_mask::ColourRule rule(c.ranges);
    EXPECT_EQ(rule.prefilter().sector, c.sector);
    if (fast_mask::prefer_avx2()) {
        EXPECT_EQ(rule.prefilter().refine, c.refined);
    }

    static const cv::Mat in_order = all_colours();
    static const cv::Mat beside_white = all_colours_beside_white();
    for (const cv::Mat* colours : {&in_order, &beside_white}) {
        SCOPED_TRACE(colours == &in_order ? "in order" : "beside white");
        const cv::Mat mask = fast_mask::threshold(*colours, &rule);
        long wrong = 0;
        for (int y = 0; y < colours->rows; ++y) {
            const uchar* p = colours->ptr<uchar>(y);
            const uchar* m = mask.ptr<uchar>(y);
            for (int x = 0; x < colours->cols; ++x) {
                const bool expected =
                    rule.table().contains(p[3 * x], p[3 * x + 1], p[3 * x + 2]);
                if ((m[x] != 0) != expected && wrong++ < 5) {
                    ADD_FAILURE() << "BGR " << cv::Vec3i(p[3 * x], p[3 * x + 1], p[3 * x + 2])
                                  << ": table " << expected << ", scan " << int{m[x]};
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// The dense scan and the switches between scans, row by row, on every colour:
// the same bits as the table wherever a row's decisions are all kept.
TEST_P(ColourRuleScan, EveryRowScanMatchesTheTableOnEveryColour) {
    const fast_mask::ColourRule rule(GetParam().ranges);
    static const cv::Mat in_order = all_colours();
    static const cv::Mat beside_white = all_colours_beside_white();
    for (const cv::Mat* colours : {&in_order, &beside_white}) {
        SCOPED_TRACE(colours == &in_order ? "in order" : "beside white");
        const std::vector<uint64_t> expected = table_rows(*colours, rule.table());
        for (const RowScans scans :
             {RowScans::kDense, RowScans::kAlternating, RowScans::kAdaptive}) {
            const cv::Point at =
                first_difference(scan_rows(*colours, rule, scans, false), expected, colours->cols);
            if (at.x < 0) continue;
            const uchar* p = colours->ptr<uchar>(at.y) + 3 * at.x;
            ADD_FAILURE() << row_scans_name(scans) << " scan: BGR " << cv::Vec3i(p[0], p[1], p[2])
                          << " at " << at << " differs from the table";
        }
    }
}

}  // namespace
