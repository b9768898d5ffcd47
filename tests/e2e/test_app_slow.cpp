// armor_aim as a process, the slow runs: the keyboard through a real X server
// (Xvfb + xdotool) and a whole run under valgrind memcheck. Each test brings
// its own display or log, so they run in parallel with anything else.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/AppRun.h"
#include "e2e/XDisplay.h"

namespace {

// The program under test is built with the same flags as this test.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBuiltWithSanitizers = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kBuiltWithSanitizers = true;
#else
constexpr bool kBuiltWithSanitizers = false;
#endif
#else
constexpr bool kBuiltWithSanitizers = false;
#endif

using namespace std::chrono_literals;
using e2e::count_calls;
using e2e::split_lines;
using e2e::xdotool;
using e2e::XvfbDisplay;

int frames_read(const std::string& trace_path) {
    return count_calls(split_lines(e2e::read_file(trace_path)), "CameraGetImageBuffer", " -> 0");
}

TEST(AppSlowKeyboard, OtherKeysKeepRunningPlainQQuits) {
    const std::string xvfb = e2e::find_program("Xvfb");
    const std::string xdo = e2e::find_program("xdotool");
    if (xvfb.empty() || xdo.empty()) GTEST_SKIP() << "needs Xvfb and xdotool";
    XvfbDisplay x(xvfb);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start: " << x.server_log();

    constexpr int kClipFrames = 3000;  // 100 s at the camera's 30 frames/s
    e2e::TempDir dir;
    const std::string trace = dir.file("trace.log");
    e2e::Environment env = e2e::app_environment(dir, {{"DISPLAY", x.display()},
                                                      {"QT_QPA_PLATFORM", "xcb"},
                                                      {"MVSIM_FPS", "30"},
                                                      {"MVSIM_FRAMES", std::to_string(kClipFrames)},
                                                      {"MVSIM_TRACE", trace}});
    e2e::ChildProcess app({e2e::app_binary()}, env);

    bool ok = false;
    const std::string window =
        xdotool(xdo, x.display(), {"search", "--sync", "--name", "^Armor Detection$"}, &ok);
    ASSERT_TRUE(ok) << "no window: " << app.err();
    const std::string first_window = split_lines(window).front();
    xdotool(xdo, x.display(), {"windowfocus", "--sync", first_window}, &ok);
    ASSERT_TRUE(ok);

    // Keys other than a plain q keep the loop running. (An upper-case Q is
    // not among them: OpenCV's Qt window back end reports Shift+q with the
    // code of a plain q, 113, so the key-code rule is tested on its own.)
    xdotool(xdo, x.display(), {"key", "w", "Escape", "space", "1"}, &ok);
    ASSERT_TRUE(ok);
    const int before = frames_read(trace);
    app.wait_for([](const std::string&, const std::string&) { return false; }, 1500ms);
    ASSERT_TRUE(app.running()) << "a key other than q ended the run\n" << app.out() << app.err();
    EXPECT_GT(frames_read(trace), before + 10) << "still reading frames";

    xdotool(xdo, x.display(), {"key", "q"}, &ok);
    ASSERT_TRUE(ok);
    const e2e::ProcessResult r = app.wait(30s);
    ASSERT_FALSE(r.timed_out) << "q did not end the run";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LT(frames_read(trace), kClipFrames);
    EXPECT_EQ(e2e::count_lines_starting_with(r.out, "Cannot read from MindVision camera"), 0);
    EXPECT_EQ(e2e::count_lines_starting_with(r.err, "Error: "), 0) << r.err;
    EXPECT_EQ(split_lines(r.out).back(), "TTL connection closed.");
}

struct ValgrindCase {
    const char* name;
    e2e::Environment env;
    int exit_code;
};

void PrintTo(const ValgrindCase& c, std::ostream* os) { *os << c.name; }

class AppSlowMemcheck : public testing::TestWithParam<ValgrindCase> {};

TEST_P(AppSlowMemcheck, NoDefiniteOrIndirectLeakNoMemoryError) {
    if (kBuiltWithSanitizers) GTEST_SKIP() << "valgrind cannot run a sanitizer build";
    const std::string valgrind = e2e::find_program("valgrind");
    if (valgrind.empty()) GTEST_SKIP() << "needs valgrind";
    const ValgrindCase& c = GetParam();
    e2e::TempDir dir;
    const std::string log = dir.file("memcheck.log");
    const e2e::ProcessResult r = e2e::run_process(
        {valgrind, "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
         "--error-exitcode=99",
         "--suppressions=" + std::string(ARMOR_SOURCE_DIR) + "/tests/e2e/valgrind.supp",
         "--log-file=" + log, e2e::app_binary()},
        e2e::app_environment(dir, c.env), 600s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << e2e::read_file(log);
    EXPECT_EQ(e2e::count_lines_starting_with(r.err, "Error: "), 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AppSlowMemcheck,
    testing::Values(ValgrindCase{"Clip", {{"MVSIM_FRAMES", "40"}}, 0},
                    // The link outlives this early end on purpose; it must stay reachable.
                    ValgrindCase{"NoCamera", {{"MVSIM_CAMERAS", "0"}}, 255}),
    [](const testing::TestParamInfo<ValgrindCase>& info) { return info.param.name; });

}  // namespace

// A build with profiles/blue.yaml names its windows after blue.
TEST(AppSlowBlueProfile, WindowsAreNamedForBlue) {
    const std::string xvfb = e2e::find_program("Xvfb");
    const std::string xdo = e2e::find_program("xdotool");
    if (xvfb.empty() || xdo.empty()) GTEST_SKIP() << "needs Xvfb and xdotool";
    XvfbDisplay x(xvfb);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start: " << x.server_log();

    e2e::TempDir dir;
    e2e::Environment env = e2e::app_environment(dir, {{"DISPLAY", x.display()},
                                                      {"QT_QPA_PLATFORM", "xcb"},
                                                      {"MVSIM_FPS", "30"},
                                                      {"MVSIM_FRAMES", "3000"}});
    e2e::ChildProcess app({std::string(ARMOR_BINARY_DIR) + "/armor_aim_blue"}, env);

    bool ok = false;
    for (const char* name : {"^blue Mask$", "^blue Only$"}) {
        xdotool(xdo, x.display(), {"search", "--sync", "--name", name}, &ok);
        EXPECT_TRUE(ok) << "no window " << name << ": " << app.err();
    }
    xdotool(xdo, x.display(), {"search", "--name", "^red Mask$"}, &ok);
    EXPECT_FALSE(ok) << "a red window in a blue build";

    const std::string window =
        xdotool(xdo, x.display(), {"search", "--sync", "--name", "^Armor Detection$"}, &ok);
    ASSERT_TRUE(ok);
    xdotool(xdo, x.display(), {"windowfocus", "--sync", split_lines(window).front()}, &ok);
    xdotool(xdo, x.display(), {"key", "q"}, &ok);
    const e2e::ProcessResult r = app.wait(30s);
    ASSERT_FALSE(r.timed_out) << "q did not end the run";
    EXPECT_EQ(r.exit_code, 0) << r.err;
}
