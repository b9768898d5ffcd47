// Masks of every size from 1x1 to 1280x1024 through ArmorDetector::detect,
// through the contour tracer it uses (from runs where it can, and following
// every border), against cv::findContours, and through
// its rectangle fit, against cv::minAreaRect and cv::contourArea.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ArmorDetector.h"
#include "ContourTracer.h"
#include "FuzzChecks.h"
#include "FuzzInput.h"
#include "MinAreaRect.h"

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
    std::vector<std::vector<cv::Point>> followed;  // every border followed pixel by pixel
    ContourTracer().trace(mask, traced);
    ContourTracer(false).trace(mask, followed);
    cv::findContours(mask, expected, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    FUZZ_CHECK(traced == expected);
    FUZZ_CHECK(followed == expected);

    // The fit on every contour and on the corners of each fitted rectangle,
    // as merging and validation refit them, bit for bit.
    MinAreaRectFit fit;
    auto same_fit = [](const cv::RotatedRect& a, const cv::RotatedRect& b) {
        return std::memcmp(&a.center, &b.center, sizeof a.center) == 0 &&
               std::memcmp(&a.size, &b.size, sizeof a.size) == 0 &&
               std::memcmp(&a.angle, &b.angle, sizeof a.angle) == 0;
    };
    for (const std::vector<cv::Point>& contour : expected) {
        const int count = static_cast<int>(contour.size());
        const cv::RotatedRect rect = cv::minAreaRect(contour);
        FUZZ_CHECK(same_fit(fit.fit(contour.data(), count), rect));
        FUZZ_CHECK(contour_area(contour.data(), count) == cv::contourArea(contour));
        cv::Point2f corners[4];
        rect.points(corners);
        const std::vector<cv::Point2f> box(corners, corners + 4);
        FUZZ_CHECK(same_fit(fit.fit(corners, 4), cv::minAreaRect(box)));
    }
    return 0;
}
