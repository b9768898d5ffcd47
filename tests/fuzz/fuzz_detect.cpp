// Masks of every size from 1x1 to 1280x1024 through ArmorDetector::detect,
// and through the contour tracer it uses, against cv::findContours.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ArmorDetector.h"
#include "ContourTracer.h"
#include "FuzzChecks.h"
#include "FuzzInput.h"

namespace {

// The detector copies the colour into each plate and must not care what it is.
const std::string& pick_color(const uint8_t* data, size_t size) {
    static const std::string colors[] = {"red", "blue", "Red", ""};
    return colors[size > 0 ? data[size - 1] % 4 : 0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const cv::Mat mask = fuzz::decode_mask(data, size);
    const cv::Mat untouched = mask.clone();
    const std::string& color = pick_color(data, size);

    ArmorDetector detector;
    // Outputs hold records that detect can never produce, so anything it
    // appends to instead of replacing shows up in the checks.
    std::vector<LightBar> bars{fuzz::stale_light_bar()};
    std::vector<ArmorPlate> plates{fuzz::stale_plate()};
    fuzz::no_throw("ArmorDetector::detect", [&] { detector.detect(mask, color, bars, plates); });

    for (const LightBar& bar : bars) fuzz::check_valid_light_bar(bar);
    fuzz::check_plates(plates, color);
    FUZZ_CHECK(bars.size() >= 2 || plates.empty());
    FUZZ_CHECK(plates.size() * 2 <= bars.size());
    FUZZ_CHECK(cv::countNonZero(mask != untouched) == 0);

    std::vector<std::vector<cv::Point>> traced;
    std::vector<std::vector<cv::Point>> expected;
    ContourTracer().trace(mask, traced);
    cv::findContours(mask, expected, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    FUZZ_CHECK(traced == expected);
    return 0;
}
