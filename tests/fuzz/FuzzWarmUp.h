#pragma once
// Work a process does once, done before the first input so that input is not
// charged with it (and does not time out on it under the sanitizers).
#include <opencv2/core.hpp>

#include "ImagePreprocessor.h"

namespace fuzz {

// The colour mask builds its per-colour decision tables on the first frame of
// each colour and keeps them until exit.
inline void build_colour_tables() {
    ImagePreprocessor preprocessor;
    const cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar::all(0));
    preprocessor.get_mask(pixel, "red");
    preprocessor.get_mask(pixel, "blue");
}

}  // namespace fuzz
