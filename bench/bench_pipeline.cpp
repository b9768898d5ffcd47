// Per-frame cost of the pipeline, its stages, the straightforward reference
// and two memory-bound probes, on deterministic frames and a few real ones.
//
//   armor_bench --benchmark_filter='typical_640/cv1' --benchmark_format=json
//
// Every case runs at cv::setNumThreads(1) (suffix /cv1) and at OpenCV's
// default thread count (/cvdefault), timed by the wall clock. By default each
// is repeated 5 times and only mean/median/stddev/cv are reported; compare
// medians (`..._median`).
//
//   armor_bench --params=profiles/blue.yaml ...
//
// runs every case with a profile's parameters (the defaults without one).
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "ArmorDetector.h"
#include "ImagePreprocessor.h"
#include "Profile.h"
#include "TargetStage.h"
#include "bench_mask.h"
#include "bench_rect_fit.h"
#include "fixtures/BenchFrames.h"
#include "reference/ReferenceDetector.h"
#include "reference/ReferencePreprocessor.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRepetitions = 5;

// The parameters of every case, set once in main.
Params& bench_params() {
    static Params params;
    return params;
}

struct ThreadSetting {
    const char* suffix;
    int threads;  // for cv::setNumThreads; negative restores OpenCV's default
};
const ThreadSetting kThreadSettings[] = {{"cv1", 1}, {"cvdefault", -1}};

// The whole per-frame compute: mask, detection, tracking and aim, overlays.
class PipelineRun {
public:
    explicit PipelineRun(const cv::Mat& frame)
        : frame_(frame),
          target_color_(bench_params().target_color),
          preprocessor_(bench_params().mask),
          stage_(bench_params()),
          center_(frame.cols * 0.5f, frame.rows * 0.5f),
          // Overlays go onto a canvas of their own: drawing into `frame` would
          // change the next iteration's input, and what is drawn costs the same
          // on any background, so the canvas is never cleaned.
          canvas_(frame.clone()) {
        preprocessor_.prepare(target_color_);  // as the program does before its first frame
    }

    void mask() {
        preprocessor_.process_frame(frame_, target_color_, mask_, color_only_, mask_rows_);
    }
    void detect() { stage_.detect_plates(mask_, mask_rows_, target_color_); }
    void track_and_aim() { stage_.track_and_aim(center_); }
    void draw() {
        stage_.draw_overlays(canvas_, target_color_);
        benchmark::DoNotOptimize(canvas_.data);
    }

    void count_records(benchmark::State& state) const {
        state.counters["bars"] = static_cast<double>(stage_.valid_light_bars().size());
        state.counters["plates"] = static_cast<double>(stage_.armor_plates().size());
    }

private:
    const cv::Mat frame_;
    const std::string target_color_;
    ImagePreprocessor preprocessor_;
    TargetStage stage_;
    const cv::Point2f center_;
    cv::Mat canvas_;
    cv::Mat mask_;
    cv::Mat color_only_;
    MaskBits mask_rows_;
};

void run_pipeline(benchmark::State& state, const cv::Mat& frame) {
    PipelineRun run(frame);
    for (auto _ : state) {
        run.mask();
        run.detect();
        run.track_and_aim();
        run.draw();
    }
    run.count_records(state);
}

// BM_Pipeline with each step's mean time inside the whole (µs counters):
// in the pipeline the steps share the caches, so they cost more than their
// own cases, where each runs alone on warm data.
void run_pipeline_steps(benchmark::State& state, const cv::Mat& frame) {
    using Clock = std::chrono::steady_clock;
    PipelineRun run(frame);
    const char* const names[] = {"mask_us", "detect_us", "track_us", "draw_us"};
    Clock::duration spent[std::size(names)] = {};
    for (auto _ : state) {
        Clock::time_point marks[std::size(names) + 1];
        marks[0] = Clock::now();
        run.mask();
        marks[1] = Clock::now();
        run.detect();
        marks[2] = Clock::now();
        run.track_and_aim();
        marks[3] = Clock::now();
        run.draw();
        marks[4] = Clock::now();
        for (size_t i = 0; i < std::size(names); ++i) spent[i] += marks[i + 1] - marks[i];
    }
    for (size_t i = 0; i < std::size(names); ++i) {
        state.counters[names[i]] = std::chrono::duration<double, std::micro>(spent[i]).count() /
                                   static_cast<double>(state.iterations());
    }
    run.count_records(state);
}

// The stage's work after detection, alone, on one frame's records: tracking
// and the aim point (BM_TrackAim), and the four overlays (BM_Overlays).
void run_track_aim(benchmark::State& state, const cv::Mat& frame) {
    PipelineRun run(frame);
    run.mask();
    run.detect();
    for (auto _ : state) run.track_and_aim();
}

void run_overlays(benchmark::State& state, const cv::Mat& frame) {
    PipelineRun run(frame);
    run.mask();
    run.detect();
    run.track_and_aim();
    for (auto _ : state) run.draw();
    run.count_records(state);
}

void run_process_frame(benchmark::State& state, const cv::Mat& frame) {
    run_mask_pass(state, frame, bench_params().mask, bench_params().target_color);
}

void run_detect(benchmark::State& state, const cv::Mat& frame) {
    const std::string& kTargetColor = bench_params().target_color;
    ImagePreprocessor preprocessor(bench_params().mask);
    const cv::Mat mask = preprocessor.get_mask(frame, kTargetColor);
    ArmorDetector detector(bench_params().detector);
    std::vector<LightBar> bars;
    std::vector<ArmorPlate> plates;
    for (auto _ : state) {
        detector.detect(mask, kTargetColor, bars, plates);
        benchmark::DoNotOptimize(bars.data());
        benchmark::DoNotOptimize(plates.data());
    }
    state.counters["bars"] = static_cast<double>(bars.size());
    state.counters["candidates"] = static_cast<double>(
        ReferenceArmorDetector(bench_params().detector).extract_initial_light_bars(mask).size());
}

void run_reference(benchmark::State& state, const cv::Mat& frame) {
    const std::string& kTargetColor = bench_params().target_color;
    ReferencePreprocessor preprocessor(bench_params().mask);
    ReferenceArmorDetector detector(bench_params().detector);
    cv::Mat mask;
    cv::Mat color_only;
    std::vector<LightBar> bars;
    std::vector<ArmorPlate> plates;
    for (auto _ : state) {
        preprocessor.process_frame(frame, kTargetColor, mask, color_only);
        detector.detect(mask, kTargetColor, bars, plates);
        benchmark::DoNotOptimize(plates.data());
    }
}

// One pass over the frame with a trivial rule (R > 128): a mask byte and the
// colour-only pixel per input pixel. What a single fused pass costs at best,
// so the loop is left to the compiler's vectoriser at its most aggressive,
// with AVX2 where the CPU has it (as the fused mask pass uses it).
#define ARMOR_ONE_PASS_ROW_BODY                          \
    for (int x = 0; x < cols; ++x) {                     \
        const uchar hit = in[3 * x + 2] > 128 ? 255 : 0; \
        mask[x] = hit;                                   \
        out[3 * x] = in[3 * x] & hit;                    \
        out[3 * x + 1] = in[3 * x + 1] & hit;            \
        out[3 * x + 2] = in[3 * x + 2] & hit;            \
    }

// GCC lets one function ask for -O3; clang has no such attribute and keeps
// the build's level.
#if defined(__clang__)
#define ARMOR_AGGRESSIVE_LOOP
#else
#define ARMOR_AGGRESSIVE_LOOP __attribute__((optimize("O3")))
#endif

ARMOR_AGGRESSIVE_LOOP void one_pass_row(const uchar* __restrict in, uchar* __restrict mask,
                                        uchar* __restrict out, int cols) {
    ARMOR_ONE_PASS_ROW_BODY
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) ARMOR_AGGRESSIVE_LOOP void one_pass_row_avx2(
    const uchar* __restrict in, uchar* __restrict mask, uchar* __restrict out, int cols) {
    ARMOR_ONE_PASS_ROW_BODY
}
#endif

void one_pass_probe(const cv::Mat& frame, cv::Mat& mask, cv::Mat& color_only) {
    auto row_pass = one_pass_row;
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2")) row_pass = one_pass_row_avx2;
#endif
    for (int y = 0; y < frame.rows; ++y) {
        row_pass(frame.ptr<uchar>(y), mask.ptr<uchar>(y), color_only.ptr<uchar>(y), frame.cols);
    }
}

void run_one_pass(benchmark::State& state, const cv::Mat& frame) {
    cv::Mat mask(frame.size(), CV_8UC1);
    cv::Mat color_only(frame.size(), frame.type());
    for (auto _ : state) {
        one_pass_probe(frame, mask, color_only);
        benchmark::DoNotOptimize(mask.data);
        benchmark::DoNotOptimize(color_only.data);
    }
}

void run_memcpy(benchmark::State& state, const cv::Mat& frame) {
    const cv::Mat source = frame.clone();  // continuous
    cv::Mat copy(frame.size(), frame.type());
    const size_t bytes = source.total() * source.elemSize();
    for (auto _ : state) {
        std::memcpy(copy.data, source.data, bytes);
        benchmark::DoNotOptimize(copy.data);
        benchmark::ClobberMemory();
    }
}

using CaseBody = void (*)(benchmark::State&, const cv::Mat&);

const std::pair<const char*, CaseBody> kCases[] = {
    {"BM_Pipeline", run_pipeline},
    {"BM_ProcessFrame", run_process_frame},
    {"BM_Detect", run_detect},
    {"BM_Reference", run_reference},
    {"BM_OnePass", run_one_pass},
    {"BM_Memcpy", run_memcpy},
    {"BM_TrackAim", run_track_aim},
    {"BM_Overlays", run_overlays},
    {"BM_PipelineSteps", run_pipeline_steps},
};

// A few real frames of different cameras and lighting, when the footage is there.
std::vector<bench_frames::NamedFrame> real_frames() {
    const fs::path real = fs::path(ARMOR_DATA_DIR) / "real";
    const std::pair<const char*, const char*> picks[] = {
        {"real_pylabel00_1280", "pylabel/images/00.jpg"},
        {"real_purdue_easy01_1288", "purdue/easy/output_0001.jpg"},
        {"real_purdue_far613_1280", "purdue/far_back/613.jpg"},
        {"real_koala_red00_1280", "koala/red_1_frame0000.jpg"},
    };
    std::vector<bench_frames::NamedFrame> frames;
    for (const auto& [name, file] : picks) {
        const cv::Mat frame = cv::imread((real / file).string(), cv::IMREAD_COLOR);
        if (!frame.empty()) frames.push_back({name, frame});
    }
    return frames;
}

void register_cases(const std::vector<bench_frames::NamedFrame>& frames) {
    for (const auto& [case_name, case_body] : kCases) {
        const CaseBody body = case_body;  // a lambda cannot capture a structured binding
        for (const auto& named : frames) {
            for (const ThreadSetting& setting : kThreadSettings) {
                const std::string name =
                    std::string(case_name) + "/" + named.name + "/" + setting.suffix;
                const cv::Mat frame = named.frame;
                const int threads = setting.threads;
                benchmark::RegisterBenchmark(name.c_str(),
                                             [body, frame, threads](benchmark::State& state) {
                                                 cv::setNumThreads(threads);
                                                 body(state, frame);
                                             })
                    ->Unit(benchmark::kMicrosecond)
                    ->UseRealTime();
            }
        }
    }
}

// The typical scene at growing frame sizes, for the pipeline and the
// one-pass probe only, single-threaded, each reporting its cost per pixel:
// where the working set (frame, mask, colour-only image, overlay canvas,
// about 10 bytes a pixel, plus the 2 MB colour table) outgrows the caches,
// the cost per pixel would rise.
void register_size_sweep() {
    const cv::Size sizes[] = {{640, 480},   {1024, 768},  {1280, 1024}, {1600, 1200},
                              {1920, 1536}, {2448, 2048}, {3264, 2448}};
    for (const cv::Size size : sizes) {
        const cv::Mat frame = bench_frames::typical_scene(size);
        const std::string label = std::to_string(size.width) + "x" + std::to_string(size.height);
        for (const auto& [case_name, body] :
             {std::pair<const char*, CaseBody>{"BM_PipelineBySize", run_pipeline},
              std::pair<const char*, CaseBody>{"BM_OnePassBySize", run_one_pass}}) {
            const std::string name = std::string(case_name) + "/" + label + "/cv1";
            benchmark::RegisterBenchmark(
                name.c_str(),
                [body, frame](benchmark::State& state) {
                    cv::setNumThreads(1);
                    body(state, frame);
                    state.counters["ns_per_pixel"] = benchmark::Counter(
                        static_cast<double>(frame.total()) *
                            static_cast<double>(state.iterations()) * 1e-9,
                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
                })
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }
    }
}

// Repetitions and aggregate-only output by default, as flags rather than per
// case so that case names stay free of a "repeats:" part; flags given on the
// command line win.
std::vector<char*> with_default_flags(int argc, char** argv) {
    static std::string repetitions = "--benchmark_repetitions=" + std::to_string(kRepetitions);
    static std::string aggregates = "--benchmark_report_aggregates_only=true";
    std::vector<char*> args(argv, argv + argc);
    auto given = [&](const char* flag) {
        for (int i = 1; i < argc; ++i) {
            if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
        }
        return false;
    };
    if (!given("--benchmark_repetitions")) args.insert(args.begin() + 1, repetitions.data());
    if (!given("--benchmark_report_aggregates_only") &&
        !given("--benchmark_display_aggregates_only")) {
        args.insert(args.begin() + 1, aggregates.data());
    }
    return args;
}

// Takes --params=FILE out of the arguments and loads it; false on a bad profile.
bool take_params_flag(std::vector<char*>& args) {
    const std::string flag = "--params=";
    for (auto it = args.begin() + 1; it != args.end(); ++it) {
        if (std::strncmp(*it, flag.c_str(), flag.size()) != 0) continue;
        const std::string path = *it + flag.size();
        args.erase(it);
        try {
            bench_params() = profile::load_profile(path);
        } catch (const profile::ProfileError& e) {
            std::cerr << "armor_bench: " << e.what() << std::endl;
            return false;
        }
        return true;
    }
    return true;
}

}  // namespace

void run_mask_pass(benchmark::State& state, const cv::Mat& frame, const MaskParams& mask_params,
                   const std::string& target_color) {
    ImagePreprocessor preprocessor(mask_params);
    preprocessor.prepare(target_color);
    cv::Mat mask;
    cv::Mat color_only;
    for (auto _ : state) {
        preprocessor.process_frame(frame, target_color, mask, color_only);
        benchmark::DoNotOptimize(mask.data);
        benchmark::DoNotOptimize(color_only.data);
    }
}

int main(int argc, char** argv) {
    std::vector<char*> args = with_default_flags(argc, argv);
    if (!take_params_flag(args)) return 1;
    int arg_count = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    argc = arg_count;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::vector<bench_frames::NamedFrame> frames = bench_frames::synthetic_frames();
    const std::vector<bench_frames::NamedFrame> real = real_frames();
    frames.insert(frames.end(), real.begin(), real.end());
    register_cases(frames);
    register_size_sweep();
    register_rect_fit_cases(frames, bench_params().mask, bench_params().target_color);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
