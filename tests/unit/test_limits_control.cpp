// The control message's limits: which frames of the five-frame cycle may
// send, and where truncation toward zero turns an offset into the next integer.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ControlOutput.h"

namespace {

// Binary fractions hold 320 and 240 exactly, so whole offsets added to them stay exact in float.
const cv::Point2f kImgCenter(320, 240);

struct CycleCase {
    int frame_counter;
    bool sends;
};

class ControlCycle : public ::testing::TestWithParam<CycleCase> {};

TEST_P(ControlCycle, OnlyMultiplesOfFiveSend) {
    // The point, colour and flags stay fixed, so the counter alone decides whether a message comes
    // back.
    const cv::Point2f point(330, 250);
    const auto message = make_control_message(&point, "red", GetParam().frame_counter,
                                               kImgCenter, true, true);
    EXPECT_EQ(message.has_value(), GetParam().sends);
}

// The negative counters follow the same remainder rule: in C++ -1 % 5 is -1 and -10 % 5 is 0.
INSTANTIATE_TEST_SUITE_P(Frames, ControlCycle,
                         ::testing::Values(CycleCase{0, true}, CycleCase{1, false},
                                           CycleCase{4, false}, CycleCase{5, true},
                                           CycleCase{6, false}, CycleCase{9, false},
                                           CycleCase{10, true}, CycleCase{-1, false},
                                           CycleCase{-10, true}));

struct OffsetCase {
    const char* name;
    float dx, dy;
    const char* expected;
};

// Each row gives dx and dy opposite signs, which tells truncation from other roundings: floor
// would turn -10.5 into -11, and rounding to nearest would turn 0.99 into 1.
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
    // Near 320 neighbouring floats lie about 0.00003 apart, so the sum cannot carry an offset 0.01
    // short of an integer across it.
    const cv::Point2f point(kImgCenter.x + c.dx, kImgCenter.y + c.dy);
    EXPECT_EQ(make_control_message(&point, "red", 0, kImgCenter, true, true),
              std::optional<std::string>(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Offsets, ControlOffsets, ::testing::ValuesIn(kOffsetCases),
                         [](const ::testing::TestParamInfo<OffsetCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // the names must be unique.
                             return std::string(info.param.name);
                         });

}  // namespace
