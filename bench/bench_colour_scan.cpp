// The red colour scan alone (fast_mask::threshold_row on every row, as the
// mask pass runs it before the opening), without the morphology and the
// outputs around it: what the scan's own changes move.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "MaskParams.h"
#include "RowThreshold.h"
#include "fixtures/BenchFrames.h"

namespace {

void run_colour_scan(benchmark::State& state, const cv::Mat& frame,
                     const fast_mask::ColourRule& rule) {
    const int words = (frame.cols + 63) / 64;
    std::vector<uint64_t> bits(static_cast<size_t>(words) * static_cast<size_t>(frame.rows));
    const bool use_avx2 = fast_mask::prefer_avx2();
    for (auto _ : state) {
        std::fill(bits.begin(), bits.end(), 0);
        fast_mask::ScanHint hint;
        for (int y = 0; y < frame.rows; ++y) {
            fast_mask::threshold_row(frame.ptr<uchar>(y),
                                     bits.data() + static_cast<size_t>(words) * y, frame.cols, rule,
                                     use_avx2, true, &hint);
        }
        benchmark::DoNotOptimize(bits.data());
        benchmark::ClobberMemory();
    }
    // Blocks of 32 pixels a frame, to read the time as ns a block.
    state.counters["blocks"] = static_cast<double>((frame.cols / 32) * frame.rows);
}

// Made when a case first runs, outside its timed loop.
const fast_mask::ColourRule& red_rule() {
    static const fast_mask::ColourRule rule(MaskParams{}.red);
    return rule;
}

// Registered before main runs; the frames are read then, once.
const bool kRegistered = [] {
    const std::vector<std::string> synthetic = {"typical_640", "typical_1280",    "busy_640",
                                                "specks_640",  "adversarial_640", "bright_640"};
    std::vector<std::pair<std::string, cv::Mat>> frames;
    for (const bench_frames::NamedFrame& named : bench_frames::synthetic_frames()) {
        for (const std::string& name : synthetic) {
            if (named.name == name) frames.emplace_back(name, named.frame);
        }
    }
    const std::filesystem::path real = std::filesystem::path(ARMOR_DATA_DIR) / "real";
    const std::pair<const char*, const char*> picks[] = {
        {"real_purdue_easy01_1288", "purdue/easy/output_0001.jpg"},
        {"real_purdue_far613_1280", "purdue/far_back/613.jpg"},
    };
    for (const auto& [name, file] : picks) {
        const cv::Mat frame = cv::imread((real / file).string(), cv::IMREAD_COLOR);
        if (!frame.empty()) frames.emplace_back(name, frame);
    }
    for (const auto& [name, frame] : frames) {
        const cv::Mat image = frame;
        benchmark::RegisterBenchmark(
            ("BM_ColourScan/" + name + "/cv1").c_str(),
            [image](benchmark::State& state) { run_colour_scan(state, image, red_rule()); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace
