#pragma once
// Invariants that the detection records and images promise, checked on every
// fuzz input. A broken invariant prints what broke and aborts, which libFuzzer
// reports as a crash and keeps the input.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ArmorDetector.h"
#include "config.h"

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(cond)                                      \
    do {                                                      \
        if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__); \
    } while (0)

// Runs `body`; an exception escaping it is a finding.
template <typename Body>
void no_throw(const char* where, Body&& body) {
    try {
        body();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s threw: %s\n", where, error.what());
        std::abort();
    } catch (...) {
        std::fprintf(stderr, "%s threw a non-standard exception\n", where);
        std::abort();
    }
}

inline bool finite(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

inline void check_valid_light_bar(const LightBar& bar) {
    FUZZ_CHECK(bar.size.width >= bar.size.height);
    FUZZ_CHECK(bar.area > 40.0f);
    FUZZ_CHECK(bar.angle >= -90.0f && bar.angle <= 90.0f);
    FUZZ_CHECK(std::fabs(bar.angle_rad) > HORIZONTAL_ANGLE_THRESHOLD_RAD);
    FUZZ_CHECK(std::fabs(bar.angle_rad) <= 1.5707964f);
    FUZZ_CHECK(bar.center_line.size() == 2);
    FUZZ_CHECK(bar.box.size() == 4);
    FUZZ_CHECK(bar.center_line_length == bar.size.width);
    FUZZ_CHECK(finite(bar.center));
}

inline void check_plates(const std::vector<ArmorPlate>& plates, const std::string& color) {
    for (size_t i = 0; i < plates.size(); ++i) {
        const ArmorPlate& plate = plates[i];
        FUZZ_CHECK(plate.confidence > 0.0);
        FUZZ_CHECK(i == 0 || plates[i - 1].confidence >= plate.confidence);
        FUZZ_CHECK(plate.color == color);
        FUZZ_CHECK(plate.corners_2d.empty());
        FUZZ_CHECK(finite(plate.center));
        const cv::Point2f& a = plate.pair.first.center;
        const cv::Point2f& b = plate.pair.second.center;
        FUZZ_CHECK(plate.center == cv::Point2f((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f));
        check_valid_light_bar(plate.pair.first);
        check_valid_light_bar(plate.pair.second);
    }
}

// A record that no stage can produce: left over in an output, it breaks the checks above.
inline LightBar stale_light_bar() { return LightBar{}; }
inline ArmorPlate stale_plate() { return ArmorPlate{}; }

}  // namespace fuzz
