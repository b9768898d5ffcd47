// The mask pass with blue as the target colour, on frames with many blue
// lamps: the blue colour scan's own cost (the other cases all look for red).
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "bench_mask.h"
#include "fixtures/BenchFrames.h"

namespace {

// Registered before main runs; the frames are read then, once.
const bool kRegistered = [] {
    std::vector<std::pair<std::string, cv::Mat>> frames = {
        {"busy_640", bench_frames::busy_scene({640, 480})}};
    const std::filesystem::path real = std::filesystem::path(ARMOR_DATA_DIR) / "real";
    const std::pair<const char*, const char*> picks[] = {
        {"real_koala_blue00_1280", "koala/blue_1_frame0000.jpg"},
        {"real_purdue_blue00_1280", "purdue/blue/0.jpg"},
    };
    for (const auto& [name, file] : picks) {
        const cv::Mat frame = cv::imread((real / file).string(), cv::IMREAD_COLOR);
        if (!frame.empty()) frames.emplace_back(name, frame);
    }
    for (const auto& [name, frame] : frames) {
        const cv::Mat image = frame;
        benchmark::RegisterBenchmark(("BM_ProcessFrameBlue/" + name + "/cv1").c_str(),
                                     [image](benchmark::State& state) {
                                         cv::setNumThreads(1);
                                         run_mask_pass(state, image, MaskParams{}, "blue");
                                     })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace
