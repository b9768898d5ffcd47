/*
 * Renders synthetic frames at two sizes, turns each into a red mask and runs the whole detector on
 * it. The result is compared with the scene's own truth for the same index and size, which is
 * empty while the plate is hidden. One preprocessor and one detector serve all frames of a size.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ArmorDetector.h"
#include "ImagePreprocessor.h"
#include "SyntheticScene.h"

namespace {

struct SceneCase {
    const char* name;
    cv::Size size;
};

class SceneDetection : public ::testing::TestWithParam<SceneCase> {};

// Frames of the virtual camera's arena: the red plate is found at its true
// centre whenever it is visible, and nothing red is reported while it is hidden.
TEST_P(SceneDetection, FindsTheRedPlateAtItsTrueCentre) {
    const cv::Size size = GetParam().size;
    ImagePreprocessor preprocessor;
    ArmorDetector detector;
    int visible_frames = 0;
    int hidden_frames = 0;
    // Steps of 6 sample 50 frames, indices 0 to 294.
    for (int index = 0; index < 300; index += 6) {
        SCOPED_TRACE(index);
        const cv::Mat frame = mvsim::render_synthetic_frame(index, size);
        cv::Mat mask, color_only;
        preprocessor.process_frame(frame, "red", mask, color_only);
        std::vector<LightBar> bars;
        std::vector<ArmorPlate> plates;
        detector.detect(mask, "red", bars, plates);

        const std::optional<cv::Point2f> truth = mvsim::synthetic_truth(index, "red", size);
        if (!truth) {
            ++hidden_frames;
            EXPECT_TRUE(plates.empty());
            continue;
        }
        ++visible_frames;
        // Ends the test here if nothing was found, since plates[0] is read next.
        ASSERT_FALSE(plates.empty());
        EXPECT_EQ(plates[0].color, "red");
        EXPECT_NEAR(plates[0].center.x, truth->x, 2.0);
        EXPECT_NEAR(plates[0].center.y, truth->y, 2.0);
    }
    // Without both kinds of frame, one branch of the loop would pass unchecked.
    EXPECT_GT(visible_frames, 0);
    EXPECT_GT(hidden_frames, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SceneDetection,
                         ::testing::Values(SceneCase{"vga", {640, 480}},
                                           SceneCase{"sxga", {1280, 1024}}),
                         [](const ::testing::TestParamInfo<SceneCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
