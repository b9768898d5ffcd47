// armor_replay: the targeting pipeline offline, on the synthetic scene, a video,
// an image or a folder of images; per-frame JSON records and a summary.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "FrameLoop.h"
#include "FrameLabels.h"
#include "LabelScore.h"
#include "Profile.h"
#include "ReplayOptions.h"
#include "ReplayPipeline.h"
#include "ReplayRecord.h"
#include "ReplaySource.h"
#include "ReplaySummary.h"
#include "ReplayTruth.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int fail(const std::string& message) {
    std::cerr << "armor_replay: " << message << std::endl;
    return kExitFailure;
}

// Progress on a terminal: "[#####.....] 120/300 frames  85.2 frames/s".
class ProgressBar {
public:
    ProgressBar(bool enabled, std::optional<int> total) : enabled_(enabled), total_(total) {}

    void update(int done) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (done > 1 && now - last_draw_ < std::chrono::milliseconds(100)) return;
        last_draw_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0.0 ? done / seconds : 0.0;
        constexpr int kWidth = 30;
        std::string bar;
        if (total_ && *total_ > 0) {
            const int filled = static_cast<int>(static_cast<long long>(kWidth) * std::min(done, *total_) / *total_);
            bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
            std::fprintf(stderr, "\r%s%d/%d frames %7.1f frames/s", bar.c_str(), done, *total_, rate);
        } else {
            std::fprintf(stderr, "\r%d frames %7.1f frames/s", done, rate);
        }
        std::fflush(stderr);
        drawn_ = true;
    }

    void finish() {
        if (drawn_) std::fputc('\n', stderr);
        drawn_ = false;
    }

private:
    bool enabled_;
    std::optional<int> total_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_draw_{};
};

// Where the annotated frames go besides the records: a video and/or one PNG
// per frame. The video is opened on the first frame, when the size is known.
class AnnotatedFrameWriter {
public:
    AnnotatedFrameWriter(std::string video_path, std::string image_folder, double fps)
        : video_path_(std::move(video_path)), image_folder_(std::move(image_folder)), fps_(fps) {}

    bool write(const cv::Mat& frame, int frame_counter, std::string& error) {
        if (!video_path_.empty() && !write_video(frame, error)) return false;
        if (!image_folder_.empty()) {
            char name[32];
            std::snprintf(name, sizeof name, "frame_%06d.png", frame_counter);
            const std::string path = (std::filesystem::path(image_folder_) / name).string();
            if (!cv::imwrite(path, frame)) {
                error = "cannot write " + path;
                return false;
            }
        }
        return true;
    }

private:
    bool open_video(cv::Size size, std::string& error) {
        size_ = size;
        writer_.open(video_path_, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps_, size, true);
        if (!writer_.isOpened()) {
            error = "cannot write video " + video_path_ + " (MJPG needs a writable .avi path)";
            return false;
        }
        return true;
    }

    bool write_video(const cv::Mat& frame, std::string& error) {
        if (!writer_.isOpened() && !open_video(frame.size(), error)) return false;
        if (frame.size() == size_) {
            writer_.write(frame);
            return true;
        }
        // A video has one frame size; frames of a mixed folder are scaled to the first.
        if (!warned_resize_) {
            std::cerr << "armor_replay: warning: frames of another size are scaled to " << size_.width << "x"
                      << size_.height << " in the video" << std::endl;
            warned_resize_ = true;
        }
        cv::Mat scaled;
        cv::resize(frame, scaled, size_);
        writer_.write(scaled);
        return true;
    }

    std::string video_path_;
    std::string image_folder_;
    double fps_;
    cv::VideoWriter writer_;
    cv::Size size_;
    bool warned_resize_ = false;
};

// The program's three windows; true when "q" asks to stop.
bool show_windows(const std::string& color, const cv::Mat& annotated, const ReplayPipeline& pipeline) {
    cv::imshow("Armor Detection", annotated);
    cv::imshow(color + " Mask", pipeline.mask());
    cv::imshow(color + " Only", pipeline.color_only());
    return is_quit_key(cv::waitKey(1));
}

FrameOutcome outcome_of(const TargetStage& stage) {
    FrameOutcome outcome;
    outcome.plate = !stage.armor_plates().empty();
    outcome.predicted = stage.is_predicted();
    outcome.control = stage.control_message().has_value();
    if (stage.current_center()) outcome.detected_center = *stage.current_center();
    if (stage.display_center()) outcome.display_center = *stage.display_center();
    return outcome;
}

// OpenCV's Qt windows abort the process when there is no display to connect
// to, so --show checks for one first.
bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// The profile of --params (the defaults without it), its colour replaced by
// --color when that is given too. Throws profile::ProfileError.
Params replay_params(const ReplayOptions& options) {
    Params params = options.params.empty() ? Params() : profile::load_profile(options.params);
    if (options.color_given || options.params.empty()) params.target_color = options.color;
    return params;
}

int run(const ReplayOptions& given) {
    Params params;
    try {
        params = replay_params(given);
    } catch (const profile::ProfileError& e) {
        return fail(e.what());
    }
    ReplayOptions options = given;
    options.color = params.target_color;

    if (options.show && !display_available())
        return fail("--show needs a display, but neither DISPLAY nor WAYLAND_DISPLAY is set");

    if (!options.write_truth.empty()) {
        std::string error;
        const int frames = options.frames.value_or(300);
        if (!write_ground_truth(options.write_truth, synthetic_ground_truth(frames, options.color), options.color,
                                error))
            return fail(error);
    }

    std::optional<GroundTruth> truth;
    std::string error;
    if (!options.truth.empty()) {
        truth = read_ground_truth(options.truth, error);
        if (!truth) return fail("bad truth file " + error);
    }

    std::optional<LabelScorer> scorer;
    if (!options.labels.empty()) {
        LabelOptions label_options;
        label_options.yolo_class = options.label_class;
        std::vector<std::string> warnings;
        auto labels = LabelSet::load(options.labels, label_options, warnings, error);
        for (const std::string& warning : warnings) std::cerr << "armor_replay: warning: " << warning << std::endl;
        if (!labels) return fail(error);
        scorer.emplace(std::move(*labels));
    }

    std::error_code ec;
    if (!options.write_images.empty() && !std::filesystem::is_directory(options.write_images, ec))
        return fail("not a folder: " + options.write_images);

    const auto source = ReplaySource::open(options.source, options.color, options.frames, error, options.files);
    if (!source) return fail(error);
    const bool named_frames = source->kind() == ReplaySource::Kind::Folder || source->kind() == ReplaySource::Kind::Image;
    if (scorer && !scorer->labels().matches_by_index() && !named_frames)
        return fail("these labels name frame files, so --labels needs an image or folder source");

    ReplayPipeline pipeline(params);
    ReplaySummary summary(truth);
    ProgressBar progress(!options.quiet && isatty(STDERR_FILENO), source->expected_frames());
    AnnotatedFrameWriter frame_writer(options.write_video, options.write_images, source->fps());

    cv::Mat frame;
    int frame_counter = 0;
    bool quit = false;
    while (!quit && source->next(frame, std::cerr)) {
        try {
            const cv::Size frame_size = frame.size();
            const StageTimes times = pipeline.process(frame, frame_counter);
            std::optional<FrameJudgement> judgement;
            if (scorer)
                judgement = scorer->add(source->frame_path(), frame_counter, frame_size,
                                        plate_centers(pipeline.stage().armor_plates()));
            if (options.json) {
                std::string record = frame_record_json(frame_counter, pipeline.mask(), pipeline.stage(), frame);
                if (scorer) {
                    record.back() = ',';
                    record += label_member_json(judgement) + '}';
                }
                std::cout << record << '\n';
            }
            summary.add(outcome_of(pipeline.stage()), times);
            // Label boxes go into the written and shown pictures only, after the record's overlay hash.
            if (judgement) draw_label_boxes(frame, *judgement);
            if (!frame_writer.write(frame, frame_counter, error)) return fail(error);
            if (options.show) quit = show_windows(options.color, frame, pipeline);
        } catch (const std::exception& e) {
            progress.finish();
            std::cout.flush();
            return fail("frame " + std::to_string(frame_counter) + ": " + e.what());
        }
        ++frame_counter;
        progress.update(frame_counter);
    }
    progress.finish();
    std::cout.flush();
    if (options.show) cv::destroyAllWindows();

    if (frame_counter == 0) return fail("no frame could be read from " + options.source);
    if (!options.quiet) {
        std::cerr << summary.text();
        if (scorer) std::cerr << scorer->score().text(scorer->missing());
    }
    if (!std::cout) return fail("cannot write the records to standard output");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = parse_replay_options(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::cerr << "armor_replay: " << error << " (see armor_replay --help)" << std::endl;
        return kExitUsage;
    }
    if (options->help) {
        std::cout << replay_usage();
        return 0;
    }
    // Same threading as armor_aim, so the stage times match what the robot sees.
    cv::setNumThreads(1);
    try {
        return run(*options);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
