// armor_replay: the targeting pipeline offline, on the synthetic scene, a video,
// an image or a folder of images; per-frame JSON records and a summary.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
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

#include "DisplayCheck.h"
#include "FrameLabels.h"
#include "FrameLoop.h"
#include "ImageFile.h"
#include "LabelScore.h"
#include "Profile.h"
#include "RegularFile.h"
#include "ReplayImage.h"
#include "ReplayOutput.h"
#include "ReplayOptions.h"
#include "ReplayPipeline.h"
#include "ReplayProgress.h"
#include "ReplayRecord.h"
#include "ReplaySource.h"
#include "ReplaySummary.h"
#include "ReplayTruth.h"
#include "VideoFile.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Prints the message and returns the status, so callers can write "return fail(...)".
int fail(const std::string& message) {
    std::cerr << "armor_replay: " << message << std::endl;
    return kExitFailure;
}

// Where the annotated frames go besides the records: a video and/or one PNG
// per frame. The video is opened on the first frame, when the size is known,
// under a temporary name; finish() checks what reached the disk and renames it.
class AnnotatedFrameWriter {
public:
    // Only stores the settings; an empty path or folder switches that output off.
    AnnotatedFrameWriter(std::string video_path, std::string image_folder, double fps)
        : video_path_(std::move(video_path)), image_folder_(std::move(image_folder)), fps_(fps) {}

    bool active() const { return !video_path_.empty() || !image_folder_.empty(); }

    // The video comes first, and a failure there skips the frame's PNG. The caller is expected to
    // stop at the first false.
    bool write(const cv::Mat& frame, int frame_counter, std::string& error) {
        if (!video_path_.empty() && !write_video(frame, error)) return false;
        if (!image_folder_.empty() && !write_image(frame, frame_counter, error)) return false;
        return true;
    }

    // Closes the video and keeps it only when every frame is in the file.
    bool finish(std::string& error) {
        // No video was asked for, or no frame ever reached write_video, so there is nothing to
        // check or rename.
        if (!video_) return true;
        // Closing has to come first: the container is completed on release, and the frame count
        // below reads the file back.
        writer_.release();
        const std::string name = media::printable(video_path_);
        // The writer reports nothing, not even its file vanishing with its folder.
        const std::string gone = media::regular_file_problem(video_->temp_path());
        if (!gone.empty()) {
            error = "cannot write video " + name + ": temporary file " +
                    media::printable(video_->temp_path()) + " " + gone;
            video_.reset();
            return false;
        }
        cv::VideoCapture check;
        std::string open_error;
        // Counts the frames by opening the finished file again. A file that cannot be opened or
        // counted gives 0, which then fails the comparison because at least one frame was written.
        const long long on_disk =
            media::open_video_file(video_->temp_path(), check, open_error)
                ? media::exact_frame_count(video_->temp_path(), check).value_or(0)
                : 0;
        check.release();
        // If 300 frames were written and 287 are found, the message says "287 of 300" and commit
        // is not reached, so the incomplete file does not get the final name.
        if (on_disk != written_) {
            error = "cannot write video " + name + ": " + std::to_string(on_disk) + " of " +
                    std::to_string(written_) +
                    " frames reached the disk (disk full or write error)";
            video_.reset();
            return false;
        }
        const bool kept = video_->commit(error);
        video_.reset();
        return kept;
    }

private:
    bool write_image(const cv::Mat& frame, int frame_counter, std::string& error) {
        char name[32];
        // Zero padding makes file-name order equal frame order up to 999999; frame 42 becomes
        // frame_000042.png. The buffer also holds the longest int.
        std::snprintf(name, sizeof name, "frame_%06d.png", frame_counter);
        const std::string path = (std::filesystem::path(image_folder_) / name).string();
        std::vector<unsigned char> png;
        // Encoded in memory first, so an encoding failure leaves no file behind and the finished
        // bytes go to the atomic writer in one piece.
        if (!cv::imencode(".png", frame, png)) {
            error = "cannot encode " + media::printable(path);
            return false;
        }
        return write_file_atomically(path, png, error);
    }

    // Reserves the temporary file, then lets OpenCV write to it by path. The size given here is
    // fixed for the whole video, and write_video scales later frames to it.
    bool open_video(cv::Size size, std::string& error) {
        auto created = AtomicOutput::create(video_path_, error);
        if (!created) return false;
        video_.emplace(std::move(*created));
        // cv::VideoWriter opens the file by its name, so the descriptor from create is not needed
        // any more.
        video_->close_descriptor();
        size_ = size;
        writer_.open(video_->temp_path(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps_, size,
                     true);
        if (!writer_.isOpened()) {
            error = "cannot write video " + media::printable(video_path_) +
                    " (MJPG needs a writable .avi path)";
            // Dropping the output also makes video_ empty again, so finish does not try to check a
            // video that was never opened.
            video_.reset();
            return false;
        }
        return true;
    }

    bool write_video(const cv::Mat& picture, std::string& error) {
        // The video is opened for colour; a mask is written as grey BGR.
        cv::Mat frame = picture;
        // frame first shares the pixels of picture. The conversion needs three channels instead of
        // one, so it allocates a new buffer and the caller's mask is not changed.
        if (picture.channels() == 1) cv::cvtColor(picture, frame, cv::COLOR_GRAY2BGR);
        if (!video_ && !open_video(frame.size(), error)) return false;
        // Counted before the write because VideoWriter::write returns no result; finish compares
        // this number with what the file holds.
        ++written_;
        if (frame.size() == size_) {
            writer_.write(frame);
            return true;
        }
        // A video has one frame size; frames of a mixed folder are scaled to the first.
        if (!warned_resize_) {
            std::cerr << "armor_replay: warning: frames of another size are scaled to "
                      << size_.width << "x" << size_.height << " in the video" << std::endl;
            warned_resize_ = true;
        }
        cv::Mat scaled;
        // The aspect ratio is not kept: after a 640x480 first frame, a 1280x720 one is squeezed to
        // 640x480.
        cv::resize(frame, scaled, size_);
        writer_.write(scaled);
        return true;
    }

    std::string video_path_;
    std::string image_folder_;
    double fps_;
    std::optional<AtomicOutput> video_;
    cv::VideoWriter writer_;
    cv::Size size_;
    long long written_ = 0;
    bool warned_resize_ = false;
};

// Writes the chosen picture of the frame just processed, cut to `crop`.
bool write_picture(AnnotatedFrameWriter& writer, ImageKind kind,
                   const std::optional<cv::Rect>& crop, const cv::Mat& raw,
                   const cv::Mat& annotated, const ReplayPipeline& pipeline, int frame_counter,
                   std::string& error) {
    // A crop that fails gives no picture and sets error, and the writer is then not called.
    const auto picture = crop_image(replay_image(kind, raw, annotated, pipeline), crop, error);
    return picture && writer.write(*picture, frame_counter, error);
}

// The program's three windows; true when "q" asks to stop.
bool show_windows(const std::string& color, const cv::Mat& annotated,
                  const ReplayPipeline& pipeline) {
    cv::imshow("Armor Detection", annotated);
    cv::imshow(color + " Mask", pipeline.mask());
    cv::imshow(color + " Only", pipeline.color_only());
    // waitKey also runs the window events, so without it the pictures would not be drawn; it waits
    // about 1 ms for a key.
    return is_quit_key(cv::waitKey(1));
}

// Copies what the summary needs out of the stage, whose results belong to the latest frame. A
// centre that the stage does not have stays unset in the outcome.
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
    return windows_can_be_shown(display_settings_from_environment(), system_display_probes());
}

// The signal that asked the replay to stop, or 0. Set by the handler only.
volatile std::sig_atomic_t g_stop_signal = 0;

// Runs in signal context, where little is allowed: it only stores a number in a volatile
// sig_atomic_t, and the frame loop does the rest.
extern "C" void request_stop(int signal_number) { g_stop_signal = signal_number; }

// SIGINT and SIGTERM end the loop after the current frame, so the outputs
// are finished and the summary printed.
void install_stop_handlers() {
    // Zeroed, so sa_flags is 0 and SA_RESTART is off: a blocking system call may return early with
    // EINTR when a signal arrives.
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM}) sigaction(signal_number, &action, nullptr);
}

// Warnings where the truth file does not match the run it scores.
void check_truth(const GroundTruth& truth, const std::string& truth_color,
                 const ReplayOptions& options, int frames) {
    // A truth file without a colour gives an empty string and no warning. Both checks only warn
    // and leave the exit status alone.
    if (!truth_color.empty() && truth_color != options.color)
        std::cerr << "armor_replay: warning: the truth file is for "
                  << media::printable(truth_color) << " but --color is " << options.color
                  << std::endl;
    if (truth.size() != static_cast<std::size_t>(frames))
        std::cerr << "armor_replay: warning: the truth file holds " << truth.size()
                  << " frames but " << frames << " were replayed" << std::endl;
}

// Runs the checks on the outputs and writes the truth file. Nothing returned means go on; a value
// is the exit status to end with.
std::optional<int> prepare_outputs(const ReplayOptions& options) {
    const ReplayPaths paths{options.source, options.truth, options.write_video, options.write_truth,
                            options.write_images};
    // Comes before the first write, so a conflict among the paths is found while no file has been
    // touched.
    if (const auto conflict = output_conflict(paths)) {
        std::cerr << "armor_replay: " << *conflict << std::endl;
        return kExitUsage;
    }
    std::error_code ec;
    if (!options.write_images.empty() && !std::filesystem::is_directory(options.write_images, ec))
        return fail("not a folder: " + media::printable(options.write_images));
    if (!options.write_truth.empty()) {
        std::string error;
        // Without --frames the truth covers 300 frames.
        const int frames = options.frames.value_or(300);
        if (!write_ground_truth(options.write_truth, synthetic_ground_truth(frames, options.color),
                                options.color, error))
            return fail(error);
    }
    return std::nullopt;
}

// The profile of --params (the defaults without it), its colour replaced by
// --color when that is given too. Throws profile::ProfileError.
Params replay_params(const ReplayOptions& options) {
    Params params = options.params.empty() ? Params() : profile::load_profile(options.params);
    // A blue profile stays blue without --color and turns red with --color red. Without a profile
    // options.color applies even when it was not given.
    if (options.color_given || options.params.empty()) params.target_color = options.color;
    return params;
}

// The labels of --labels; bad lines are reported and left out.
std::optional<LabelScorer> load_labels(const ReplayOptions& options, std::string& error) {
    LabelOptions label_options;
    label_options.yolo_class = options.label_class;
    auto labels = LabelSet::load_reporting(options.labels, label_options, "armor_replay", error);
    if (!labels) return std::nullopt;
    // The scorer takes the labels over; later code reaches them through scorer->labels().
    return LabelScorer(std::move(*labels));
}

// Sets everything up in an order where bad input ends the run early, replays frame by frame, then
// closes the outputs and picks the exit status.
int run(const ReplayOptions& given) {
    Params params;
    try {
        params = replay_params(given);
    } catch (const profile::ProfileError& e) {
        return fail(e.what());
    }
    ReplayOptions options = given;
    // From here on options.color is the colour the pipeline uses, so the source, truth file,
    // window names and warnings follow a colour that came from the profile.
    options.color = params.target_color;

    if (options.show && !display_available())
        return fail(
            "--show needs a display, but none can be reached (DISPLAY or WAYLAND_DISPLAY unset or "
            "unreachable; QT_QPA_PLATFORM=offscreen needs none)");
    if (const auto status = prepare_outputs(options)) return *status;

    std::optional<GroundTruth> truth;
    std::string truth_color;
    if (!options.truth.empty()) {
        std::string error;
        truth = read_ground_truth(options.truth, error, &truth_color);
        // error already begins with the file's name, put there by read_ground_truth.
        if (!truth) return fail("bad truth file " + error);
    }

    std::string error;
    std::optional<LabelScorer> scorer;
    if (!options.labels.empty()) {
        scorer = load_labels(options, error);
        if (!scorer) return fail(error);
    }

    const auto source =
        ReplaySource::open(options.source, options.color, options.frames, error, options.files);
    if (!source) return fail(error);
    const bool named_frames =
        source->kind() == ReplaySource::Kind::Folder || source->kind() == ReplaySource::Kind::Image;
    // Only folder and image sources have frame names. Labels matched by index work with the other
    // sources too.
    if (scorer && !scorer->labels().matches_by_index() && !named_frames)
        return fail("these labels name frame files, so --labels needs an image or folder source");

    // Installed only after the setup, so Ctrl-C while files are loading still ends the program at
    // once.
    install_stop_handlers();
    ReplayPipeline pipeline(params);
    ReplaySummary summary(truth);
    // The bar needs a terminal on stderr, so redirected output does not get it.
    ProgressBar progress(!options.quiet && isatty(STDERR_FILENO), source->expected_frames());
    AnnotatedFrameWriter frame_writer(options.write_video, options.write_images, source->fps());
    const ImageKind image_kind =
        parse_image_kind(options.image_kind).value_or(ImageKind::annotated);
    const std::optional<cv::Rect> crop = parse_crop(options.crop);

    cv::Mat frame;
    cv::Mat raw;
    int frame_counter = 0;
    bool quit = false;
    // The stop conditions are tested before next, so no frame is read and then dropped after "q"
    // or a signal.
    while (!quit && g_stop_signal == 0 && source->next(frame, std::cerr)) {
        try {
            const cv::Size frame_size = frame.size();
            // process annotates frame in place, so a picture kind that needs the untouched frame
            // has to be saved first. The copy is skipped when nothing is written.
            if (frame_writer.active() && needs_raw_frame(image_kind)) frame.copyTo(raw);
            const StageTimes times = pipeline.process(frame, frame_counter);
            std::optional<FrameJudgement> judgement;
            // The score uses the size the frame had when it was read and the plates of this very
            // frame, so it has to follow process.
            if (scorer)
                judgement = scorer->add(source->frame_path(), frame_counter, frame_size,
                                        plate_centers(pipeline.stage().armor_plates()));
            if (options.json) {
                std::string record =
                    frame_record_json(frame_counter, pipeline.mask(), pipeline.stage(), frame);
                if (scorer) {
                    // Adds the label member to a finished record: the closing brace becomes a
                    // comma, then the member and a new brace follow, so {"a":1} turns into
                    // {"a":1,...}. This relies on the record ending in its brace, with no newline
                    // after it.
                    record.back() = ',';
                    record += label_member_json(judgement) + '}';
                }
                std::cout << record << '\n';
            }
            summary.add(outcome_of(pipeline.stage()), times);
            // Label boxes go into the written and shown pictures only, after the record's overlay
            // hash.
            if (judgement) draw_label_boxes(frame, *judgement);
            if (frame_writer.active() && !write_picture(frame_writer, image_kind, crop, raw, frame,
                                                        pipeline, frame_counter, error)) {
                // The bar is ended before the message is printed, here and in the handler below.
                progress.finish(frame_counter);
                return fail(error);
            }
            if (options.show) quit = show_windows(options.color, frame, pipeline);
        } catch (const std::exception& e) {
            progress.finish(frame_counter);
            // Sends out the records of the earlier frames before the error is reported.
            std::cout.flush();
            return fail("frame " + std::to_string(frame_counter) + ": " + e.what());
        }
        // Reached only when the frame went through completely, so the counter is both the next
        // frame's number and the count of frames replayed. The frame on which "q" was pressed is
        // included.
        ++frame_counter;
        progress.update(frame_counter);
    }
    progress.finish(frame_counter);
    // Flushing now makes a late write error, such as a full disk, show in the stream state that is
    // tested further down.
    std::cout.flush();
    if (options.show) cv::destroyAllWindows();
    // Read once, so a signal that arrives during the closing steps does not change which of the
    // checks below apply.
    const bool interrupted = g_stop_signal != 0;

    if (frame_counter == 0 && !interrupted)
        return fail("no frame could be read from " + media::printable(options.source));
    // Also done after an interrupt, so the frames written so far still become a complete video.
    if (!frame_writer.finish(error)) return fail(error);
    // An interrupted run has fewer frames than the truth file by nature, so the comparison is
    // skipped.
    if (truth && !interrupted) check_truth(*truth, truth_color, options, frame_counter);
    if (!options.quiet) {
        std::cerr << summary.text();
        if (scorer) std::cerr << scorer->score().text(scorer->missing());
    }
    if (!std::cout) return fail("cannot write the records to standard output");
    if (interrupted) {
        std::cerr << "armor_replay: interrupted after " << frame_counter << " frames" << std::endl;
        // The shell's convention for a signal: SIGINT, 2, gives 130 and SIGTERM, 15, gives 143.
        return 128 + g_stop_signal;
    }
    // Asked last, so a source that ended badly still leaves its outputs and summary, and only the
    // exit status and message tell of it.
    if (const auto problem = source->end_problem()) return fail(*problem);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options =
        parse_replay_options(std::vector<std::string>(argv + 1, argv + argc), error);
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
    // Catches what is thrown outside the frame loop, such as in setup or while the video is
    // finished; the loop's own handler adds the frame number.
    try {
        return run(*options);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
