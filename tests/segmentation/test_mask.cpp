// Behaviour of the colour mask, checked on both the program's ImagePreprocessor
// and the straightforward ReferencePreprocessor it is measured against.
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ImagePreprocessor.h"
#include "reference/ReferencePreprocessor.h"

namespace {

const cv::Vec3b kBlack(0, 0, 0);
const cv::Vec3b kPureRed(0, 0, 255);
const cv::Vec3b kPureBlue(255, 0, 0);
const cv::Vec3b kGrey(128, 128, 128);

cv::Mat uniform_frame(cv::Vec3b bgr, cv::Size size = cv::Size(16, 12)) {
    return cv::Mat(size, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2]));
}

cv::Vec3b hsv_of(cv::Vec3b bgr) {
    cv::Mat hsv;
    cv::cvtColor(cv::Mat(1, 1, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2])), hsv,
                 cv::COLOR_BGR2HSV);
    return hsv.at<cv::Vec3b>(0, 0);
}

bool all_equal(const cv::Mat& image, uchar value) {
    cv::Mat differs;
    cv::compare(image.reshape(1), value, differs, cv::CMP_NE);
    return cv::countNonZero(differs) == 0;
}

bool identical(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    if (a.empty()) return true;
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    return cv::countNonZero(diff.reshape(1)) == 0;
}

template <typename Preprocessor>
class MaskTest : public ::testing::Test {
protected:
    Preprocessor preprocessor;
};

using Preprocessors = ::testing::Types<ImagePreprocessor, ReferencePreprocessor>;
class PreprocessorNames {
public:
    template <typename T>
    static std::string GetName(int) {
        return std::is_same<T, ImagePreprocessor>::value ? "ImagePreprocessor"
                                                         : "ReferencePreprocessor";
    }
};
TYPED_TEST_SUITE(MaskTest, Preprocessors, PreprocessorNames);

// Uniform frames at the edges of the colour ranges. Each BGR value was chosen
// for the exact HSV it converts to; the test checks that first, so a fixture
// that drifts off its bound is reported as such, not as a mask fault.
struct UniformCase {
    const char* what;
    cv::Vec3b bgr;
    cv::Vec3b hsv;
    uchar red;
    uchar blue;
};

const UniformCase kUniformCases[] = {
    {"pure red", {0, 0, 255}, {0, 255, 255}, 255, 0},
    {"pure blue", {255, 0, 0}, {120, 255, 255}, 0, 255},
    {"pure green", {0, 255, 0}, {60, 255, 255}, 0, 0},
    {"white", {255, 255, 255}, {0, 0, 255}, 0, 0},
    {"black", {0, 0, 0}, {0, 0, 0}, 0, 0},
    {"low red at its saturation floor 43", {166, 166, 200}, {0, 43, 200}, 255, 0},
    {"low red just under the floor", {167, 167, 200}, {0, 42, 200}, 0, 0},
    {"high red under its floor 46", {177, 165, 200}, {170, 45, 200}, 0, 0},
    {"high red at its floor 46", {176, 164, 200}, {170, 46, 200}, 255, 0},
    {"red hue 25, top of the low range", {43, 172, 200}, {25, 200, 200}, 255, 0},
    {"red hue 26, above the low range", {43, 177, 200}, {26, 200, 200}, 0, 0},
    {"red hue 155, below the high range", {172, 43, 200}, {155, 200, 200}, 0, 0},
    {"red hue 156, bottom of the high range", {166, 43, 200}, {156, 200, 200}, 255, 0},
    {"red hue 179, top of the scale", {46, 43, 200}, {179, 200, 200}, 255, 0},
    {"red at its value floor 49", {0, 0, 49}, {0, 255, 49}, 255, 0},
    {"red just under the value floor", {0, 0, 48}, {0, 255, 48}, 0, 0},
    {"blue under its saturation floor 200", {200, 94, 44}, {110, 199, 200}, 0, 0},
    {"blue at its saturation floor", {200, 93, 43}, {110, 200, 200}, 0, 255},
    {"blue at its value floor 44", {44, 0, 0}, {120, 255, 44}, 0, 255},
    {"blue just under the value floor", {43, 0, 0}, {120, 255, 43}, 0, 0},
    {"blue hue 82, below the range", {183, 255, 0}, {82, 255, 255}, 0, 0},
    {"blue hue 83, bottom of the range", {192, 255, 0}, {83, 255, 255}, 0, 255},
    {"blue hue 130, top of the range", {255, 0, 81}, {130, 255, 255}, 0, 255},
    {"blue hue 131, above the range", {255, 0, 89}, {131, 255, 255}, 0, 0},
};

TYPED_TEST(MaskTest, UniformFramesFollowTheColourRanges) {
    for (const UniformCase& c : kUniformCases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(hsv_of(c.bgr), c.hsv) << "fixture colour does not convert as intended";
        const cv::Mat frame = uniform_frame(c.bgr);
        for (const auto& [color, expected] :
             {std::pair<std::string, uchar>{"red", c.red}, {"blue", c.blue}}) {
            SCOPED_TRACE(color);
            const cv::Mat mask = this->preprocessor.get_mask(frame, color);
            ASSERT_EQ(mask.type(), CV_8UC1);
            ASSERT_EQ(mask.size(), frame.size());
            // Uniform in, uniform out: the border never erodes or grows the mask.
            EXPECT_TRUE(all_equal(mask, expected));
            const cv::Mat color_only = this->preprocessor.get_color_only_frame(frame, color);
            EXPECT_TRUE(
                identical(color_only, expected ? frame : cv::Mat::zeros(frame.size(), CV_8UC3)));
        }
    }
}

// Small shapes on a grey background: what the opening removes and the closing fills.
struct ShapeCase {
    const char* what;
    std::vector<cv::Rect> red_rects;            // painted pure red, in order
    std::vector<cv::Rect> grey_rects;           // then painted back to the background
    std::vector<cv::Rect> expected;             // where the mask must be 255
    std::vector<cv::Rect> expected_holes = {};  // cleared again inside `expected`
};

const ShapeCase kShapeCases[] = {
    {"isolated pixel vanishes", {{10, 10, 1, 1}}, {}, {}},
    {"2x2 speck vanishes", {{10, 10, 2, 2}}, {}, {}},
    {"3x3 square survives", {{10, 10, 3, 3}}, {}, {{10, 10, 3, 3}}},
    {"1-pixel line vanishes", {{2, 10, 30, 1}}, {}, {}},
    {"2-pixel line vanishes", {{10, 2, 2, 25}}, {}, {}},
    {"3-pixel line survives", {{2, 10, 28, 3}}, {}, {{2, 10, 28, 3}}},
    {"1-pixel hole in a blob is filled", {{5, 5, 20, 15}}, {{14, 11, 1, 1}}, {{5, 5, 20, 15}}},
    {"1-pixel gap between blobs is bridged", {{4, 4, 8, 8}, {13, 4, 8, 8}}, {}, {{4, 4, 17, 8}}},
    {"3x3 hole stays open", {{5, 5, 20, 15}}, {{13, 10, 3, 3}}, {{5, 5, 20, 15}}, {{13, 10, 3, 3}}},
    {"blob touching the frame corner keeps its edge pixels", {{0, 0, 6, 6}}, {}, {{0, 0, 6, 6}}},
    // Outside the frame counts as background for dilation and as foreground
    // for erosion, so closing joins a blob to an edge one pixel away.
    {"blob one pixel from the corner is closed onto it", {{1, 1, 6, 6}}, {}, {{0, 0, 7, 7}}},
};

TYPED_TEST(MaskTest, MorphologyRemovesSpecksAndFillsHoles) {
    for (const ShapeCase& c : kShapeCases) {
        SCOPED_TRACE(c.what);
        cv::Mat frame = uniform_frame(kGrey, cv::Size(33, 27));
        for (const cv::Rect& r : c.red_rects) frame(r).setTo(cv::Scalar(0, 0, 255));
        for (const cv::Rect& r : c.grey_rects) frame(r).setTo(cv::Scalar(128, 128, 128));
        cv::Mat expected = cv::Mat::zeros(frame.size(), CV_8UC1);
        for (const cv::Rect& r : c.expected) expected(r).setTo(255);
        for (const cv::Rect& r : c.expected_holes) expected(r).setTo(0);
        EXPECT_TRUE(identical(this->preprocessor.get_mask(frame, "red"), expected));
    }
}

TYPED_TEST(MaskTest, OtherColourNamesGiveEmptyOutputs) {
    const cv::Mat frame = uniform_frame(kPureRed, cv::Size(7, 5));
    for (const std::string color : {"green", "Red", "RED", "BLUE", " red", "red ", ""}) {
        SCOPED_TRACE("'" + color + "'");
        cv::Mat mask;
        cv::Mat color_only;
        this->preprocessor.process_frame(frame, color, mask, color_only);
        EXPECT_TRUE(identical(mask, cv::Mat::zeros(frame.size(), CV_8UC1)));
        EXPECT_TRUE(identical(color_only, cv::Mat::zeros(frame.size(), CV_8UC3)));
    }
}

TYPED_TEST(MaskTest, BadFramesThrow) {
    const cv::Mat empty;
    const cv::Mat mono(8, 8, CV_8UC1, cv::Scalar(255));
    const cv::Mat two_channels(8, 8, CV_8UC2, cv::Scalar(0, 255));
    for (const cv::Mat* frame : {&empty, &mono, &two_channels}) {
        cv::Mat mask;
        cv::Mat color_only;
        EXPECT_THROW(this->preprocessor.get_mask(*frame, "red"), cv::Exception);
        EXPECT_THROW(this->preprocessor.get_color_only_frame(*frame, "blue"), cv::Exception);
        EXPECT_THROW(this->preprocessor.process_frame(*frame, "red", mask, color_only),
                     cv::Exception);
        // Even an unknown colour converts first, so it fails the same way.
        EXPECT_THROW(this->preprocessor.get_mask(*frame, "green"), cv::Exception);
    }
}

TYPED_TEST(MaskTest, ProcessFrameReplacesOutputsAndLeavesFrameAlone) {
    cv::Mat frame = uniform_frame(kGrey, cv::Size(20, 20));
    frame(cv::Rect(4, 4, 8, 8)).setTo(cv::Scalar(0, 0, 255));
    const cv::Mat original = frame.clone();

    // Caller's outputs of the right size and type, with a view kept on each:
    // a write into the old buffers would show up in the views.
    cv::Mat mask(frame.size(), CV_8UC1, cv::Scalar(77));
    cv::Mat color_only(frame.size(), CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat old_mask = mask;
    const cv::Mat old_color_only = color_only;
    this->preprocessor.process_frame(frame, "red", mask, color_only);

    EXPECT_TRUE(all_equal(old_mask, 77));
    EXPECT_TRUE(identical(old_color_only, cv::Mat(frame.size(), CV_8UC3, cv::Scalar(1, 2, 3))));
    EXPECT_NE(mask.data, old_mask.data);
    EXPECT_NE(color_only.data, old_color_only.data);
    EXPECT_TRUE(identical(frame, original));

    cv::Mat expected_mask = cv::Mat::zeros(frame.size(), CV_8UC1);
    expected_mask(cv::Rect(4, 4, 8, 8)).setTo(255);
    EXPECT_TRUE(identical(mask, expected_mask));
    cv::Mat expected_color_only = cv::Mat::zeros(frame.size(), CV_8UC3);
    frame.copyTo(expected_color_only, expected_mask);
    EXPECT_TRUE(identical(color_only, expected_color_only));

    // Outputs of another size or type are replaced as well.
    cv::Mat wrong_mask(3, 3, CV_32F, cv::Scalar(1));
    cv::Mat wrong_color_only(1, 50, CV_8UC1);
    this->preprocessor.process_frame(frame, "red", wrong_mask, wrong_color_only);
    EXPECT_TRUE(identical(wrong_mask, expected_mask));
    EXPECT_TRUE(identical(wrong_color_only, expected_color_only));
}

TYPED_TEST(MaskTest, OddSizesAndViewsKeepTheirShape) {
    cv::Mat big = uniform_frame(kPureBlue, cv::Size(40, 30));
    const cv::Mat roi = big(cv::Rect(3, 5, 17, 11));  // not continuous
    for (const cv::Mat& frame :
         {uniform_frame(kPureBlue, cv::Size(1, 1)), uniform_frame(kPureBlue, cv::Size(1, 9)),
          uniform_frame(kPureBlue, cv::Size(13, 1)), uniform_frame(kPureBlue, cv::Size(2, 2)),
          uniform_frame(kPureBlue, cv::Size(37, 23)), roi}) {
        SCOPED_TRACE(cv::format("%dx%d", frame.cols, frame.rows));
        cv::Mat mask;
        cv::Mat color_only;
        this->preprocessor.process_frame(frame, "blue", mask, color_only);
        EXPECT_TRUE(identical(mask, cv::Mat(frame.size(), CV_8UC1, cv::Scalar(255))));
        EXPECT_TRUE(identical(color_only, frame));
        this->preprocessor.process_frame(frame, "red", mask, color_only);
        EXPECT_TRUE(identical(mask, cv::Mat::zeros(frame.size(), CV_8UC1)));
        EXPECT_TRUE(identical(color_only, cv::Mat::zeros(frame.size(), CV_8UC3)));
    }
}

// The old outputs are let go before the new ones are built; an output that
// is the very frame object must still be read as the input, by both overloads.
TEST(ProcessFrameOutputs, FramePassedAsAnOutputIsStillTheInput) {
    cv::Mat original = uniform_frame(kGrey, cv::Size(24, 18));
    original(cv::Rect(5, 3, 9, 10)).setTo(cv::Scalar(0, 0, 255));
    ImagePreprocessor preprocessor;
    cv::Mat expected_mask;
    cv::Mat expected_color_only;
    preprocessor.process_frame(original, "red", expected_mask, expected_color_only);
    std::vector<mask_rows::RowExtent> rows;
    for (const bool with_rows : {false, true}) {
        SCOPED_TRACE(with_rows ? "with row extents" : "without");
        auto process = [&](cv::Mat& frame, cv::Mat& mask, cv::Mat& color_only) {
            if (with_rows) {
                preprocessor.process_frame(frame, "red", mask, color_only, rows);
            } else {
                preprocessor.process_frame(frame, "red", mask, color_only);
            }
        };
        cv::Mat frame = original.clone();
        cv::Mat color_only;
        process(frame, frame, color_only);
        EXPECT_TRUE(identical(frame, expected_mask));
        EXPECT_TRUE(identical(color_only, expected_color_only));

        frame = original.clone();
        cv::Mat mask;
        process(frame, mask, frame);
        EXPECT_TRUE(identical(mask, expected_mask));
        EXPECT_TRUE(identical(frame, expected_color_only));
    }
}

// Outputs passed again frame after frame: the allocator mostly hands the old
// buffers back as the new images, bytes and all, so every byte must be
// written each frame: each frame's outputs equal those built for it alone,
// whatever the previous frame lit.
TEST(ProcessFrameOutputs, OutputsPassedEveryFrameAreRewrittenWhole) {
    const cv::Size size(70, 40);  // a partial last word, and quiet runs of rows
    const cv::Scalar red(0, 0, 255);
    std::vector<cv::Mat> frames;
    frames.push_back(uniform_frame(kGrey, size));
    frames.back()(cv::Rect(3, 2, 20, 9)).setTo(red);
    frames.push_back(uniform_frame(kBlack, size));
    frames.back()(cv::Rect(40, 25, 30, 15)).setTo(red);
    frames.push_back(uniform_frame(kBlack, size));  // nothing lit
    frames.push_back(uniform_frame(kPureRed, size));  // everything lit
    frames.push_back(frames[0].clone());
    ImagePreprocessor preprocessor;
    std::vector<cv::Mat> expected_masks(frames.size());
    std::vector<cv::Mat> expected_color_onlys(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        preprocessor.process_frame(frames[i], "red", expected_masks[i], expected_color_onlys[i]);
    }
    for (const bool with_rows : {false, true}) {
        SCOPED_TRACE(with_rows ? "with row extents" : "without");
        cv::Mat mask;
        cv::Mat color_only;
        std::vector<mask_rows::RowExtent> rows;
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            if (with_rows) {
                preprocessor.process_frame(frames[i], "red", mask, color_only, rows);
            } else {
                preprocessor.process_frame(frames[i], "red", mask, color_only);
            }
            EXPECT_TRUE(identical(mask, expected_masks[i]));
            EXPECT_TRUE(identical(color_only, expected_color_onlys[i]));
        }
    }
}

// A frame that lies in an output's buffer (a header over its memory, which
// holds no reference to it) is still read as the input, on the fused path
// (BGR) and the OpenCV path (BGRA): that output is replaced, and its old
// buffer, which the caller's frame then points into, is not written over or
// freed before the frame is read.
TEST(ProcessFrameOutputs, FrameInsideAnOutputsBufferIsStillTheInput) {
    cv::Mat bgr = uniform_frame(kGrey, cv::Size(33, 21));
    bgr(cv::Rect(4, 5, 12, 9)).setTo(cv::Scalar(0, 0, 255));
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    ImagePreprocessor preprocessor;
    for (const cv::Mat* original : {&bgr, &bgra}) {
        SCOPED_TRACE(original == &bgr ? "BGR" : "BGRA");
        cv::Mat expected_mask;
        cv::Mat expected_color_only;
        preprocessor.process_frame(*original, "red", expected_mask, expected_color_only);
        for (const bool in_mask : {false, true}) {
            SCOPED_TRACE(in_mask ? "frame in the mask's buffer" : "in the colour-only's");
            cv::Mat mask(original->size(), CV_8UC1, cv::Scalar(9));
            cv::Mat color_only(original->size(), original->type(), cv::Scalar(9, 9, 9, 9));
            cv::Mat& holder = in_mask ? mask : color_only;
            // The frame's bytes at the start of the holder's (larger) buffer.
            holder = cv::Mat(holder.rows, holder.cols * holder.channels() * 4, CV_8UC1);
            const cv::Mat frame(original->size(), original->type(), holder.data);
            original->copyTo(frame);
            preprocessor.process_frame(frame, "red", mask, color_only);
            EXPECT_TRUE(identical(mask, expected_mask));
            EXPECT_TRUE(identical(color_only, expected_color_only));
        }
    }
}

// The row extents handed to the detector with the mask: each row's span of
// non-zero bytes, on the fused path (BGR) and the OpenCV path (BGRA).
TEST(MaskRowExtents, MatchAScanOfTheMaskOnBothPaths) {
    cv::Mat bgr = uniform_frame(kBlack, cv::Size(131, 40));
    // Blobs at both side edges, in the first and last rows, one word-wide run
    // ending at column 127 and one crossing the last word.
    bgr(cv::Rect(0, 0, 5, 4)).setTo(cv::Scalar(0, 0, 255));
    bgr(cv::Rect(126, 36, 5, 4)).setTo(cv::Scalar(0, 0, 255));
    bgr(cv::Rect(60, 10, 68, 6)).setTo(cv::Scalar(0, 0, 255));
    bgr(cv::Rect(20, 20, 4, 4)).setTo(cv::Scalar(0, 0, 255));
    bgr(cv::Rect(100, 20, 31, 5)).setTo(cv::Scalar(0, 0, 255));
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    ImagePreprocessor preprocessor;
    for (const cv::Mat* frame : {&bgr, &bgra}) {
        for (const char* color : {"red", "blue", "green"}) {
            SCOPED_TRACE(std::string(color) + (frame == &bgr ? " BGR" : " BGRA"));
            cv::Mat mask;
            cv::Mat color_only;
            std::vector<mask_rows::RowExtent> rows(3, {1, 2});  // replaced, not appended to
            preprocessor.process_frame(*frame, color, mask, color_only, rows);
            ASSERT_EQ(rows.size(), static_cast<size_t>(mask.rows));
            int nonempty = 0;
            for (int y = 0; y < mask.rows; ++y) {
                const mask_rows::RowExtent scanned =
                    mask_rows::row_extent(mask.ptr<uchar>(y), mask.cols);
                EXPECT_EQ(rows[y].empty(), scanned.empty()) << "row " << y;
                if (!scanned.empty()) {
                    EXPECT_EQ(rows[y].first, scanned.first) << "row " << y;
                    EXPECT_EQ(rows[y].end, scanned.end) << "row " << y;
                    ++nonempty;
                }
            }
            EXPECT_EQ(nonempty > 0, std::string(color) == "red");
        }
    }
    const cv::Mat mono(8, 8, CV_8UC1, cv::Scalar(255));
    cv::Mat mask;
    cv::Mat color_only;
    std::vector<mask_rows::RowExtent> rows;
    EXPECT_THROW(preprocessor.process_frame(mono, "red", mask, color_only, rows), cv::Exception);
}

}  // namespace
