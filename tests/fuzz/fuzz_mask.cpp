// BGR frames of every size through ImagePreprocessor::process_frame for both
// colours, checked against the records' promises and against the plain
// reference implementation.
#include <cstddef>
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "FuzzChecks.h"
#include "FuzzInput.h"
#include "FuzzWarmUp.h"
#include "ImagePreprocessor.h"
#include "reference/ReferencePreprocessor.h"

namespace {

bool only_0_and_255(const cv::Mat& mask) {
    return cv::countNonZero((mask != 0) & (mask != 255)) == 0;
}

bool same_image(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

bool all_equal_to(const cv::Mat& image, int value) {
    return same_image(image, cv::Mat(image.size(), image.type(), cv::Scalar::all(value)));
}

void check_color(const cv::Mat& frame, const std::string& color) {
    const cv::Mat before = frame.clone();
    // The caller may still hold its previous images; process_frame must hand
    // out fresh ones, not write into those buffers.
    cv::Mat mask(frame.size(), CV_8UC1, cv::Scalar(7));
    cv::Mat color_only(frame.size(), frame.type(), cv::Scalar(7, 7, 7));
    const cv::Mat held_mask = mask;
    const cv::Mat held_color_only = color_only;

    ImagePreprocessor preprocessor;
    fuzz::no_throw("ImagePreprocessor::process_frame",
                   [&] { preprocessor.process_frame(frame, color, mask, color_only); });

    FUZZ_CHECK(mask.type() == CV_8UC1 && mask.size() == frame.size());
    FUZZ_CHECK(only_0_and_255(mask));
    FUZZ_CHECK(color_only.type() == frame.type() && color_only.size() == frame.size());
    // Black exactly where the mask is 0, the frame's own pixels where it is 255.
    cv::Mat expected_color_only = cv::Mat::zeros(frame.size(), frame.type());
    frame.copyTo(expected_color_only, mask);
    FUZZ_CHECK(same_image(color_only, expected_color_only));
    FUZZ_CHECK(same_image(frame, before));
    FUZZ_CHECK(all_equal_to(held_mask, 7));
    FUZZ_CHECK(all_equal_to(held_color_only, 7));

    // The three entry points agree: process_frame is get_mask plus get_color_only_frame.
    cv::Mat mask_alone;
    cv::Mat color_only_alone;
    fuzz::no_throw("ImagePreprocessor::get_mask", [&] {
        mask_alone = preprocessor.get_mask(frame, color);
        color_only_alone = preprocessor.get_color_only_frame(frame, color);
    });
    FUZZ_CHECK(same_image(mask_alone, mask));
    FUZZ_CHECK(same_image(color_only_alone, color_only));

    ReferencePreprocessor reference;
    const cv::Mat expected = reference.get_mask(frame, color);
    FUZZ_CHECK(same_image(mask, expected));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::build_colour_tables();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const cv::Mat frame = fuzz::decode_frame(data, size);
    check_color(frame, "red");
    check_color(frame, "blue");
    return 0;
}
