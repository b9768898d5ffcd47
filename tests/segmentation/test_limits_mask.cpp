// The colour mask's 3x3 opening and closing pinned by hand-drawn shapes just
// inside and just outside what each step removes or fills; every branch of
// the fused pass at the widths the camera delivers, both colours, both SIMD
// paths, with the foreground in a row's first and last block; and frames the
// fused pass leaves to OpenCV, on shapes where the order of the steps shows.
#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "FastMask.h"
#include "ImagePreprocessor.h"
#include "reference/ReferencePreprocessor.h"
#include "support/SameImage.h"
#include "segmentation/mask_agreement.h"
#include "segmentation/simd_path.h"

namespace {

const cv::Scalar kRed(40, 30, 230);
const cv::Scalar kBlue(230, 60, 10);
const cv::Scalar kDark(12, 14, 16);

// ---------------------------------------------------------------- morphology

// A shape in target colour on a dark frame, and the mask it must leave.
struct MorphologyLimit {
    const char* name;
    std::function<void(cv::Mat&)> draw;      // into a 0/255 picture of the shape
    std::function<void(cv::Mat&)> expected;  // into an all-zero mask
};

void square(cv::Mat& m, int x, int y, int w, int h) { m(cv::Rect(x, y, w, h)).setTo(255); }

const MorphologyLimit kMorphologyLimits[] = {
    {"square_3x3_survives_the_opening", [](cv::Mat& m) { square(m, 10, 10, 3, 3); },
     [](cv::Mat& m) { square(m, 10, 10, 3, 3); }},
    {"bar_3x2_vanishes", [](cv::Mat& m) { square(m, 10, 10, 3, 2); }, [](cv::Mat&) {}},
    {"bar_2x3_vanishes", [](cv::Mat& m) { square(m, 10, 10, 2, 3); }, [](cv::Mat&) {}},
    {"gap_of_2_columns_is_closed",
     [](cv::Mat& m) {
         square(m, 4, 4, 8, 12);
         square(m, 14, 4, 8, 12);
     },
     [](cv::Mat& m) { square(m, 4, 4, 18, 12); }},
    {"gap_of_3_columns_stays_open",
     [](cv::Mat& m) {
         square(m, 4, 4, 8, 12);
         square(m, 15, 4, 8, 12);
     },
     [](cv::Mat& m) {
         square(m, 4, 4, 8, 12);
         square(m, 15, 4, 8, 12);
     }},
    {"hole_2x2_is_filled",
     [](cv::Mat& m) {
         square(m, 4, 4, 16, 16);
         m(cv::Rect(10, 10, 2, 2)).setTo(0);
     },
     [](cv::Mat& m) { square(m, 4, 4, 16, 16); }},
    {"hole_3x3_stays",
     [](cv::Mat& m) {
         square(m, 4, 4, 16, 16);
         m(cv::Rect(10, 10, 3, 3)).setTo(0);
     },
     [](cv::Mat& m) {
         square(m, 4, 4, 16, 16);
         m(cv::Rect(10, 10, 3, 3)).setTo(0);
     }},
    // Opening first removes both strips; closing first would join them into
    // one 5-column band that the opening then keeps.
    {"strips_of_2_with_a_gap_of_1_vanish",
     [](cv::Mat& m) {
         square(m, 10, 4, 2, 14);
         square(m, 13, 4, 2, 14);
     },
     [](cv::Mat&) {}},
    // Closing last: two 3x3 squares a column apart end as one block.
    {"squares_a_column_apart_are_joined",
     [](cv::Mat& m) {
         square(m, 10, 10, 3, 3);
         square(m, 14, 10, 3, 3);
     },
     [](cv::Mat& m) { square(m, 10, 10, 7, 3); }},
};

const cv::Size kMorphologySize(28, 24);

cv::Mat paint(const cv::Mat& shape, const cv::Scalar& color) {
    cv::Mat frame(shape.size(), CV_8UC3, kDark);
    frame.setTo(color, shape);
    return frame;
}

// The frames of one shape as the fused pass and as OpenCV's own calls see them.
struct FrameForm {
    const char* name;
    std::function<cv::Mat(const cv::Mat&)> convert;  // from 8-bit BGR
};

const FrameForm kFrameForms[] = {
    {"bgr", [](const cv::Mat& bgr) { return bgr; }},
    {"bgra",
     [](const cv::Mat& bgr) {
         cv::Mat bgra;
         cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
         return bgra;
     }},
};

class MorphologyLimits : public ::testing::TestWithParam<MorphologyLimit> {};

TEST_P(MorphologyLimits, ShapeLeavesTheDrawnMask) {
    const MorphologyLimit& c = GetParam();
    cv::Mat shape = cv::Mat::zeros(kMorphologySize, CV_8UC1);
    c.draw(shape);
    cv::Mat expected = cv::Mat::zeros(kMorphologySize, CV_8UC1);
    c.expected(expected);
    ImagePreprocessor preprocessor;
    for (const auto& [color_name, color] : {std::pair{"red", kRed}, std::pair{"blue", kBlue}}) {
        for (const FrameForm& form : kFrameForms) {
            SCOPED_TRACE(std::string(color_name) + " " + form.name);
            const cv::Mat frame = form.convert(paint(shape, color));
            EXPECT_TRUE(identical(preprocessor.get_mask(frame, color_name), expected));
            cv::Mat mask;
            cv::Mat color_only;
            preprocessor.process_frame(frame, color_name, mask, color_only);
            EXPECT_TRUE(identical(mask, expected));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, MorphologyLimits, ::testing::ValuesIn(kMorphologyLimits),
                         [](const ::testing::TestParamInfo<MorphologyLimit>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- fused pass

// The camera's widths, multiples of 32 and others, including ones whose last
// block is a single pixel or a full 32 but one.
const int kCameraWidths[] = {640, 1280, 1288, 1216, 1248, 1249, 1263, 1300};

// Colours on and beside the range edges, so the table lookups run as well as
// the sure accepts and rejects.
const cv::Vec3b kEdgeColours[] = {
    {166, 166, 200}, {167, 167, 200}, {176, 164, 200}, {177, 165, 200},
    {43, 172, 200},  {43, 177, 200},  {200, 93, 43},   {200, 94, 44},
    {192, 255, 0},   {183, 255, 0},   {255, 0, 81},    {255, 0, 89},
    {0, 0, 49},      {0, 0, 48},      {44, 0, 0},      {43, 0, 0},
};

enum class Block { kFirst, kLast, kBoth };

// Foreground only in the row's first 32 columns, only in its last block
// (the columns past the last multiple of 32, or the last 32 when the width
// is one; at least six, so a short last block keeps what survives the
// opening), or in both. Bands from the top: solid target colour, edge
// colours in runs of three, random noise, edge colours one pixel each.
cv::Mat block_frame(int width, Block where, const cv::Scalar& color, cv::RNG& rng) {
    const int rows = 24;
    cv::Mat frame(rows, width, CV_8UC3, kDark);
    const int tail = width % 32 == 0 ? 32 : std::max(6, width % 32);
    std::vector<cv::Rect> blocks;
    if (where != Block::kLast) blocks.emplace_back(0, 0, std::min(32, width), rows);
    if (where != Block::kFirst) blocks.emplace_back(width - tail, 0, tail, rows);
    for (const cv::Rect& block : blocks) {
        frame(cv::Rect(block.x, 0, block.width, 6)).setTo(color);
        for (int y = 6; y < 12; ++y) {
            for (int x = block.x; x < block.x + block.width; ++x) {
                frame.at<cv::Vec3b>(y, x) = kEdgeColours[((x - block.x) / 3 + y) % 16];
            }
        }
        rng.fill(frame(cv::Rect(block.x, 12, block.width, 6)), cv::RNG::UNIFORM, 0, 256);
        for (int y = 18; y < rows; ++y) {
            for (int x = block.x; x < block.x + block.width; ++x) {
                frame.at<cv::Vec3b>(y, x) = kEdgeColours[(x + 5 * y) % 16];
            }
        }
    }
    return frame;
}

class FusedPassBranches : public SimdPathTest {};

INSTANTIATE_TEST_SUITE_P(SimdPath, FusedPassBranches, kSimdPaths, simd_path_name);

TEST_P(FusedPassBranches, CameraWidthsMatchOpenCvAtTheRowEnds) {
    cv::RNG rng(0x1288);
    ImagePreprocessor fast;
    ReferencePreprocessor reference;
    for (const int width : kCameraWidths) {
        for (const Block where : {Block::kFirst, Block::kLast, Block::kBoth}) {
            for (const auto& [color_name, color] :
                 {std::pair{"red", kRed}, std::pair{"blue", kBlue}}) {
                SCOPED_TRACE(std::string(color_name) + " width " + std::to_string(width) +
                             " block " + std::to_string(static_cast<int>(where)));
                const cv::Mat frame = block_frame(width, where, color, rng);
                const MaskOutputs outputs =
                    expect_mask_outputs_agree(fast, reference, frame, color_name);
                ASSERT_GT(cv::countNonZero(outputs.ref_mask), 0) << "fixture left no foreground";
                if (HasFailure()) return;
            }
        }
    }
}

// Streaming and cached output stores write the same outputs: at every
// camera width, so rows start on and off a 32-byte boundary, with quiet runs
// of rows (zeroed without the morphology) between rows of solid colour and
// of noise; the frame a view into a wider image, so its rows are apart.
class FusedPassStores : public ::testing::TestWithParam<fast_mask::OutputStores> {
protected:
    void TearDown() override {
        fast_mask::set_output_stores_for_testing(fast_mask::OutputStores::kBySize);
    }
};

INSTANTIATE_TEST_SUITE_P(Stores, FusedPassStores,
                         ::testing::Values(fast_mask::OutputStores::kCached,
                                           fast_mask::OutputStores::kStreaming),
                         [](const ::testing::TestParamInfo<fast_mask::OutputStores>& info) {
                             return info.param == fast_mask::OutputStores::kStreaming
                                        ? std::string("Streaming")
                                        : std::string("Cached");
                         });

TEST_P(FusedPassStores, CameraWidthsMatchOpenCvAcrossQuietRows) {
    fast_mask::set_output_stores_for_testing(GetParam());
    cv::RNG rng(0x5707e);
    ImagePreprocessor fast;
    ReferencePreprocessor reference;
    for (const int width : kCameraWidths) {
        for (const auto& [color_name, color] :
             {std::pair{"red", kRed}, std::pair{"blue", kBlue}}) {
            SCOPED_TRACE(std::string(color_name) + " width " + std::to_string(width));
            cv::Mat wide(72, width + 7, CV_8UC3, kDark);
            const cv::Mat frame = wide(cv::Rect(3, 0, width, wide.rows));
            frame(cv::Rect(2, 20, width - 9, 10)).setTo(color);
            rng.fill(frame(cv::Rect(width - 40, 48, 40, 8)), cv::RNG::UNIFORM, 0, 256);
            rng.fill(frame(cv::Rect(0, 48, 40, 8)), cv::RNG::UNIFORM, 0, 256);
            const MaskOutputs outputs =
                expect_mask_outputs_agree(fast, reference, frame, color_name);
            ASSERT_GT(cv::countNonZero(outputs.ref_mask), 0) << "fixture left no foreground";
            if (HasFailure()) return;
        }
    }
}

// The per-pixel decision and the bare threshold the fused pass exposes agree
// with OpenCV's conversion and ranges on the colours at the range edges, and
// no colour selects nothing.
TEST(FusedPassPixels, DecisionsMatchOpenCvAtTheRangeEdges) {
    ReferencePreprocessor reference;
    for (const cv::Vec3b& bgr : kEdgeColours) {
        const cv::Mat frame(3, 3, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2]));
        const MaskParams defaults;
        for (const auto& [name, ranges] :
             {std::pair{"red", defaults.red}, std::pair{"blue", defaults.blue}}) {
            SCOPED_TRACE(cv::format("%s (%d, %d, %d)", name, bgr[0], bgr[1], bgr[2]));
            const bool expected = reference.get_mask(frame, name).at<uchar>(1, 1) == 255;
            EXPECT_EQ(fast_mask::in_ranges(bgr[0], bgr[1], bgr[2], ranges), expected);
            EXPECT_EQ(
                fast_mask::threshold(frame, fast_mask::colour_rule(ranges).get()).at<uchar>(1, 1) ==
                    255,
                expected);
        }
        EXPECT_FALSE(fast_mask::in_ranges(bgr[0], bgr[1], bgr[2], {}));
        EXPECT_EQ(cv::countNonZero(fast_mask::threshold(frame, nullptr)), 0);
    }
}

// ---------------------------------------------------------------- OpenCV path

// Frames that are not 8-bit BGR go through OpenCV's own calls: BGRA gives
// the mask of its BGR pixels; depths the conversion rejects throw, as the
// straightforward version does.
TEST(OpenCvPath, BgraGivesTheMaskOfItsColourChannels) {
    cv::RNG rng(0x4bd);
    cv::Mat bgr(48, 70, CV_8UC3, kDark);
    for (int k = 0; k < 30; ++k) {
        const cv::Rect r(rng.uniform(0, 70), rng.uniform(0, 48), rng.uniform(1, 6),
                         rng.uniform(1, 9));
        bgr(r & cv::Rect(0, 0, 70, 48)).setTo(k % 2 ? kRed : kBlue);
    }
    // A block of every range-edge colour, each side of each bound, so the
    // ranges of this path are held to those of the fused pass.
    for (size_t k = 0; k < std::size(kEdgeColours); ++k) {
        const cv::Vec3b& c = kEdgeColours[k];
        bgr(cv::Rect(4 * static_cast<int>(k % 16), 40, 4, 6)).setTo(cv::Scalar(c[0], c[1], c[2]));
    }
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    // Alpha plays no part in the colour.
    cv::Mat alpha_noise(bgra.size(), CV_8UC1);
    rng.fill(alpha_noise, cv::RNG::UNIFORM, 0, 256);
    cv::insertChannel(alpha_noise, bgra, 3);
    ImagePreprocessor fast;
    ReferencePreprocessor reference;
    for (const std::string color : {"red", "blue"}) {
        SCOPED_TRACE(color);
        cv::Mat mask;
        cv::Mat color_only;
        fast.process_frame(bgra, color, mask, color_only);
        cv::Mat ref_mask;
        cv::Mat ref_color_only;
        reference.process_frame(bgra, color, ref_mask, ref_color_only);
        EXPECT_TRUE(identical(mask, ref_mask));
        EXPECT_TRUE(identical(color_only, ref_color_only));
        EXPECT_EQ(color_only.type(), CV_8UC4);
        cv::Mat bgr_of_bgra;
        cv::cvtColor(bgra, bgr_of_bgra, cv::COLOR_BGRA2BGR);
        EXPECT_TRUE(identical(mask, fast.get_mask(bgr_of_bgra, color)));
    }
}

TEST(OpenCvPath, DepthsTheConversionRejectsThrowLikeOpenCv) {
    ImagePreprocessor fast;
    ReferencePreprocessor reference;
    for (const int type : {CV_16UC3, CV_16UC4, CV_8SC3}) {
        SCOPED_TRACE(type);
        const cv::Mat frame(8, 8, type, cv::Scalar::all(3));
        cv::Mat mask;
        cv::Mat color_only;
        EXPECT_THROW(reference.process_frame(frame, "red", mask, color_only), cv::Exception);
        EXPECT_THROW(fast.process_frame(frame, "red", mask, color_only), cv::Exception);
        EXPECT_THROW(fast.get_mask(frame, "blue"), cv::Exception);
    }
}

}  // namespace
