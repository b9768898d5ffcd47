// The rows the mask pass hands on beside the mask: on every path of the pass,
// for every colour and every profile of the identity table, each row's extent
// is its span of non-zero mask bytes and every word the extent touches holds
// exactly the row's mask bytes as bits.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ImagePreprocessor.h"
#include "MaskBits.h"
#include "fixtures/BenchFrames.h"
#include "fixtures/ParamProfiles.h"
#include "segmentation/mask_agreement.h"
#include "segmentation/simd_path.h"
#include "support/SameImage.h"

namespace {

struct NamedFrame {
    std::string name;
    cv::Mat frame;
};

// The bits the mask's bytes make, word by word, over the words the extent of
// row y touches; false and a failure for the first word that differs.
bool expect_row_bits(const cv::Mat& mask, const MaskBits& rows, int y) {
    const mask_rows::RowExtent extent = rows.extents()[static_cast<size_t>(y)];
    if (extent.empty()) return true;
    const uchar* bytes = mask.ptr<uchar>(y);
    for (int k = extent.first / 64; k <= (extent.end - 1) / 64; ++k) {
        uint64_t expected = 0;
        for (int x = 64 * k; x < std::min(64 * k + 64, mask.cols); ++x)
            expected |= uint64_t{bytes[x] != 0} << (x % 64);
        if (*rows.row_words(y, k) != expected) {
            ADD_FAILURE() << "row " << y << " word " << k << ": bits " << std::hex
                          << *rows.row_words(y, k) << ", mask " << expected;
            return false;
        }
    }
    return true;
}

void expect_bits_of(const cv::Mat& mask, const MaskBits& rows) {
    ASSERT_TRUE(rows.has_bits());
    ASSERT_EQ(rows.rows(), mask.rows);
    ASSERT_EQ(rows.cols(), mask.cols);
    expect_row_extents_of(mask, rows.extents());
    for (int y = 0; y < mask.rows; ++y)
        if (!expect_row_bits(mask, rows, y)) return;
}

// Random frames whose widths sit around the 64-column words and the 32-pixel
// blocks of the pass: noise of every colour, sparse lamp-coloured pixels and
// rectangles; and a view into a larger frame, whose rows are not contiguous.
std::vector<NamedFrame> frames_to_check() {
    std::vector<NamedFrame> frames;
    for (const auto& named : bench_frames::synthetic_frames())
        frames.push_back({named.name, named.frame});
    cv::RNG rng(0xb175);
    for (const int cols : {1, 31, 63, 64, 65, 127, 129, 200}) {
        const cv::Size size(cols, rng.uniform(1, 40));
        cv::Mat noise(size, CV_8UC3);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
        frames.push_back({"noise " + std::to_string(cols), noise});
        // Tilted lamps of both colours, many cut by the frame's edges.
        cv::Mat lamps(size, CV_8UC3, cv::Scalar(12, 12, 12));
        for (int k = 0; k < 8; ++k) {
            const cv::RotatedRect lamp(
                cv::Point2f(rng.uniform(0.0f, static_cast<float>(size.width)),
                            rng.uniform(0.0f, static_cast<float>(size.height))),
                cv::Size2f(rng.uniform(2.0f, 9.0f), rng.uniform(4.0f, 40.0f)),
                rng.uniform(-90.0f, 90.0f));
            cv::ellipse(lamps, lamp, k % 2 ? cv::Scalar(60, 50, 250) : cv::Scalar(250, 90, 20),
                        cv::FILLED);
        }
        frames.push_back({"lamps " + std::to_string(cols), lamps});
    }
    cv::Mat big(200, 300, CV_8UC3);
    rng.fill(big, cv::RNG::UNIFORM, 0, 256);
    frames.push_back({"view", big(cv::Rect(17, 9, 251, 163))});
    return frames;
}

class MaskBitsPaths : public SimdPathTest {};

INSTANTIATE_TEST_SUITE_P(SimdPath, MaskBitsPaths, kSimdPaths, simd_path_name);

// One set of rows throughout, so each frame lands on the words an earlier
// frame of another size left.
TEST_P(MaskBitsPaths, AreTheMaskBytesForEveryProfileAndColour) {
    const std::vector<NamedFrame> frames = frames_to_check();
    MaskBits rows;
    cv::Mat mask, color_only, plain_mask, plain_color_only;
    for (const param_profiles::NamedParams& profile : param_profiles::identity_profiles()) {
        ImagePreprocessor preprocessor(profile.params.mask);
        // Only the 3x3 kernel takes the fused pass, which has the bits.
        const bool fused = profile.params.mask.kernel_size == 3;
        for (const std::string color : {"red", "blue", "green"}) {
            for (const NamedFrame& f : frames) {
                SCOPED_TRACE(profile.name + " " + color + " " + f.name);
                preprocessor.process_frame(f.frame, color, mask, color_only, rows);
                preprocessor.process_frame(f.frame, color, plain_mask, plain_color_only);
                EXPECT_TRUE(identical(mask, plain_mask) && identical(color_only, plain_color_only))
                    << "the outputs differ from those without the rows";
                if (fused) {
                    expect_bits_of(mask, rows);
                } else {
                    EXPECT_FALSE(rows.has_bits());
                    expect_row_extents_of(mask, rows.extents());
                }
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// A frame the fused pass does not take (four channels go through OpenCV)
// gives the extents but no bits, even on rows that had bits before.
TEST(MaskBits, FramesLeftToOpenCvGiveExtentsWithoutBits) {
    ImagePreprocessor preprocessor;
    MaskBits rows;
    cv::Mat mask, color_only;
    const cv::Mat frame = bench_frames::synthetic_frames().front().frame;
    preprocessor.process_frame(frame, "red", mask, color_only, rows);
    ASSERT_TRUE(rows.has_bits());
    cv::Mat four_channels;
    cv::cvtColor(frame, four_channels, cv::COLOR_BGR2BGRA);
    preprocessor.process_frame(four_channels, "red", mask, color_only, rows);
    EXPECT_FALSE(rows.has_bits());
    expect_row_extents_of(mask, rows.extents());
    EXPECT_GT(cv::countNonZero(mask), 0);
}

}  // namespace
