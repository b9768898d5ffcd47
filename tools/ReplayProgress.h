#pragma once
#include <chrono>
#include <cstdio>
#include <optional>

// Progress on a terminal: "[#####.....] 120/300 frames  85.2 frames/s",
// redrawn at most ten times a second.
class ProgressBar {
public:
    ProgressBar(bool enabled, std::optional<int> total, std::FILE* out = stderr)
        : enabled_(enabled), total_(total), out_(out) {}

    void update(int done);
    // Draws the final count whatever the throttle, the bar full at done/done
    // (frames skipped on the way were each reported), and ends the line.
    void finish(int done);

private:
    void draw(int done, std::chrono::steady_clock::time_point now);

    bool enabled_;
    std::optional<int> total_;
    std::FILE* out_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_draw_{};
};
