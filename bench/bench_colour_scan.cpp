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

// The frames by case name, made when a case first runs: the synthetic scenes
// draw with colours that are only set once static initialisation has reached
// the fixtures, so making them while the cases register gave scenes without
// their lamps and plates.
const cv::Mat& scan_frame(const std::string& name) {
    static const std::vector<std::pair<std::string, cv::Mat>> frames = [] {
        std::vector<std::pair<std::string, cv::Mat>> made;
        for (const bench_frames::NamedFrame& named : bench_frames::synthetic_frames())
            made.emplace_back(named.name, named.frame);
        return made;
    }();
    for (const auto& [frame_name, frame] : frames) {
        if (frame_name == name) return frame;
    }
    static const cv::Mat none;
    return none;
}

// Registered before main runs; only the real frames are read then.
const bool kRegistered = [] {
    const std::vector<std::string> synthetic = {"typical_640", "typical_1280",    "busy_640",
                                                "specks_640",  "adversarial_640", "bright_640"};
    for (const std::string& name : synthetic) {
        benchmark::RegisterBenchmark(("BM_ColourScan/" + name + "/cv1").c_str(),
                                     [name](benchmark::State& state) {
                                         run_colour_scan(state, scan_frame(name), red_rule());
                                     })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    const std::filesystem::path real = std::filesystem::path(ARMOR_DATA_DIR) / "real";
    const std::pair<const char*, const char*> picks[] = {
        {"real_purdue_easy01_1288", "purdue/easy/output_0001.jpg"},
        {"real_purdue_far613_1280", "purdue/far_back/613.jpg"},
    };
    for (const auto& [name, file] : picks) {
        const cv::Mat frame = cv::imread((real / file).string(), cv::IMREAD_COLOR);
        if (frame.empty()) continue;
        benchmark::RegisterBenchmark(
            (std::string("BM_ColourScan/") + name + "/cv1").c_str(),
            [frame](benchmark::State& state) { run_colour_scan(state, frame, red_rule()); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace
