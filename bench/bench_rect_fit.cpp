// The rectangle fit alone: every outer contour of a frame's mask, as the
// detector fits it, and the four corners of each fit, as merging refits a
// lone bar. The detection cases include this work; here it is timed without
// the trace and the rest around it.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "ImagePreprocessor.h"
#include "MinAreaRect.h"
#include "bench_rect_fit.h"

namespace {

struct FitInput {
    std::vector<std::vector<cv::Point>> contours;
    std::vector<std::vector<cv::Point2f>> corner_sets;
};

FitInput fit_input(const cv::Mat& frame, const MaskParams& mask_params,
                   const std::string& target_color) {
    ImagePreprocessor preprocessor(mask_params);
    const cv::Mat mask = preprocessor.get_mask(frame, target_color);
    FitInput input;
    cv::findContours(mask, input.contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    MinAreaRectFit fit;
    for (const std::vector<cv::Point>& contour : input.contours) {
        cv::Point2f corners[4];
        rotated_rect_points(fit.fit(contour.data(), static_cast<int>(contour.size())), corners);
        input.corner_sets.emplace_back(corners, corners + 4);
    }
    return input;
}

void run_rect_fit(benchmark::State& state, const FitInput& input) {
    MinAreaRectFit fit;
    for (auto _ : state) {
        for (const std::vector<cv::Point>& contour : input.contours)
            benchmark::DoNotOptimize(fit.fit(contour.data(), static_cast<int>(contour.size())));
        for (const std::vector<cv::Point2f>& corners : input.corner_sets)
            benchmark::DoNotOptimize(fit.fit(corners.data(), static_cast<int>(corners.size())));
    }
    state.counters["contours"] = static_cast<double>(input.contours.size());
    // The points of all contours: the fits' work grows with them.
    size_t points = 0;
    for (const std::vector<cv::Point>& contour : input.contours) points += contour.size();
    state.counters["points"] = static_cast<double>(points);
}

}  // namespace

void register_rect_fit_cases(const std::vector<bench_frames::NamedFrame>& frames,
                             const MaskParams& mask_params, const std::string& target_color) {
    for (const auto& named : frames) {
        const FitInput input = fit_input(named.frame, mask_params, target_color);
        const std::string name = "BM_RectFit/" + named.name + "/cv1";
        benchmark::RegisterBenchmark(
            name.c_str(), [input](benchmark::State& state) { run_rect_fit(state, input); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
}
