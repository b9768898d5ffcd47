#include "FrameLoop.h"

#include <cerrno>
#include <ctime>
#include <iostream>

#include "MindVisionCamera.h"

namespace {

constexpr long long PACING_THRESHOLD_MS = 10;  // spans at least this long are not padded
constexpr long long PACING_TARGET_MS = 30;     // shorter spans are padded up to this
constexpr int QUIT_KEY_CODE = 113;             // 'q'

}  // namespace

void set_camera_resolution(MindVisionCamera& /*camera*/, int width, int height) {
    std::cout << "Camera resolution already set to: " << width << "x" << height
              << " during initialization" << std::endl;
}

cv::Point2f image_center(const cv::Mat& frame) {
    return cv::Point2f(static_cast<float>(frame.cols) * 0.5f,
                       static_cast<float>(frame.rows) * 0.5f);
}

int pacing_sleep_ms(long long elapsed_ms) {
    if (elapsed_ms >= PACING_THRESHOLD_MS) return 0;
    // A monotonic clock never runs backwards; should a caller pass a negative
    // span anyway, it counts as 0 so the pad never exceeds the target.
    if (elapsed_ms < 0) elapsed_ms = 0;
    return static_cast<int>(PACING_TARGET_MS - elapsed_ms);
}

void sleep_full_ms(int ms) {
    if (ms <= 0) return;
    // An absolute deadline on the monotonic clock: resuming after a signal
    // neither shortens the sleep nor lets it drift.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

long long whole_ms_between(std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

bool is_quit_key(int key) { return key == QUIT_KEY_CODE; }
