#pragma once
#include <chrono>

#include <opencv2/core.hpp>

class MindVisionCamera;

// Start-up report of the resolution the program knows; touches nothing.
void set_camera_resolution(MindVisionCamera& camera, int width, int height);

// Image centre: half the frame's width and height in single precision.
cv::Point2f image_center(const cv::Mat& frame);

// Pacing: a measured span under 10 ms is padded to 30 ms; 10 ms or more is not.
// Returns the milliseconds to sleep (0 for none).
int pacing_sleep_ms(long long elapsed_ms);

// Sleeps the full span even when a signal interrupts it.
void sleep_full_ms(int ms);

// Whole milliseconds from start to end, truncated toward zero (9.9 ms gives 9).
long long whole_ms_between(std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point end);

// True only for the exact code cv::waitKey reports for a plain "q": an
// upper-case Q or a "q" carrying modifier bits does not end the run.
bool is_quit_key(int key);
