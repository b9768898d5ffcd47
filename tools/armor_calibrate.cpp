// armor_calibrate: searches the parameters that aim best on labelled footage,
// scores them against the defaults on training and held-out frames, and
// writes them as a profile.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Calibration.h"
#include "FrameLabels.h"
#include "LabelScore.h"
#include "ProfileFile.h"
#include "ReplayPipeline.h"
#include "ReplaySource.h"

namespace {

// Status for failures at run time; kExitUsage is returned only when parse_options rejects the
// command line.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The command line with its defaults. An empty source, labels or out means the option was not
// given, which parse_options refuses; an empty write_images means that no pictures are written.
struct CalibrateOptions {
    std::string source;
    std::string labels;
    std::string color = "red";
    std::string files;
    std::string out;
    std::string write_images;
    int label_class = 0;
    double train_fraction = 0.5;
    std::uint32_t seed = 1;
    double budget_s = 55.0;
    int restarts = 2;
    bool help = false;
};

const char* kUsage =
    "Usage: armor_calibrate --source S --labels L [--color red|blue] [--files PATTERN]\n"
    "                       [--label-class N] [--train-fraction F] [--seed N] [--restarts N]\n"
    "                       [--budget SECONDS] [--write-images DIR] --out PROFILE.yaml\n"
    "Searches the mask and detection parameters that put the best plate on the labelled\n"
    "plate in the most training frames (a false target costs two hits), then scores the\n"
    "defaults and the result on the training and the held-out frames and writes the profile.\n"
    "\n"
    "  --source S          an image or a folder of images (file-name order)\n"
    "  --labels L          labels as armor_replay --labels takes them\n"
    "  --color red|blue    target colour (default red)\n"
    "  --files PATTERN     only the folder's files whose names match PATTERN\n"
    "  --label-class N     darknet/YOLO class of armor plates (default 0)\n"
    "  --train-fraction F  share of the labelled frames to train on, 0 < F <= 1 (default 0.5)\n"
    "  --seed N            seed of the split and of the restarts (default 1)\n"
    "  --restarts N        random restarts after the descent from the defaults (default 2)\n"
    "  --budget SECONDS    stop the search after this long (default 55)\n"
    "  --write-images DIR  write each held-out frame annotated with the defaults and with the\n"
    "                      result, label boxes drawn (DIR/<frame>_default.png, _calibrated.png)\n"
    "  --out PROFILE       where the profile goes\n"
    "\n"
    "Exit status: 0 done, 1 a file or the source failed, 2 bad command line.\n";

// Accepts text only when strtoll consumes all of it and the result lies in lo..hi. "12x" fails
// because end stops at the x, and a number too large for long long fails through errno. value is
// overwritten even when the result is false, so callers must look at the result first.
bool parse_long(const std::string& text, long long lo, long long hi, long long& value) {
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= lo && value <= hi;
}

bool parse_double(const std::string& text, double& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // strtod reads "inf" and "nan" without an error, so isfinite has to refuse them. A NaN would
    // otherwise pass the d <= 0.0 test in parse_options, since comparisons with NaN are false.
    return errno == 0 && *end == '\0' && std::isfinite(value);
}

// Walks the arguments once; a repeated option overwrites its earlier value. The first bad argument
// ends the walk with error set, even when --help came before it.
std::optional<CalibrateOptions> parse_options(const std::vector<std::string>& args,
                                              std::string& error) {
    CalibrateOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string v;
        auto value = [&]() {
            // Fetches the option's argument into v and moves i past it. A following word that
            // starts with "--" counts as a missing value, so "--out --seed 3" is refused, while
            // "-1" is taken and left to the range checks.
            if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) {
                error = "missing value for " + arg;
                return false;
            }
            v = args[++i];
            return true;
        };
        long long number = 0;
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--source" || arg == "--labels" || arg == "--files" || arg == "--out" ||
                   arg == "--write-images") {
            if (!value()) return std::nullopt;
            (arg == "--source"   ? o.source
             : arg == "--labels" ? o.labels
             : arg == "--files"  ? o.files
             : arg == "--out"    ? o.out
                                 : o.write_images) = v;
        } else if (arg == "--color") {
            if (!value()) return std::nullopt;
            if (v != "red" && v != "blue") {
                error = "bad colour '" + v + "' for --color (use red or blue)";
                return std::nullopt;
            }
            o.color = v;
        } else if (arg == "--label-class" || arg == "--seed" || arg == "--restarts") {
            if (!value()) return std::nullopt;
            // The upper bound fits the field that takes the number, 4294967295 for the 32-bit seed
            // and INT_MAX for the int fields, so the casts below lose nothing.
            const long long hi = arg == "--seed" ? 4294967295LL : INT_MAX;
            if (!parse_long(v, 0, hi, number)) {
                error = "bad number '" + v + "' for " + arg + " (a whole number from 0 to " +
                        std::to_string(hi) + ")";
                return std::nullopt;
            }
            if (arg == "--label-class") o.label_class = static_cast<int>(number);
            if (arg == "--seed") o.seed = static_cast<std::uint32_t>(number);
            if (arg == "--restarts") o.restarts = static_cast<int>(number);
        } else if (arg == "--train-fraction" || arg == "--budget") {
            if (!value()) return std::nullopt;
            double d = 0.0;
            const bool fraction = arg == "--train-fraction";
            if (!parse_double(v, d) || d <= 0.0 || (fraction && d > 1.0)) {
                error = "bad value '" + v + "' for " + arg +
                        (fraction ? " (0 < F <= 1)" : " (seconds > 0)");
                return std::nullopt;
            }
            (fraction ? o.train_fraction : o.budget_s) = d;
        } else {
            // One leading dash is enough to be called an option: "-x" gives "unknown option", "x"
            // gives "unexpected argument".
            error = (arg.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + arg;
            return std::nullopt;
        }
    }
    // With --help the needed options may be left out, because main prints the usage and never
    // calls run.
    if (!o.help && (o.source.empty() || o.labels.empty() || o.out.empty())) {
        error = "--source, --labels and --out are needed";
        return std::nullopt;
    }
    return o;
}

int fail(const std::string& message) {
    std::cerr << "armor_calibrate: " << message << std::endl;
    return kExitFailure;
}

// The labelled frames of the source, as BGR (for the final scoring) and ready for the search.
struct LoadedFrames {
    // bgr[i] and frames[i] are the same picture, so both vectors must grow together; the index
    // lists that run builds point into both.
    std::vector<cv::Mat> bgr;
    std::vector<CalibrationFrame> frames;
    int unlabelled = 0;
    std::vector<std::string> missing;
};

// Reads the whole source into memory and keeps the frames that have labels. Labels matched by
// position and sources other than an image or folder are refused, because the pairing here goes by
// frame name.
std::optional<LoadedFrames> load_frames(const CalibrateOptions& o, std::string& error) {
    LabelOptions label_options;
    label_options.yolo_class = o.label_class;
    auto labels = LabelSet::load_reporting(o.labels, label_options, "armor_calibrate", error);
    if (!labels) return std::nullopt;
    if (labels->matches_by_index()) {
        error = "calibration needs labels that name their frames (not a truth JSON)";
        return std::nullopt;
    }
    const auto source = ReplaySource::open(o.source, o.color, std::nullopt, error, o.files);
    if (!source) return std::nullopt;
    if (source->kind() != ReplaySource::Kind::Folder &&
        source->kind() != ReplaySource::Kind::Image) {
        error =
            "calibration needs an image or folder source, so frames can be matched to labels by "
            "name";
        return std::nullopt;
    }
    // labels is moved into the scorer and must not be read after this line.
    LabelScorer scorer(std::move(*labels));
    LoadedFrames loaded;
    cv::Mat frame;
    for (int index = 0; source->next(frame, std::cerr); ++index) {
        // The scorer serves only to match frames with labels here: it gets no plate centres, and
        // just the key and the labelled plates of its answer are kept. Each frame goes through
        // add, labelled or not, before missing is asked after the loop.
        const auto judgement = scorer.add(source->frame_path(), index, frame.size(), {});
        if (!judgement) {
            ++loaded.unlabelled;
            continue;
        }
        CalibrationFrame entry{judgement->key, cv::Mat(), judgement->plates};
        cv::cvtColor(frame, entry.hsv, cv::COLOR_BGR2HSV);
        loaded.frames.push_back(std::move(entry));
        // next gets the same Mat again for the following frame, and a plain copy of a cv::Mat
        // shares its pixels, so a deep copy is kept. The HSV picture needs none, as cvtColor
        // allocates it for the entry.
        loaded.bgr.push_back(frame.clone());
    }
    loaded.missing = scorer.missing();
    if (loaded.frames.empty()) {
        error = "no frame of " + o.source + " has a label in " + o.labels;
        return std::nullopt;
    }
    return loaded;
}

// The program's own pipeline on a subset of frames: the figures reported.
// With `image_folder`, each frame's annotated picture and label boxes go to
// image_folder/<frame>_<tag>.png.
SearchScore pipeline_score(const Params& params, const LoadedFrames& loaded,
                           const std::vector<std::size_t>& subset,
                           const std::string& image_folder = "", const std::string& tag = "") {
    // A new pipeline for each call keeps the run of one parameter set from carrying state into the
    // next.
    ReplayPipeline pipeline(params);
    SearchScore score;
    for (std::size_t index : subset) {
        // The frame is annotated in place and may get label boxes as well. Working on a clone
        // keeps loaded.bgr as it was read, since the same held-out frames are scored again with
        // the other parameters.
        cv::Mat frame = loaded.bgr[index].clone();
        pipeline.process(frame, static_cast<int>(index));
        const LabelVerdict verdict = judge_frame(loaded.frames[index].labels,
                                                 plate_centers(pipeline.stage().armor_plates()));
        ++score.frames;
        if (verdict.best_on) ++score.hits;
        if (verdict.best_off()) ++score.false_targets;
        if (!image_folder.empty()) {
            FrameJudgement judgement{loaded.frames[index].key, loaded.frames[index].labels,
                                     verdict};
            draw_label_boxes(frame, judgement);
            const std::string path = image_folder + "/" + judgement.key + "_" + tag + ".png";
            // The exception leaves run and is reported by main with status 1. Pictures are written
            // before the profile, so such a run ends without writing one.
            if (!cv::imwrite(path, frame)) throw std::runtime_error("cannot write " + path);
        }
    }
    return score;
}

std::string score_cell(const SearchScore& s) {
    char text[96];
    // An empty subset is divided by 1, which prints 0.0% instead of dividing by zero. With 8
    // frames, 3 hits print as 37.5%.
    const double n = s.frames > 0 ? s.frames : 1;
    std::snprintf(text, sizeof text, "on label %3d (%5.1f%%)  false %3d (%5.1f%%)", s.hits,
                  100.0 * s.hits / n, s.false_targets, 100.0 * s.false_targets / n);
    return text;
}

// Turns frame keys into positions in frames, in the order of frames. keys must be sorted, because
// binary_search can miss entries otherwise; keys without a frame are passed over silently.
std::vector<std::size_t> indices_of(const std::vector<std::string>& keys,
                                    const std::vector<CalibrationFrame>& frames) {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (std::binary_search(keys.begin(), keys.end(), frames[i].key)) indices.push_back(i);
    return indices;
}

// Loads and splits the frames, searches on the training part, then scores the defaults and the
// result on both parts with the real pipeline. The profile is written last, so a failure in an
// earlier step leaves o.out untouched.
int run(const CalibrateOptions& o) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::error_code ec;
    // Checked before the loading and the search, so a mistyped folder fails at once and not after
    // the whole time budget. With ec given, is_directory reports trouble as false and does not
    // throw.
    if (!o.write_images.empty() && !std::filesystem::is_directory(o.write_images, ec))
        return fail("not a folder: " + o.write_images);
    std::string error;
    auto loaded = load_frames(o, error);
    if (!loaded) return fail(error);

    std::vector<std::string> keys;
    for (const auto& f : loaded->frames) keys.push_back(f.key);
    const FrameSplit split = split_frames(keys, o.train_fraction, o.seed);
    // Both index lists are made now, while loaded still holds the frames; the evaluator takes them
    // over below.
    const auto training = indices_of(split.training, loaded->frames);
    const auto held_out = indices_of(split.held_out, loaded->frames);
    std::cout << "labelled frames: " << loaded->frames.size() << " (training " << training.size()
              << ", held out " << held_out.size()
              << "); frames without a label: " << loaded->unlabelled
              << "; labels for frames not in the source: " << loaded->missing.size() << std::endl;
    std::cout << "held-out frames:";
    for (const auto& key : split.held_out) std::cout << ' ' << key;
    std::cout << std::endl;

    Params defaults;
    defaults.target_color = o.color;
    // loaded->frames is moved from here until it is refilled after the search, so nothing may read
    // it in between.
    CalibrationEvaluator evaluator(std::move(loaded->frames), o.color);
    const auto search_start = Clock::now();
    // The budget is a fractional number of seconds, and the cast turns it into the clock's own
    // ticks so the deadline is a plain time point. It counts from the end of loading, and the
    // scoring afterwards comes on top, so the run as a whole can last longer than --budget.
    const auto deadline = search_start + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(o.budget_s));
    const bool show_progress = isatty(STDERR_FILENO) != 0;
    auto last_draw = Clock::time_point{};
    const SearchResult result = calibrate(
        evaluator, training, defaults, calibration_knobs(o.color), o.restarts, o.seed,
        [&] { return Clock::now() >= deadline; },
        [&](const SearchScore& best, int evaluations) {
            // Limits the redraws to about ten a second, however fast the trials come, and keeps
            // progress out of a redirected stderr.
            if (!show_progress || Clock::now() - last_draw < std::chrono::milliseconds(100)) return;
            last_draw = Clock::now();
            const double seconds = std::chrono::duration<double>(last_draw - search_start).count();
            // The leading \r writes each report over the one before; the newline after the search
            // ends that line so later messages start on their own.
            std::fprintf(
                stderr, "\r%5d trials  best: %d of %d on label, %d false  %5.1f s / %.0f s",
                evaluations, best.hits, best.frames, best.false_targets, seconds, o.budget_s);
            std::fflush(stderr);
        });
    if (show_progress) std::fputc('\n', stderr);
    const double search_s = std::chrono::duration<double>(Clock::now() - search_start).count();
    // pipeline_score needs the keys and labels again. training and held_out are positions in this
    // vector, so the evaluator has to give the frames back in the order it received them.
    loaded->frames = evaluator.frames();

    const SearchScore default_train = pipeline_score(defaults, *loaded, training);
    // Only the two held-out passes get the image folder, and their tags keep the default and
    // calibrated pictures of one frame apart.
    const SearchScore default_held =
        pipeline_score(defaults, *loaded, held_out, o.write_images, "default");
    const SearchScore tuned_train = pipeline_score(result.params, *loaded, training);
    const SearchScore tuned_held =
        pipeline_score(result.params, *loaded, held_out, o.write_images, "calibrated");
    std::cout << "profile      training (" << training.size()
              << " frames)                     held out (" << held_out.size() << " frames)"
              << std::endl;
    std::cout << "defaults     " << score_cell(default_train) << "   " << score_cell(default_held)
              << std::endl;
    std::cout << "calibrated   " << score_cell(tuned_train) << "   " << score_cell(tuned_held)
              << std::endl;
    Params probe_defaults = defaults, probe_result = result.params;
    for (const Knob& knob : calibration_knobs(o.color)) {
        const double from = knob.get(probe_defaults), to = knob.get(probe_result);
        if (from != to) std::cout << "  " << knob.name << ": " << from << " -> " << to << std::endl;
    }
    // The search counts through CalibrationEvaluator, the report through ReplayPipeline. Both must
    // agree on the training frames, or the search has optimised something other than what the
    // program does; the run then stops before the profile is written.
    if (tuned_train.hits != result.score.hits ||
        tuned_train.false_targets != result.score.false_targets)
        return fail(
            "internal error: the search's score and the pipeline's differ on the training frames");

    const double total_s = std::chrono::duration<double>(Clock::now() - start).count();
    char line[200];
    std::snprintf(
        line, sizeof line,
        "search: %d trials, %lld frames evaluated in %.1f s (%.0f frames/s)%s; run %.1f s",
        result.evaluations, evaluator.frames_evaluated(), search_s,
        search_s > 0 ? evaluator.frames_evaluated() / search_s : 0.0,
        result.stopped_early ? ", stopped by the time budget" : "", total_s);
    std::cout << line << std::endl;
    if (!write_profile_file(o.out, result.params, error)) return fail(error);
    std::cout << "profile written to " << o.out << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    // argv[0] is the program's name, so the arguments start one further on.
    const auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::cerr << "armor_calibrate: " << error << " (see armor_calibrate --help)" << std::endl;
        return kExitUsage;
    }
    if (options->help) {
        std::cout << kUsage;
        return 0;
    }
    // One core, as the figures in the README are measured.
    cv::setNumThreads(1);
    // Exceptions from OpenCV, the standard library and pipeline_score end here as one message and
    // status 1.
    try {
        return run(*options);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
