// armor_aim as a process: start-up, the frame loop's three ways to end, the
// shutdown order and the control messages, against the virtual camera.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "SyntheticScene.h"
#include "e2e/AppRun.h"

namespace {

using namespace std::chrono_literals;
using e2e::count_calls;
using e2e::count_lines_starting_with;
using e2e::split_lines;

// Upper limit for one run of the program. An overrun comes back as timed_out, which the tests
// check before they judge any output.
constexpr auto kRunTimeout = 120s;

// The program is started with its path alone and no arguments, so a test steers both it and the
// virtual camera through environment overrides. The binary defaults to the ordinary build; the
// blue profile test passes its own path.
e2e::ProcessResult run_app(const e2e::TempDir& dir, const e2e::Environment& overrides,
                           const std::string& binary = e2e::app_binary()) {
    return e2e::run_process({binary}, e2e::app_environment(dir, overrides), kRunTimeout);
}

// What the program prints while setting up the link, in this order. The open-failure test compares
// the vector as a whole and the start-up test takes it entry by entry, so a change of wording or
// order touches both.
const std::vector<std::string> kLinkLines = {
    "Attempting to connect to TTL device on port: /dev/ttyUSB0 at baud rate: 115200",
    "TTL connection established.",
};

// ---------------------------------------------------------------- start-up

struct OpenFailure {
    // Becomes the suffix of the generated test name, so it must be unique within the suite and
    // hold just letters, digits or underscores.
    const char* name;
    const char* variable;
    const char* value;
    const char* camera_line;  // the camera's own reason on stderr
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be shown as raw bytes.
void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.variable << "=" << c.value; }

class AppCameraOpenFailure : public testing::TestWithParam<OpenFailure> {};

// Each case makes one step of opening the camera fail through a single variable. The exit code,
// the end of stderr and the start of stdout then show how far the program got.
TEST_P(AppCameraOpenFailure, ExitsWith255WithoutWindowsOrLinkTearDown) {
    const OpenFailure& c = GetParam();
    e2e::TempDir dir;
    const e2e::ProcessResult r = run_app(dir, {{c.variable, c.value}});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255) << r.err;

    const std::vector<std::string> err = split_lines(r.err);
    // Must be an ASSERT: the next check indexes size() - 2, which would wrap around on a shorter
    // vector.
    ASSERT_GE(err.size(), 2u) << r.err;
    // Counted from the end, so the specific reason has to come directly before the general
    // message, while earlier stderr output is tolerated.
    EXPECT_EQ(err[err.size() - 2], c.camera_line);
    EXPECT_EQ(err.back(), "Cannot open MindVision camera!");

    // The link was set up before the camera, and is never torn down on this path.
    const std::vector<std::string> out = split_lines(r.out);
    ASSERT_GE(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0], e2e::expected_startup_line());
    // The range is half-open: begin() + 1 up to begin() + 3 takes out[1] and out[2], the two link
    // lines after the start-up line.
    EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.begin() + 3), kLinkLines);
    EXPECT_FALSE(e2e::has_line(r.out, "TTL connection closed.")) << r.out;
    EXPECT_EQ(count_lines_starting_with(r.out, "Initial camera resolution"), 0);
    EXPECT_EQ(count_lines_starting_with(r.err, "Error: "), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppCameraOpenFailure,
    testing::Values(OpenFailure{"NoCamera", "MVSIM_CAMERAS", "0", "No MindVision cameras found!"},
                    OpenFailure{"InitFails", "MVSIM_INIT_STATUS", "-13",
                                "Failed to initialize camera! Error code: -13"},
                    OpenFailure{"CapabilityFails", "MVSIM_CAPABILITY_STATUS", "-5",
                                "Failed to get camera capability! Error code: -5"}),
    [](const testing::TestParamInfo<OpenFailure>& info) { return info.param.name; });

// With a clip of zero frames the very first read fails, so no frame adds output and stdout can be
// compared as a whole. The run is left untraced because call-log lines would break that
// comparison.
TEST(AppStartup, LinesInOrderThenFirstFailedReadShutsDown) {
    e2e::TempDir dir;
    const e2e::ProcessResult r = run_app(dir, {{"MVSIM_FRAMES", "0"}});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> expected = {
        e2e::expected_startup_line(),
        kLinkLines[0],
        kLinkLines[1],
        "CameraEnumerateDevice returned: 0",
        "Found 1 cameras",
        "Initializing camera 0: MVSIM Virtual Camera 0",
        "CameraInit returned: 0",
        "Default resolution query returned: 0",
        "Successfully set camera resolution to: 640x480",
        "Initialized camera with resolution: 640x480",
        "Confirmed camera resolution: 640x480",
        "Camera resolution already set to: 640x480 during initialization",
        "Initial camera resolution: 640x480",
        "Cannot read from MindVision camera, exiting!",
        "TTL connection closed.",
    };
    // Whole-vector equality: a line added, dropped or moved anywhere between start-up and shutdown
    // fails the test.
    EXPECT_EQ(split_lines(r.out), expected);
    EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------- the loop

// The call log goes to standard output too, so its lines and the program's
// lines come in the order they happened.
e2e::Environment traced(e2e::Environment env) {
    env["MVSIM_TRACE"] = "/dev/stdout";
    return env;
}

TEST(AppLoop, ClipEndsWithFailedReadThenCameraWindowsLinkInOrder) {
    e2e::TempDir dir;
    const e2e::ProcessResult r = run_app(dir, traced({{"MVSIM_FRAMES", "60"}}));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count_lines_starting_with(r.err, "Error: "), 0) << r.err;

    const std::vector<std::string> lines = split_lines(r.out);
    // The " -> 0" suffix restricts the count to successful reads. A 60-frame clip gives 60 of
    // those and 61 calls in total, the last being the failed read that ends the loop.
    EXPECT_EQ(count_calls(lines, "CameraGetImageBuffer", " -> 0"), 60);
    EXPECT_EQ(count_calls(lines, "CameraGetImageBuffer"), 61) << "one read after the clip";
    // One release per successful read; the failed read hands out no buffer, so it must not add a
    // 61st release.
    EXPECT_EQ(count_calls(lines, "CameraReleaseImageBuffer"), 60);
    EXPECT_EQ(count_calls(lines, "CameraUnInit"), 1);

    // Shutdown order: the failed read, the camera released, then the link closed last.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "Cannot read from MindVision camera, exiting!");
    EXPECT_TRUE(e2e::starts_with(lines[lines.size() - 2], "CameraUnInit("))
        << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "TTL connection closed.");
}

TEST(AppLoop, ExceptionInFrameIsReportedOnceThenOrderlyShutdown) {
    // A monochrome sensor delivers one-channel frames, which the colour
    // conversion of the mask rejects with an exception.
    e2e::TempDir dir;
    // The clip is 60 frames long although one is enough to fail: a loop that carried on after the
    // exception would show up as more than one successful read.
    const e2e::ProcessResult r =
        run_app(dir, traced({{"MVSIM_MONO", "1"}, {"MVSIM_FRAMES", "60"}}));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    EXPECT_EQ(count_lines_starting_with(r.err, "Error: "), 1) << r.err;
    const std::vector<std::string> lines = split_lines(r.out);
    EXPECT_EQ(count_calls(lines, "CameraGetImageBuffer", " -> 0"), 1) << "the loop ends at once";
    EXPECT_EQ(count_calls(lines, "CameraUnInit"), 1);
    // Tells this ending apart from the end of a clip: the loop stopped on the exception, not on a
    // failed read.
    EXPECT_EQ(count_lines_starting_with(r.out, "Cannot read from MindVision camera"), 0);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(e2e::starts_with(lines[lines.size() - 2], "CameraUnInit("))
        << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "TTL connection closed.");
}

// ---------------------------------------------------------------- control messages

struct SentMessage {
    int frame;  // the frame's index in the run, 0 first
    // Signed pixel offsets of the plate from the frame centre, as printed: positive dx is to the
    // right, positive dy is down the image.
    int dx;
    int dy;
};

// Pairs every "Sending TTL data: s <code> <dx> <dy>" line with the frame read before it.
std::vector<SentMessage> sent_messages(const std::string& traced_out,
                                       const std::string& code = "r") {
    // The code is pasted into the pattern unescaped, so it must hold no regex metacharacters. Both
    // numbers may be negative.
    const std::regex message("Sending TTL data: s " + code + R"( (-?\d+) (-?\d+))");
    std::vector<SentMessage> sent;
    int frames_read = 0;
    for (const std::string& line : split_lines(traced_out)) {
        // Failed reads deliver no frame and must not advance the count. Every line with this
        // prefix needs a " -> " part, since substr throws when rfind finds nothing.
        if (e2e::starts_with(line, "CameraGetImageBuffer(") &&
            line.substr(line.rfind(" -> ")) == " -> 0") {
            ++frames_read;
        }
        std::smatch m;
        if (e2e::starts_with(line, "Sending TTL data: ")) {
            // regex_match needs the entire line to fit, so a message with another colour code
            // fails the calling test. The match is then empty and the line is skipped, which keeps
            // stoi away from missing groups.
            EXPECT_TRUE(std::regex_match(line, m, message)) << line;
            if (m.empty()) continue;
            // The count is already one past the current frame: a message after the first
            // successful read gets index 0.
            sent.push_back({frames_read - 1, std::stoi(m[1]), std::stoi(m[2])});
        }
    }
    return sent;
}

struct SceneSize {
    const char* name;
    // Passed on as MVSIM_REFUSE_RESOLUTION. It must agree with size, because the expected offsets
    // are computed from size alone.
    const char* refuse_resolution;
    cv::Size size;  // what the camera delivers
};

void PrintTo(const SceneSize& c, std::ostream* os) { *os << c.size.width << "x" << c.size.height; }

class AppControlMessages : public testing::TestWithParam<SceneSize> {};

// Compares the printed offsets with the scene generator's own plate position for the same frame
// index and size, so the test needs no recorded values.
TEST_P(AppControlMessages, EveryFifthFrameWithPlateOffsetFromFrameCentre) {
    const SceneSize& c = GetParam();
    constexpr int kFrames = 150;
    e2e::TempDir dir;
    const e2e::ProcessResult r =
        run_app(dir, traced({{"MVSIM_FRAMES", std::to_string(kFrames)},
                             {"MVSIM_REFUSE_RESOLUTION", c.refuse_resolution}}));
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const std::vector<SentMessage> sent = sent_messages(r.out);
    int eligible = 0;  // frames that may send and show the red plate
    // Steps through frames 0, 5, ..., 145, 30 in all, and counts those where the generator shows a
    // red plate.
    for (int f = 0; f < kFrames; f += 5)
        eligible += mvsim::synthetic_truth(f, "red", c.size) ? 1 : 0;
    ASSERT_GT(eligible, 0);
    // At least 80 percent of the eligible frames must send, written in integers to avoid rounding:
    // for 30 eligible frames, 24 messages pass (240 >= 240) and 23 fail.
    EXPECT_GE(sent.size() * 10, static_cast<size_t>(eligible) * 8)
        << sent.size() << " messages for " << eligible << " eligible frames";

    const float half_w = c.size.width * 0.5f;
    const float half_h = c.size.height * 0.5f;
    // Starts below the first valid index so that a message on frame 0 passes the strict
    // comparison.
    int last_frame = -1;
    for (const SentMessage& m : sent) {
        SCOPED_TRACE("frame " + std::to_string(m.frame));
        EXPECT_EQ(m.frame % 5, 0);
        EXPECT_GT(m.frame, last_frame) << "at most one message per frame";
        last_frame = m.frame;
        const std::optional<cv::Point2f> truth = mvsim::synthetic_truth(m.frame, "red", c.size);
        // Stops the test before truth is dereferenced below; an empty optional means the plate is
        // not in view.
        ASSERT_TRUE(truth.has_value()) << "sent while the red plate is hidden";
        EXPECT_LE(std::abs(m.dx), half_w);
        EXPECT_LE(std::abs(m.dy), half_h);
        // Offsets are measured from this frame's own centre.
        EXPECT_NEAR(m.dx, truth->x - half_w, 6.0);
        EXPECT_NEAR(m.dy, truth->y - half_h, 6.0);
    }
    EXPECT_EQ(split_lines(r.out).back(), "TTL connection closed.");
}

// The second size catches a centre fixed at 640x480: in a 1280x1024 frame it would shift dx by 320
// and dy by 272, far outside the tolerance of 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppControlMessages,
    testing::Values(SceneSize{"Default640x480", "0", cv::Size(640, 480)},
                    SceneSize{"RefusedResolution1280x1024", "1", cv::Size(1280, 1024)}),
    [](const testing::TestParamInfo<SceneSize>& info) { return info.param.name; });

// A build with profiles/blue.yaml targets blue end to end: the camera's blue
// exposure, the blue plate's offsets, "s b" messages.
TEST(AppBlueProfile, SetsUpTheCameraForBlueAndSendsBlueOffsets) {
    constexpr int kFrames = 150;
    const cv::Size size(640, 480);
    e2e::TempDir dir;
    const e2e::ProcessResult r = run_app(dir, traced({{"MVSIM_FRAMES", std::to_string(kFrames)}}),
                                         std::string(ARMOR_BINARY_DIR) + "/armor_aim_blue");
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Matched as a prefix, so whatever the trace prints after these digits does not matter.
    EXPECT_EQ(count_lines_starting_with(r.out, "CameraSetExposureTime(1, 4000"), 1) << r.out;

    // Asking for "b" also rejects red messages, as any sending line with another code fails inside
    // sent_messages.
    const std::vector<SentMessage> sent = sent_messages(r.out, "b");
    int eligible = 0;
    for (int f = 0; f < kFrames; f += 5)
        eligible += mvsim::synthetic_truth(f, "blue", size) ? 1 : 0;
    ASSERT_GT(eligible, 0);
    EXPECT_GE(sent.size() * 10, static_cast<size_t>(eligible) * 8);
    for (const SentMessage& m : sent) {
        const std::optional<cv::Point2f> truth = mvsim::synthetic_truth(m.frame, "blue", size);
        ASSERT_TRUE(truth.has_value()) << "frame " << m.frame;
        EXPECT_NEAR(m.dx, truth->x - size.width * 0.5f, 6.0) << "frame " << m.frame;
        EXPECT_NEAR(m.dy, truth->y - size.height * 0.5f, 6.0) << "frame " << m.frame;
    }
}

// Runs the same clip twice, untraced, and expects identical console output, so nothing printed may
// depend on timing or on the run before.
TEST(AppControlMessages, SameClipSameMessages) {
    e2e::TempDir dir;
    const e2e::Environment env = {{"MVSIM_FRAMES", "60"}};
    const e2e::ProcessResult first = run_app(dir, env);
    const e2e::ProcessResult second = run_app(dir, env);
    ASSERT_EQ(first.exit_code, 0);
    ASSERT_EQ(second.exit_code, 0);
    // Without this, two runs that sent nothing would agree and the comparison below would prove
    // little.
    EXPECT_GT(count_lines_starting_with(first.out, "Sending TTL data: "), 0);
    EXPECT_EQ(first.out, second.out);
}

}  // namespace
