// armor_aim stopped by a signal, as systemd (SIGTERM), an operator's Ctrl-C
// (SIGINT) or a closed terminal (SIGHUP) stops it: mid-run, while the camera
// read waits for a frame, and during start-up before the first frame. Every
// stop ends through the orderly shutdown (camera released, link closed last)
// with exit status 0, and prints nothing a stop would not print.
//
// In the device build a pseudo-terminal stands in for the port, and what
// reached it must be exactly the messages the console reports.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/AppRun.h"
#include "e2e/FakePort.h"

namespace {

using namespace std::chrono_literals;
using e2e::count_calls;
using e2e::split_lines;

// systemd's TimeoutStopSec for the shipped unit: a stop that takes longer
// would end in SIGKILL there.
constexpr auto kStopDeadline = 5s;

enum class Moment {
    MidRun,        // frames flowing as fast as the loop takes them
    InCameraRead,  // the camera paces 2 frames/s, so the loop mostly waits in the read
    StartUp,       // the camera is still opening: no frame has been read yet
};

struct StopCase {
    const char* name;
    int sig;
    Moment moment;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

e2e::Environment environment_for(Moment moment, const e2e::TempDir& dir) {
    e2e::Environment overrides{{"MVSIM_TRACE", "/dev/stdout"}};
    if (moment == Moment::InCameraRead) overrides["MVSIM_FPS"] = "2";
    if (moment == Moment::StartUp) overrides["MVSIM_INIT_DELAY_MS"] = "1000";
    return e2e::app_environment(dir, overrides);
}

// True once the run is where the case wants the signal to land.
bool at_moment(Moment moment, const std::string& out) {
    switch (moment) {
        case Moment::MidRun:
            return e2e::console_messages(out).size() >= 3;
        case Moment::InCameraRead:
            return count_calls(split_lines(out), "CameraGetImageBuffer", " -> 0") >= 2;
        case Moment::StartUp:
            return e2e::count_lines_starting_with(out, "Initializing camera 0: ") == 1;
    }
    return false;
}

// Qt's offscreen platform remarks on every window it creates; nothing else
// may reach standard error.
std::vector<std::string> unexpected_error_lines(const std::string& err) {
    std::vector<std::string> lines;
    for (const std::string& line : split_lines(err))
        if (line != "This plugin does not support propagateSizeHints()") lines.push_back(line);
    return lines;
}

class AppStop : public testing::TestWithParam<StopCase> {};

TEST_P(AppStop, EndsThroughTheOrderlyShutdownWithStatus0) {
    const StopCase& c = GetParam();
    e2e::BuildPort port;
    if (!port.skip_reason().empty()) GTEST_SKIP() << port.skip_reason();
    e2e::TempDir dir;
    e2e::ChildProcess app({e2e::app_binary()}, environment_for(c.moment, dir));
    const bool ready = app.wait_for(
        [&](const std::string& out, const std::string&) {
            port.drain();
            return at_moment(c.moment, out);
        },
        60s);
    ASSERT_TRUE(ready) << "never reached the moment\nstdout:\n"
                       << app.out() << "\nstderr:\n"
                       << app.err();
    if (c.moment == Moment::InCameraRead) {
        // The loop's own work takes a few ms of the 500 ms frame period.
        app.wait_for([](const std::string&, const std::string&) { return false; }, 100ms);
    }

    const auto signalled = std::chrono::steady_clock::now();
    app.kill_group(c.sig);
    const e2e::ProcessResult r = app.wait(kStopDeadline);
    const auto stop_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - signalled)
                             .count();
    RecordProperty("stop_ms", static_cast<int>(stop_ms));

    ASSERT_FALSE(r.timed_out) << "no stop within " << kStopDeadline.count() << " s\n" << r.out;
    EXPECT_EQ(r.term_signal, 0) << "the signal killed the program";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(unexpected_error_lines(r.err), std::vector<std::string>{}) << r.err;

    const std::vector<std::string> all = split_lines(r.out);
    const std::vector<std::string> lines = e2e::without_trace_lines(all);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines.front(), e2e::expected_startup_line());
    EXPECT_EQ(lines.back(), "TTL connection closed.");

    // Between the start-up lines and the closing line: control messages only.
    const auto loop_begin =
        std::find(lines.begin(), lines.end(), "Initial camera resolution: 640x480");
    ASSERT_NE(loop_begin, lines.end()) << "start-up must finish before the stop\n" << r.out;
    for (auto it = loop_begin + 1; it + 1 < lines.end(); ++it)
        EXPECT_TRUE(e2e::starts_with(*it, "Sending TTL data: ")) << "a stop printed: " << *it;

    // The camera was released once, after its last read.
    EXPECT_EQ(count_calls(all, "CameraUnInit"), 1);
    const auto last_read = std::find_if(all.rbegin(), all.rend(), [](const std::string& line) {
        return e2e::starts_with(line, "CameraGetImageBuffer(");
    });
    const auto uninit = std::find_if(all.rbegin(), all.rend(), [](const std::string& line) {
        return e2e::starts_with(line, "CameraUnInit(");
    });
    if (c.moment == Moment::StartUp) {
        EXPECT_EQ(last_read, all.rend()) << "a frame was read after a stop during start-up";
    } else {
        EXPECT_LT(uninit, last_read) << "the camera was read after its release";
    }

#ifdef ARMOR_SERIAL_DEVICE
    port.drain();
    // The port carried what the console reports, one message per line.
    EXPECT_TRUE(e2e::wire_carries(port.wire(), e2e::console_messages(r.out)))
        << "wire:\n"
        << port.wire() << "\nstdout:\n"
        << r.out;
    if (c.moment == Moment::StartUp && !port.wire().empty()) {
        // The run sent no message (checked above); the bytes are another program's.
        GTEST_SKIP() << "another program wrote to " << e2e::kPort << " during the run";
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppStop,
    testing::Values(StopCase{"TermMidRun", SIGTERM, Moment::MidRun},
                    StopCase{"IntMidRun", SIGINT, Moment::MidRun},
                    StopCase{"HupMidRun", SIGHUP, Moment::MidRun},
                    StopCase{"TermInCameraRead", SIGTERM, Moment::InCameraRead},
                    StopCase{"IntInCameraRead", SIGINT, Moment::InCameraRead},
                    StopCase{"HupInCameraRead", SIGHUP, Moment::InCameraRead},
                    StopCase{"TermStartUp", SIGTERM, Moment::StartUp},
                    StopCase{"IntStartUp", SIGINT, Moment::StartUp},
                    StopCase{"HupStartUp", SIGHUP, Moment::StartUp}),
    [](const testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
