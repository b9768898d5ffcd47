// The target stage's limits: which tracker answers count as a prediction
// while coasting, which frames of the five-frame cycle may send, and where
// truncation toward zero turns an offset into the next integer.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ControlOutput.h"
#include "TargetStage.h"

namespace {

// Half of a 640 x 480 frame; the offsets below are measured from this point.
const cv::Point2f kImgCenter(320, 240);

// ---------------------------------------------------------------- coasting

struct CoastCase {
    const char* name;
    cv::Point2f prediction;
    bool is_prediction;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
// The smallest positive float, so a check that treated values close to zero as zero would fail on
// it.
const float kTiny = std::numeric_limits<float>::denorm_min();

// Only both coordinates equal to zero mean no prediction; one non-zero coordinate is enough for a
// real one. Negative zero compares equal to zero, while NaN compares unequal to everything and
// therefore counts as a prediction.
const CoastCase kCoastCases[] = {
    {"origin_is_nothing_yet", {0.0f, 0.0f}, false},
    {"negative_zeros_are_the_origin", {-0.0f, -0.0f}, false},
    {"on_the_x_axis", {57.5f, 0.0f}, true},
    {"on_the_y_axis", {0.0f, 57.5f}, true},
    {"on_the_negative_x_axis", {-3.0f, 0.0f}, true},
    {"on_the_negative_y_axis", {0.0f, -3.0f}, true},
    {"smallest_step_off_the_origin", {kTiny, 0.0f}, true},
    {"not_a_number_with_zero", {kNaN, 0.0f}, true},
    {"zero_with_not_a_number", {0.0f, kNaN}, true},
};

class CoastingPrediction : public ::testing::TestWithParam<CoastCase> {};

TEST_P(CoastingPrediction, OnlyTheOriginMeansNoPrediction) {
    // The function reports the absence of a prediction, hence the negated expectation.
    EXPECT_EQ(is_no_prediction(GetParam().prediction), !GetParam().is_prediction);
}

INSTANTIATE_TEST_SUITE_P(Answers, CoastingPrediction, ::testing::ValuesIn(kCoastCases),
                         [](const ::testing::TestParamInfo<CoastCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- control message

struct CycleCase {
    int frame_counter;
    bool sends;
};

class ControlCycle : public ::testing::TestWithParam<CycleCase> {};

// Point, colour and the other gates stay fixed and open, so the counter alone decides. Negative
// counters follow the remainder: -10 % 5 is 0 and sends, -1 % 5 is -1 and does not.
TEST_P(ControlCycle, OnlyMultiplesOfFiveSend) {
    const cv::Point2f point(330, 250);
    const auto message =
        make_control_message(&point, "red", GetParam().frame_counter, kImgCenter, true, true);
    EXPECT_EQ(message.has_value(), GetParam().sends);
}

INSTANTIATE_TEST_SUITE_P(Frames, ControlCycle,
                         ::testing::Values(CycleCase{0, true}, CycleCase{1, false},
                                           CycleCase{4, false}, CycleCase{5, true},
                                           CycleCase{6, false}, CycleCase{9, false},
                                           CycleCase{10, true}, CycleCase{-1, false},
                                           CycleCase{-10, true}));

struct OffsetCase {
    const char* name;
    // Offsets in pixels from the image centre, positive to the right and downwards.
    float dx, dy;
    const char* expected;
};

// Opposite signs in each row tell truncation from other conversions: -10.99 must give -10, where
// rounding or flooring would give -11.
const OffsetCase kOffsetCases[] = {
    {"just_under_one_pixel", 0.99f, -0.99f, "s r 0 0"},
    {"exactly_one_pixel", 1.0f, -1.0f, "s r 1 -1"},
    {"just_over_one_pixel", 1.01f, -1.01f, "s r 1 -1"},
    {"half_pixels_truncate", 10.5f, -10.5f, "s r 10 -10"},
    {"just_under_the_next_integer", 10.99f, -10.99f, "s r 10 -10"},
};

class ControlOffsets : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(ControlOffsets, TruncateTowardZero) {
    const OffsetCase& c = GetParam();
    // Adding the centre and subtracting it again costs a little float precision, but far less than
    // the 0.01 margin in the table, so 0.99 still ends below 1.
    const cv::Point2f point(kImgCenter.x + c.dx, kImgCenter.y + c.dy);
    // Counter 0 is a multiple of five, so a message is due and only its numbers are in question.
    EXPECT_EQ(make_control_message(&point, "red", 0, kImgCenter, true, true),
              std::optional<std::string>(c.expected));
}

// The case names become test name suffixes, so a failure shows which boundary broke.
INSTANTIATE_TEST_SUITE_P(Offsets, ControlOffsets, ::testing::ValuesIn(kOffsetCases),
                         [](const ::testing::TestParamInfo<OffsetCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
