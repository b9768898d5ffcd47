/*
 * Checks the path from an aim point to the text sent over the serial link. The conversion tests
 * fix how floats become ints, the message tests fix when a message is produced and how it reads,
 * and the link tests check what is handed on by capturing std::cout. The last tests cover creating
 * and closing the link. Tests that need a connected link skip themselves when connecting fails, so
 * the suite also runs where no serial device is present.
 */
#include <gtest/gtest.h>

#include <climits>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>

#include "ControlOutput.h"
#include "PixelConversion.h"
#include "config.h"
#include "support/StreamCapture.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const cv::Point2f kImgCenter(320, 240);
// 10.9 px right of and 10.5 px above the image centre.
const cv::Point2f kRightUp(330.9f, 229.5f);

// The echo link always connects; the device build needs a real port.
bool quietly_connect(TTLCommunicator& link) {
    // Takes whatever connect prints to std::cout, keeping it out of the test log.
    StreamCapture quiet(std::cout);
    return link.connect();
}

bool ends_with(const std::string& text, const std::string& tail) {
    // The length test must come first: with a tail longer than the text, the unsigned subtraction
    // wraps and compare throws std::out_of_range.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- float to int ------------------------------------------------------

TEST(FloatToInt, TruncatesTowardZeroAndSaturates) {
    // A plain cast of NaN or an out-of-range float to int is undefined, so these results need
    // explicit handling. Near 2^31 floats are 128 apart below the limit: 2147483520 is the largest
    // that fits in an int, and the next one, 2147483648, must saturate to INT_MAX.
    const struct {
        float value;
        int expected;
    } cases[] = {
        {10.9f, 10},
        {-10.5f, -10},
        {0.6f, 0},
        {-0.6f, 0},
        {-0.0f, 0},
        {7.0f, 7},
        {kNaN, 0},
        {-kNaN, 0},
        {kInf, INT_MAX},
        {-kInf, INT_MIN},
        {3e9f, INT_MAX},
        {-3e9f, INT_MIN},
        {2147483648.0f, INT_MAX},
        {-2147483648.0f, INT_MIN},
        {2147483520.0f, 2147483520},
        {-2147483520.0f, -2147483520},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncate_to_int(c.value), c.expected) << c.value;
    }
}

// Ties go to the even neighbour, so 1.5 and 2.5 both give 2, and 10.5 gives 10 rather than 11. NaN
// gives 0, as it does for truncation.
TEST(FloatToInt, RoundsHalfToEvenAndSaturates) {
    const struct {
        float value;
        int expected;
    } cases[] = {
        {0.5f, 0},
        {1.5f, 2},
        {2.5f, 2},
        {-0.5f, 0},
        {-1.5f, -2},
        {10.5f, 10},
        {20.5f, 20},
        {50.7f, 51},
        {-50.7f, -51},
        {60.2f, 60},
        {kNaN, 0},
        {kInf, INT_MAX},
        {-kInf, INT_MIN},
        {1e30f, INT_MAX},
        {-1e30f, INT_MIN},
        {2147483648.0f, INT_MAX},
        {-2147483648.0f, INT_MIN},
        {2147483520.0f, 2147483520},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_to_int(c.value), c.expected) << c.value;
    }
}

TEST(FloatToInt, RoundingMatchesCvRoundWithinIntRange) {
    // Covers -1000 to 1000 in steps of 0.25. These values are exact in float, so each tie at .5 in
    // that span is really hit.
    for (int quarter = -4000; quarter <= 4000; ++quarter) {
        const float value = quarter * 0.25f;
        ASSERT_EQ(round_to_int(value), cvRound(value)) << value;
    }
    // Ties far from zero follow the same rule: 123456.5 gives 123456 and -98765.5 gives -98766.
    for (float value : {123456.5f, -98765.5f, 1e9f, -1e9f, 2147483520.0f, -2147483520.0f}) {
        EXPECT_EQ(round_to_int(value), cvRound(value)) << value;
    }
}

// ---- control message ----------------------------------------------------

struct MessageCase {
    // Becomes part of the test name, so it must be unique and hold only characters GoogleTest
    // accepts there.
    const char* name;
    std::optional<cv::Point2f> point;
    const char* color;
    int frame_counter;
    bool use_ttl;
    bool armor_detected;
    const char* expected;  // null: no message
};

// kRightUp minus the centre (320, 240) is (10.9, -10.5), which truncates to "10 -10". Only "red"
// and "blue" are shortened; other colours pass through, and an empty one leaves two spaces in a
// row. The counter must be a multiple of five, and -5 qualifies because its remainder is also 0.
const MessageCase kMessageCases[] = {
    {"FirstFrame", kRightUp, "red", 0, true, true, "s r 10 -10"},
    {"SecondFrame", kRightUp, "red", 1, true, true, nullptr},
    {"FifthFrameIndexFour", kRightUp, "red", 4, true, true, nullptr},
    {"SixthFrame", kRightUp, "red", 5, true, true, "s r 10 -10"},
    {"LargeCounter", kRightUp, "red", 1000000005, true, true, "s r 10 -10"},
    {"NegativeMultipleOfFive", kRightUp, "red", -5, true, true, "s r 10 -10"},
    {"NegativeOtherCounter", kRightUp, "red", -3, true, true, nullptr},
    {"LinkNotWanted", kRightUp, "red", 0, false, true, nullptr},
    {"NoPoint", std::nullopt, "red", 0, true, true, nullptr},
    {"NoPlate", kRightUp, "red", 0, true, false, nullptr},
    {"WithinAPixelIsZero", cv::Point2f(319.4f, 240.6f), "red", 0, true, true, "s r 0 0"},
    {"LeftAndBelow", cv::Point2f(100.2f, 479.9f), "red", 0, true, true, "s r -219 239"},
    {"Blue", kRightUp, "blue", 0, true, true, "s b 10 -10"},
    {"CapitalisedRedUnchanged", cv::Point2f(320, 240), "Red", 0, true, true, "s Red 0 0"},
    {"OtherColourUnchanged", cv::Point2f(320, 240), "green", 0, true, true, "s green 0 0"},
    {"EmptyColourUnchanged", cv::Point2f(320, 240), "", 0, true, true, "s  0 0"},
    {"NotANumber", cv::Point2f(kNaN, kNaN), "red", 0, true, true, "s r 0 0"},
    {"Infinite", cv::Point2f(kInf, -kInf), "red", 0, true, true, "s r 2147483647 -2147483648"},
    {"BeyondIntRange", cv::Point2f(-1e20f, 1e20f), "red", 0, true, true,
     "s r -2147483648 2147483647"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MessageCase. Without it a failure would print the raw bytes of the case.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class ControlMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(ControlMessage, GatesAndFormats) {
    const MessageCase& c = GetParam();
    // Points into the parameter itself, which outlives the call; an empty optional becomes the
    // null pointer that means no point.
    const cv::Point2f* point = c.point ? &*c.point : nullptr;
    const std::optional<std::string> expected =
        c.expected ? std::optional<std::string>(c.expected) : std::nullopt;
    // Compares whole optionals, so a message where none is expected fails just as a wrong text
    // does.
    EXPECT_EQ(make_control_message(point, c.color, c.frame_counter, kImgCenter, c.use_ttl,
                                   c.armor_detected),
              expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlMessage, testing::ValuesIn(kMessageCases),
                         [](const testing::TestParamInfo<MessageCase>& info) {
                             return std::string(info.param.name);
                         });

// Uses a centre other than kImgCenter: 10.5 - 0.5 gives 10, whereas measuring from (320, 240)
// would give -309.
TEST(ControlMessage, OffsetIsFromTheGivenImageCentre) {
    const cv::Point2f point(10.5f, 20.5f);
    EXPECT_EQ(make_control_message(&point, "red", 0, cv::Point2f(0.5f, 0.5f), true, true),
              "s r 10 20");
}

// ---- handing the message to the link ------------------------------------

TEST(OutputControlData, ConnectedLinkEchoesMessage) {
    TTLCommunicator link(TTL_BAUDRATE);
    if (!quietly_connect(link)) GTEST_SKIP() << "no serial device to connect to";
    const cv::Point2f point(330.9f, 229.5f);
    // Starts after connecting, so the comparison sees only the line printed for the message.
    StreamCapture out(std::cout);
    output_control_data(&point, "red", 0, &link, kImgCenter, true, true);
    EXPECT_EQ(out.text(), "Sending TTL data: s r 10 -10\n");
}

// Each call closes exactly one gate: the counter is 3, the link is not wanted, the point is null,
// or no plate was detected.
TEST(OutputControlData, ClosedGateNeverReachesLink) {
    TTLCommunicator link(TTL_BAUDRATE);
    if (!quietly_connect(link)) GTEST_SKIP() << "no serial device to connect to";
    const cv::Point2f point(330.9f, 229.5f);
    StreamCapture out(std::cout);
    output_control_data(&point, "red", 3, &link, kImgCenter, true, true);
    output_control_data(&point, "red", 0, &link, kImgCenter, false, true);
    output_control_data(nullptr, "red", 0, &link, kImgCenter, true, true);
    output_control_data(&point, "red", 0, &link, kImgCenter, true, false);
    EXPECT_EQ(out.text(), "");
}

// All message gates are open here, so only the state of the link can stop the output.
TEST(OutputControlData, MissingOrUnconnectedLinkDropsMessageSilently) {
    const cv::Point2f point(330.9f, 229.5f);
    TTLCommunicator unconnected(TTL_BAUDRATE);
    StreamCapture out(std::cout);
    output_control_data(&point, "red", 0, nullptr, kImgCenter, true, true);
    output_control_data(&point, "red", 0, &unconnected, kImgCenter, true, true);
    EXPECT_EQ(out.text(), "");
}

// ---- set-up and tear-down -----------------------------------------------

TEST(ControlOutputLifecycle, SetUpConnectsOrWarnsAndTearDownClosesOnce) {
    const std::string attempt =
        "Attempting to connect to TTL device on port: /dev/ttyUSB0 at baud rate: 115200\n";
    std::unique_ptr<TTLCommunicator> ttl;
    {
        StreamCapture out(std::cout);
        ttl = setup_control_output(true);
        ASSERT_NE(ttl, nullptr);  // kept even when the connection fails
        if (ttl->is_connected()) {
            EXPECT_EQ(out.text(), attempt + "TTL connection established.\n");
        } else {
            // rfind with position 0 matches only at the start, making this a prefix test. On
            // failure just the beginning and end of the output are fixed, leaving room for an
            // error text between them.
            EXPECT_EQ(out.text().rfind(attempt, 0), 0u) << out.text();
            EXPECT_TRUE(ends_with(out.text(),
                                  "Warning: Cannot establish TTL connection, will continue "
                                  "running but not send data\n"))
                << out.text();
        }
    }
    // Read before tear-down, which leaves ttl null.
    const bool was_connected = ttl->is_connected();

    StreamCapture out(std::cout);
    teardown_control_output(ttl);
    EXPECT_EQ(ttl, nullptr);
    teardown_control_output(ttl);  // already gone: nothing more happens
    // One closing line for two calls shows that the second printed nothing.
    EXPECT_EQ(out.text(), was_connected ? "TTL connection closed.\n" : "");
}

TEST(ControlOutputLifecycle, WithoutLinkNothingIsCreatedOrPrinted) {
    StreamCapture out(std::cout);
    std::unique_ptr<TTLCommunicator> ttl = setup_control_output(false);
    EXPECT_EQ(ttl, nullptr);
    // Tear-down must accept a link that was never created.
    teardown_control_output(ttl);
    EXPECT_EQ(out.text(), "");
}

}  // namespace
