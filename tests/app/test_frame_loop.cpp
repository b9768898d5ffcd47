// The frame loop's small rules: pacing, the measured span, the image centre,
// the quit key, the uninterrupted sleep and the start-up resolution line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <string>

#include <opencv2/core.hpp>

#include "FrameLoop.h"
#include "MindVisionCamera.h"
#ifdef ARMOR_HAVE_VIRTUAL_CAMERA
#include "MvSim.h"
#include "support/StreamCapture.h"
#include "support/VirtualCameraSetup.h"
#endif

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(Pacing, ShortSpansArePaddedTo30MsLongerOnesAreNot) {
    struct Case {
        long long elapsed_ms;
        int sleep_ms;
    };
    const Case cases[] = {
        {0, 30},  {1, 29}, {9, 21},             // under the 10 ms threshold: pad to 30
        {10, 0},  {11, 0}, {29, 0}, {5000, 0},  // at or over it: no sleep at all
        {-3, 30},                               // never more than the 30 ms target
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pacing_sleep_ms(c.elapsed_ms), c.sleep_ms) << "elapsed " << c.elapsed_ms;
    }
}

TEST(Pacing, MeasuredSpanIsTruncatedToWholeMilliseconds) {
    const steady_clock::time_point t0{};
    struct Case {
        microseconds span;
        long long whole_ms;
    };
    const Case cases[] = {
        {microseconds(0), 0},      {microseconds(999), 0},    {microseconds(9900), 9},
        {microseconds(10000), 10}, {microseconds(10001), 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(whole_ms_between(t0, t0 + c.span), c.whole_ms) << c.span.count() << " us";
    }
    // 9.9 ms is padded like 9 ms, not treated as 10.
    EXPECT_EQ(pacing_sleep_ms(whole_ms_between(t0, t0 + microseconds(9900))), 21);
}

TEST(ImageCenter, HalfTheFrameSizeInSinglePrecision) {
    struct Case {
        int cols;
        int rows;
        cv::Point2f center;
    };
    const Case cases[] = {
        {640, 480, {320.0f, 240.0f}},
        {641, 479, {320.5f, 239.5f}},  // odd sizes give half pixels
        {1280, 1024, {640.0f, 512.0f}},
        {1, 1, {0.5f, 0.5f}},
    };
    for (const Case& c : cases) {
        const cv::Mat frame(c.rows, c.cols, CV_8UC3);
        const cv::Point2f got = image_center(frame);
        EXPECT_EQ(got.x, c.center.x) << c.cols << "x" << c.rows;
        EXPECT_EQ(got.y, c.center.y) << c.cols << "x" << c.rows;
    }
}

TEST(QuitKey, OnlyThePlainLowerCaseQQuits) {
    EXPECT_TRUE(is_quit_key(113));
    const int others[] = {-1,
                          81 /* Q */,
                          113 | 0x10000 /* q with shift bits */,
                          113 | 0x40000 /* q with control bits */,
                          27,
                          0,
                          'w'};
    for (int key : others) EXPECT_FALSE(is_quit_key(key)) << key;
}

volatile sig_atomic_t g_alarms = 0;
void count_alarm(int) { g_alarms = g_alarms + 1; }

// Installs a SIGALRM handler without SA_RESTART, so the signal interrupts a sleep.
class InterruptingAlarm {
public:
    explicit InterruptingAlarm(int after_ms) {
        struct sigaction sa {};
        sa.sa_handler = count_alarm;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        itimerval timer{};
        timer.it_value.tv_usec = after_ms * 1000;
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~InterruptingAlarm() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_ {};
};

TEST(FullSleep, ASignalDoesNotCutTheSleepShort) {
    g_alarms = 0;
    InterruptingAlarm alarm(5);
    const auto start = steady_clock::now();
    sleep_full_ms(60);
    const auto slept = steady_clock::now() - start;
    EXPECT_EQ(g_alarms, 1) << "the signal arrived during the sleep";
    EXPECT_GE(slept, milliseconds(60));
}

#ifdef ARMOR_HAVE_VIRTUAL_CAMERA
TEST(CameraResolutionReport, PrintsOneLineAndLeavesTheCameraStreaming) {
    configure_unpaced_camera();
    {
        ConsoleCapture console;
        MindVisionCamera camera(0, "red");
        mvsim::clear_call_log();
        console.clear();  // only the report's own output counts

        set_camera_resolution(camera, 641, 479);
        EXPECT_EQ(console.out(),
                  "Camera resolution already set to: 641x479 during initialization\n");
        EXPECT_EQ(console.err(), "");
        EXPECT_TRUE(mvsim::call_log().empty()) << "the report touches no SDK call";

        EXPECT_TRUE(camera.is_opened);
        cv::Mat frame;
        EXPECT_TRUE(camera.read_frame(frame));
        EXPECT_FALSE(frame.empty());
    }
    mvsim::reset();
}
#endif

}  // namespace
