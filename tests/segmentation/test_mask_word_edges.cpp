// The mask is thresholded and cleaned 64 pixels to a word, four words to a
// block, and written out 32 pixels at a time; shapes that cross, touch or end
// at those boundaries, and frames whose edges fall on or beside them, must
// come out exactly as OpenCV's own calls make them, on both SIMD paths.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Widths on and beside multiples of 32, 64 and 256 (the morphology's block
// of four words), heights from a single row up.
const int kWidths[] = {1,  2,   3,   31,  32,  33,  34,  63,  64,  65,  66,  95, 96,
                       97, 127, 128, 129, 130, 192, 193, 255, 256, 257, 320, 513};
const int kHeights[] = {1, 2, 3, 4, 7, 66};

// Target-coloured shapes placed against the word boundaries of a frame.
std::vector<std::pair<std::string, cv::Mat>> edge_frames(cv::Size size, cv::RNG& rng) {
    std::vector<std::pair<std::string, cv::Mat>> frames;
    const cv::Rect whole(0, 0, size.width, size.height);

    cv::Mat bands(size, CV_8UC3, kDark);
    // Vertical bands of 1 to 4 columns ending or starting at each boundary:
    // the narrow ones must vanish, the wider ones survive up to the edges.
    for (int boundary = 32; boundary < size.width + 32; boundary += 32) {
        const int width = 1 + (boundary / 32) % 4;
        bands(cv::Rect(boundary - width, 0, width, size.height) & whole).setTo(kRed);
        bands(cv::Rect(boundary + 2, 0, width, size.height) & whole).setTo(kBlue);
    }
    frames.push_back({"bands", bands});

    cv::Mat edges(size, CV_8UC3, kDark);
    // Blocks touching the left and right frame edges, and one a pixel short
    // of the right edge, which the closing pulls onto it.
    edges(cv::Rect(0, 0, 3, size.height) & whole).setTo(kRed);
    edges(cv::Rect(size.width - 3, 0, 3, size.height / 2 + 1) & whole).setTo(kRed);
    edges(cv::Rect(size.width - 5, size.height / 2 + 1, 4, size.height) & whole).setTo(kRed);
    frames.push_back({"edges", edges});

    cv::Mat gaps(size, CV_8UC3, kRed);
    // Holes and one-column gaps at the boundaries inside a filled frame.
    for (int boundary = 0; boundary < size.width; boundary += 32) {
        gaps(cv::Rect(boundary, 0, 1, size.height) & whole).setTo(kDark);
        gaps(cv::Rect(boundary + 63 - boundary % 64, size.height / 2, 1, 1) & whole).setTo(kDark);
    }
    frames.push_back({"gaps", gaps});

    cv::Mat boxes(size, CV_8UC3, kDark);
    for (int k = 0; k < 12; ++k) {
        const cv::Point a(rng.uniform(0, size.width), rng.uniform(0, size.height));
        const cv::Size extent(rng.uniform(1, 40), rng.uniform(1, 8));
        boxes(cv::Rect(a, extent) & whole).setTo(k % 3 ? kRed : kBlue);
    }
    frames.push_back({"boxes", boxes});

    cv::Mat noise(size, CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    frames.push_back({"noise", noise});
    return frames;
}

class MaskWordEdges : public SimdPathTest {};

INSTANTIATE_TEST_SUITE_P(SimdPath, MaskWordEdges, kSimdPaths, simd_path_name);

TEST_P(MaskWordEdges, ShapesAtWordBoundariesMatchOpenCv) {
    cv::RNG rng(0x3264);
    ImagePreprocessor fast;
    ReferencePreprocessor reference;
    for (const int width : kWidths) {
        for (const int height : kHeights) {
            const cv::Size size(width, height);
            for (const auto& [what, frame] : edge_frames(size, rng)) {
                for (const std::string color : {"red", "blue"}) {
                    SCOPED_TRACE(what + " " + color + " " + std::to_string(width) + "x" +
                                 std::to_string(height));
                    expect_mask_outputs_agree(fast, reference, frame, color);
                    if (HasFailure()) return;
                }
            }
        }
    }
}

// A view whose rows start part-way into a larger image, so neither the
// frame's rows nor their ends line up with anything.
TEST_P(MaskWordEdges, ViewsOfLargerImagesMatchOpenCv) {
    cv::RNG rng(0x7065);
    cv::Mat big(90, 300, CV_8UC3, kDark);
    for (int k = 0; k < 40; ++k) {
        const cv::Point a(rng.uniform(0, big.cols), rng.uniform(0, big.rows));
        big(cv::Rect(a, cv::Size(rng.uniform(2, 50), rng.uniform(2, 12))) &
            cv::Rect(0, 0, big.cols, big.rows))
            .setTo(k % 4 ? kRed : kBlue);
    }
    ImagePreprocessor fast;
    ReferencePreprocessor reference;
    for (const cv::Rect roi : {cv::Rect(1, 1, 64, 30), cv::Rect(5, 3, 129, 80),
                               cv::Rect(31, 0, 97, 90), cv::Rect(100, 10, 200, 61)}) {
        SCOPED_TRACE(cv::format("%dx%d at (%d, %d)", roi.width, roi.height, roi.x, roi.y));
        const cv::Mat frame = big(roi);
        cv::Mat mask;
        cv::Mat color_only;
        fast.process_frame(frame, "red", mask, color_only);
        cv::Mat ref_mask;
        cv::Mat ref_color_only;
        reference.process_frame(frame, "red", ref_mask, ref_color_only);
        EXPECT_TRUE(identical(mask, ref_mask));
        EXPECT_TRUE(identical(color_only, ref_color_only));
    }
}

}  // namespace
