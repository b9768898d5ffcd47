// The synthetic scene through the program's own colour mask and detector: each
// plate is found near its true centre in nearly every frame where it shows,
// at the exposure the camera uses for its colour, and never for the other colour.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ArmorDetector.h"
#include "ImagePreprocessor.h"
#include "SyntheticScene.h"

namespace {

// Renders 600 numbered synthetic frames at a case's size and exposure, turns each into a colour
// mask, runs the detector on that mask and compares the plate centres with the positions the scene
// gives for the same index. The mask has to be made first, because the detector reads nothing else
// of the frame. Three counters gather over the loop and are judged after it: a few missed frames
// are allowed, but one plate near the other colour's position fails the case.
struct RateCase {
    const char* colour;
    const char* other;
    double exposure_us;
    cv::Size size;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.colour << " at " << c.size; }

class SceneDetectRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(SceneDetectRate, FindsThePlateInAtLeast95PercentOfVisibleFrames) {
    const RateCase& c = GetParam();
    ImagePreprocessor preprocessor;
    ArmorDetector detector;
    // Three pixels at 480 rows, scaled with the height: 3 * 1024 / 480 gives 6.4 pixels at
    // 1280x1024.
    const float tolerance = 3.0f * static_cast<float>(c.size.height) / 480.0f;
    int visible = 0, found = 0, wrong_colour = 0;
    for (int index = 0; index < 600; ++index) {
        const cv::Mat frame = mvsim::render_synthetic_frame(index, c.size, c.exposure_us);
        cv::Mat mask, color_only;
        preprocessor.process_frame(frame, c.colour, mask, color_only);
        std::vector<LightBar> bars;
        std::vector<ArmorPlate> plates;
        detector.detect(mask, c.colour, bars, plates);

        const std::optional<cv::Point2f> truth = mvsim::synthetic_truth(index, c.colour, c.size);
        const std::optional<cv::Point2f> other = mvsim::synthetic_truth(index, c.other, c.size);
        for (const ArmorPlate& plate : plates) {
            // Runs before the visibility check below, so a wrong match counts even in frames where
            // the plate looked for is hidden. The radius is 50 pixels at 480 rows.
            if (other && cv::norm(plate.center - *other) < 50.0 * c.size.height / 480.0)
                ++wrong_colour;
        }
        if (!truth) continue;
        ++visible;
        // Only the first plate counts: a correct one further down the list is still a miss.
        if (!plates.empty() && cv::norm(plates[0].center - *truth) <= tolerance) ++found;
    }
    // With no visible frame this is 0.0 / 0, a NaN, and the comparison with 95 fails instead of
    // passing on nothing.
    const double rate = 100.0 * found / visible;
    RecordProperty("detection_rate_percent", std::to_string(rate));
    std::cout << c.colour << " at " << c.size << ": found " << found << " of " << visible
              << " visible frames (" << rate << " %)" << std::endl;
    EXPECT_GE(rate, 95.0);
    EXPECT_EQ(wrong_colour, 0) << "plates reported on the " << c.other << " plate";
}

INSTANTIATE_TEST_SUITE_P(Colours, SceneDetectRate,
                         ::testing::Values(RateCase{"red", "blue", 10000.0, {640, 480}},
                                           RateCase{"blue", "red", 4000.0, {640, 480}},
                                           // What the camera delivers when it refuses 640x480.
                                           RateCase{"red", "blue", 10000.0, {1280, 1024}},
                                           RateCase{"blue", "red", 4000.0, {1280, 1024}}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                             return std::string(info.param.colour) + "_" +
                                    std::to_string(info.param.size.width);
                         });

}  // namespace
