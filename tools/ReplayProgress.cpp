/*
 * Redraws a single terminal line by starting each draw with a carriage return and no newline.
 * Updates pass through a time throttle, while finishing draws regardless of it and then moves to a
 * new line.
 */
#include "ReplayProgress.h"

#include <algorithm>
#include <string>

void ProgressBar::update(int done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // Counts up to 1 skip the throttle, so the first frame shows at once.
    if (done > 1 && now - last_draw_ < std::chrono::milliseconds(100)) return;
    draw(done, now);
}

void ProgressBar::finish(int done) {
    if (enabled_ && done > 0) {
        if (total_) total_ = done;
        draw(done, std::chrono::steady_clock::now());
    }
    if (drawn_) std::fputc('\n', out_);
    drawn_ = false;
}

void ProgressBar::draw(int done, std::chrono::steady_clock::time_point now) {
    last_draw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0.0 ? done / seconds : 0.0;
    constexpr int kWidth = 30;
    if (total_ && *total_ > 0) {
        // Multiplies before dividing, in 64 bits so a large count cannot overflow: 120 of 300
        // gives 30 * 120 / 300 = 12 marks. The min keeps the padding length from going negative
        // when done exceeds the total.
        const int filled =
            static_cast<int>(static_cast<long long>(kWidth) * std::min(done, *total_) / *total_);
        const std::string bar =
            "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
        std::fprintf(out_, "\r%s%d/%d frames %7.1f frames/s", bar.c_str(), done, *total_, rate);
    } else {
        std::fprintf(out_, "\r%d frames %7.1f frames/s", done, rate);
    }
    std::fflush(out_);
    drawn_ = true;
}
