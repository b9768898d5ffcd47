// armor_aim without a display. A build with windows refuses to start: one
// line saying so and how to run headless, exit status 3, and nothing before
// it but the start-up line (no link connected, nothing on the port, no camera
// opened). A headless build runs the same clip as a windowed one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/AppRun.h"
#include "e2e/FakePort.h"

namespace {

using namespace std::chrono_literals;
using e2e::split_lines;

const char kNoDisplayLine[] =
    "Cannot show the windows: no display (DISPLAY or WAYLAND_DISPLAY unset or unreachable); "
    "to run headless set QT_QPA_PLATFORM=offscreen, or build with -DARMOR_WINDOWS=OFF";

struct NoDisplay {
    const char* name;
    e2e::Environment settings;  // on top of an environment without any display
};

void PrintTo(const NoDisplay& c, std::ostream* os) { *os << c.name; }

e2e::Environment without_display(const e2e::TempDir& dir, const e2e::Environment& settings) {
    e2e::Environment env =
        e2e::app_environment(dir, {{"MVSIM_FRAMES", "30"}, {"MVSIM_TRACE", "/dev/stdout"}});
    env.erase("QT_QPA_PLATFORM");
    for (const auto& [key, value] : settings) env[key] = value;
    return env;
}

class AppNoDisplay : public testing::TestWithParam<NoDisplay> {};

TEST_P(AppNoDisplay, WindowedBuildRefusesBeforeTheLinkHeadlessBuildRuns) {
    const NoDisplay& c = GetParam();
    e2e::BuildPort port;
    if (!port.skip_reason().empty()) GTEST_SKIP() << port.skip_reason();
    e2e::TempDir dir;
    const e2e::ProcessResult r =
        e2e::run_process({e2e::app_binary()}, without_display(dir, c.settings), 120s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0) << "Qt must never get the chance to abort";

    if (ARMOR_TEST_WINDOWS) {
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(split_lines(r.out), std::vector<std::string>{e2e::expected_startup_line()});
        EXPECT_EQ(split_lines(r.err), std::vector<std::string>{kNoDisplayLine});
    } else {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::vector<std::string> lines = e2e::without_trace_lines(split_lines(r.out));
        ASSERT_GE(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines.front(), e2e::expected_startup_line());
        EXPECT_EQ(lines[lines.size() - 2], "Cannot read from MindVision camera, exiting!");
        EXPECT_EQ(lines.back(), "TTL connection closed.");
        EXPECT_EQ(e2e::count_calls(split_lines(r.out), "CameraGetImageBuffer", " -> 0"), 30);
        // The same 30 frames as a windowed run: the synthetic plate is in
        // view from the first frame, so every fifth frame sends.
        EXPECT_EQ(e2e::console_messages(r.out).size(), 6u) << r.out;
    }
#ifdef ARMOR_SERIAL_DEVICE
    port.drain();
    EXPECT_TRUE(e2e::wire_carries(port.wire(), e2e::console_messages(r.out)))
        << "wire:\n"
        << port.wire() << "\nstdout:\n"
        << r.out;
    if (ARMOR_TEST_WINDOWS && !port.wire().empty()) {
        // No link was even created (the console shows no link line above), so
        // the bytes are another program's.
        GTEST_SKIP() << "another program wrote to " << e2e::kPort << " during the run";
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppNoDisplay,
    testing::Values(NoDisplay{"NothingSet", {}},
                    NoDisplay{"XServerUnreachable", {{"DISPLAY", ":4093"}}},
                    NoDisplay{"X11AskedWithoutDisplay", {{"QT_QPA_PLATFORM", "xcb"}}},
                    NoDisplay{"WaylandWithoutCompositor",
                              {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "wayland-93"}}},
                    NoDisplay{"WaylandSessionWithoutEither", {{"XDG_SESSION_TYPE", "wayland"}}}),
    [](const testing::TestParamInfo<NoDisplay>& info) { return info.param.name; });

}  // namespace
