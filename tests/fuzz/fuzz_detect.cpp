// Masks of every size from 1x1 to 1280x1024 through ArmorDetector::detect,
// from the mask's bytes and from its rows packed as bits, through the contour
// tracer it uses (from runs where it can, following every border, and from
// the packed rows), against cv::findContours, and through
// its rectangle fit, against cv::minAreaRect and cv::contourArea.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ArmorDetector.h"
#include "ContourTracer.h"
#include "FuzzChecks.h"
#include "FuzzInput.h"
#include "MinAreaRect.h"
#include "detection/packed_rows.h"

namespace {

// The detector copies the colour into each plate and must not care what it is.
const std::string& pick_color(const uint8_t* data, size_t size) {
    static const std::string colors[] = {"red", "blue", "Red", ""};
    return colors[size > 0 ? data[size - 1] % 4 : 0];
}

bool same_bar(const LightBar& a, const LightBar& b) {
    return a.center == b.center && a.size == b.size && a.angle == b.angle &&
           a.angle_rad == b.angle_rad && a.area == b.area && a.center_line == b.center_line &&
           a.center_line_length == b.center_line_length && a.box == b.box;
}

bool same_plate(const ArmorPlate& a, const ArmorPlate& b) {
    return a.color == b.color && a.center == b.center && a.confidence == b.confidence &&
           same_bar(a.pair.first, b.pair.first) && same_bar(a.pair.second, b.pair.second) &&
           a.corners_2d == b.corners_2d;
}

template <typename Record, typename Same>
bool same_records(const std::vector<Record>& a, const std::vector<Record>& b, Same same) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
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

    // The same mask handed over as packed rows, stored in an order drawn
    // from the input, must detect exactly the same.
    cv::RNG rng(size > 0 ? data[0] : 0);
    MaskBits packed;
    pack_rows(mask, rng, packed);
    std::vector<LightBar> bars_from_bits{fuzz::stale_light_bar()};
    std::vector<ArmorPlate> plates_from_bits{fuzz::stale_plate()};
    fuzz::no_throw("ArmorDetector::detect from bits", [&] {
        ArmorDetector().detect(mask, packed, color, bars_from_bits, plates_from_bits);
    });
    FUZZ_CHECK(same_records(bars, bars_from_bits, same_bar));
    FUZZ_CHECK(same_records(plates, plates_from_bits, same_plate));

    std::vector<std::vector<cv::Point>> traced;
    std::vector<std::vector<cv::Point>> expected;
    std::vector<std::vector<cv::Point>> followed;  // every border followed pixel by pixel
    ContourTracer().trace(mask, traced);
    ContourTracer(false).trace(mask, followed);
    cv::findContours(mask, expected, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    FUZZ_CHECK(traced == expected);
    FUZZ_CHECK(followed == expected);
    std::vector<std::vector<cv::Point>> from_bits;
    const cv::Rect whole(0, 0, mask.cols, mask.rows);
    ContourTracer().trace_stacked(packed, &whole, 1, from_bits);
    FUZZ_CHECK(from_bits == expected);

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
