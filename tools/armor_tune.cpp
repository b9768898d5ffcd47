// armor_tune: the pipeline on recorded frames with a trackbar for every
// tunable limit; each change re-runs the current frame at once.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "Calibration.h"
#include "FrameLabels.h"
#include "LabelScore.h"
#include "ProfileFile.h"
#include "ReplayPipeline.h"
#include "ReplaySource.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
const char* const kControls = "armor_tune";

const char* kUsage =
    "Usage: armor_tune --source S [--labels L] [--params FILE] [--color red|blue]\n"
    "                  [--files PATTERN] [--label-class N] [--frames N] [--save FILE]\n"
    "Shows the program's three windows on recorded frames with a trackbar for every\n"
    "tunable limit in the \"armor_tune\" window; a change re-runs the current frame.\n"
    "\n"
    "  --source S        an image, a folder of images, a video or synthetic\n"
    "  --labels L        labels as armor_replay --labels takes them\n"
    "  --params FILE     the profile to start from (default: the program's defaults)\n"
    "  --color red|blue  target colour (default red, or the profile's)\n"
    "  --files PATTERN   only the folder's files whose names match PATTERN\n"
    "  --label-class N   darknet/YOLO class of armor plates (default 0)\n"
    "  --frames N        frames loaded at most (default 300)\n"
    "  --save FILE       where s saves (default: the --params file, else profile.yaml)\n"
    "\n"
    "Keys: space play/pause, n/p next/previous frame, ]/[ next/previous parameter,\n"
    "+/- move the chosen parameter one step, c hit/false counts over all frames,\n"
    "r back to the loaded profile, s save, q quit (unsaved changes go to a backup file).\n";

struct TuneOptions {
    std::string source, labels, params, color, files, save;
    int label_class = 0;
    int frames = 300;
    bool help = false;
};

// Reads a whole decimal number from lo to INT_MAX and leaves value untouched on failure, so a
// default in TuneOptions survives a bad argument. The empty check matters: strtoll turns "" into 0
// with end on the terminator, which would otherwise pass for lo = 0.
bool parse_count(const std::string& text, int lo, int& value) {
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

// Returns nothing and fills error on the first bad argument. Apart from the help flags, each
// option takes the next argument as its value, and a repeated option keeps the last one.
std::optional<TuneOptions> parse_options(const std::vector<std::string>& args, std::string& error) {
    TuneOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            continue;
        }
        // A value starting with "--" counts as missing, so "--labels --params x" complains about
        // --labels instead of taking "--params" as a path. A single dash passes, which leaves "-1"
        // for parse_count to refuse.
        if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) {
            error =
                arg.rfind("--", 0) == 0 ? "missing value for " + arg : "unexpected argument " + arg;
            return std::nullopt;
        }
        const std::string& v = args[++i];
        if (arg == "--source")
            o.source = v;
        else if (arg == "--labels")
            o.labels = v;
        else if (arg == "--params")
            o.params = v;
        else if (arg == "--files")
            o.files = v;
        else if (arg == "--save")
            o.save = v;
        else if (arg == "--color" && (v == "red" || v == "blue"))
            o.color = v;
        else if (arg == "--label-class" && parse_count(v, 0, o.label_class)) {
        } else if (arg == "--frames" && parse_count(v, 1, o.frames)) {
        } else {
            // Reached both by unknown options and by known ones whose value failed its test above,
            // so the option's name decides which message fits.
            error = arg == "--color" || arg == "--label-class" || arg == "--frames"
                        ? "bad value '" + v + "' for " + arg
                        : "unknown option " + arg;
            return std::nullopt;
        }
    }
    if (!o.help && o.source.empty()) {
        error = "--source is needed";
        return std::nullopt;
    }
    // Settled once here: without --save, pressing s overwrites the file given with --params.
    if (o.save.empty()) o.save = o.params.empty() ? "profile.yaml" : o.params;
    return o;
}

int fail(const std::string& message) {
    std::cerr << "armor_tune: " << message << std::endl;
    return kExitFailure;
}

struct Frame {
    cv::Mat image;
    std::string path;
};

// A knob's trackbar runs over whole steps from its low end.
int position_of(const Knob& knob, double value) {
    // Rounds instead of truncating because the division can fall just short of a whole number: 0.3
    // / 0.1 gives 2.999..., which a cast would turn into 2, not 3. A value between steps goes to
    // the nearest one. The step must not be zero.
    return static_cast<int>(std::lround((value - knob.lo) / knob.step));
}
int last_position(const Knob& knob) { return position_of(knob, knob.hi); }
// Undoes position_of for values on a step: with lo 5 and step 0.5, position 3 is 6.5 and 6.5 is
// position 3.
double value_at(const Knob& knob, int position) { return knob.lo + position * knob.step; }

// Holds the live parameters and the loop around them. Keys and trackbars only alter state and set
// dirty_; the loop in run() then redraws once, however many changes came in between. loaded_ is
// what r returns to, saved_ is what unsaved changes are measured against.
class Tuner {
public:
    // Members initialise in declaration order, and this relies on it: loaded is copied into
    // loaded_ before being moved into params_, and knobs_ reads the colour from params_ after
    // that.
    Tuner(std::vector<Frame> frames, std::optional<LabelSet> labels, Params loaded,
          std::string save_path)
        : frames_(std::move(frames)),
          labels_(std::move(labels)),
          loaded_(loaded),
          params_(std::move(loaded)),
          save_path_(std::move(save_path)),
          knobs_(calibration_knobs(params_.target_color)) {}

    int run() {
        create_windows();
        for (bool quit = false; !quit;) {
            if (dirty_) show_frame();
            // waitKey also lets the window system handle events, so trackbar callbacks arrive
            // during this call. It returns -1 when no key came within the wait.
            const int key = cv::waitKey(playing_ ? 1 : 30);
            // The low byte drops modifier bits some window systems add, but it also turns -1 into
            // 255, so the raw code goes along to tell "no key" apart.
            quit = handle_key(key & 0xff, key);
            if (playing_ && !quit) step_frame(1);
        }
        cv::destroyAllWindows();
        return finish();
    }

private:
    void create_windows() {
        // These titles must match the ones show_frame() passes to imshow, or the pictures would
        // open in windows of their own.
        cv::namedWindow("Armor Detection");
        cv::namedWindow(params_.target_color + " Mask");
        cv::namedWindow(params_.target_color + " Only");
        cv::namedWindow(kControls);
        links_.clear();
        // All links are in place before the first address is taken, since a later push_back could
        // move the vector's storage and leave earlier trackbars with dangling pointers.
        for (std::size_t i = 0; i < knobs_.size(); ++i) links_.push_back({this, i});
        for (std::size_t i = 0; i < knobs_.size(); ++i) {
            const Knob& knob = knobs_[i];
            cv::createTrackbar(knob.name, kControls, nullptr, last_position(knob),
                               &Tuner::on_trackbar, &links_[i]);
            // A new bar starts at 0, so it is moved to the parameter's position. The callback this
            // may cause changes nothing, because moved() ignores a position the parameter already
            // has.
            cv::setTrackbarPos(knob.name, kControls, position_of(knob, knob.get(params_)));
        }
    }

    void set_trackbars() {
        for (const Knob& knob : knobs_)
            cv::setTrackbarPos(knob.name, kControls, position_of(knob, knob.get(params_)));
    }

    // Trackbar moves arrive as callbacks with the position the bar now shows,
    // so the loop need not poll every bar.
    struct TrackbarLink {
        // OpenCV hands a callback one user pointer, so the tuner and the knob's index travel
        // together. The Tuner must stay at the same address while the windows exist.
        Tuner* tuner;
        std::size_t knob;
    };
    static void on_trackbar(int position, void* link) {
        const auto* l = static_cast<const TrackbarLink*>(link);
        l->tuner->moved(l->knob, position);
    }
    void moved(std::size_t index, int position) {
        const Knob& knob = knobs_[index];
        // Ends the echo from setTrackbarPos and also protects values between steps: with lo 0 and
        // step 0.5, a loaded 1.2 shows at position 2, and writing that back would turn it into
        // 1.0.
        if (position == position_of(knob, knob.get(params_))) return;
        knob.set(params_, value_at(knob, position));
        changed();
    }

    // The totals of count_source() belong to the parameters they were counted with, so any change
    // drops them.
    void changed() {
        dirty_ = true;
        source_counts_.clear();
    }

    // Runs the current frame with the current parameters and shows it.
    void show_frame() {
        dirty_ = false;
        const Frame& frame = frames_[current_];
        // Works on a copy so the stored frame stays unmarked for the next run with other limits.
        cv::Mat annotated = frame.image.clone();
        // A new pipeline for each redraw, so nothing from an earlier frame or setting carries over
        // into this one.
        ReplayPipeline pipeline(params_);
        pipeline.process(annotated, 0);
        std::string outcome;
        if (labels_) {
            LabelScorer scorer(*labels_);
            const auto judgement =
                scorer.add(frame.path, static_cast<int>(current_), frame.image.size(),
                           plate_centers(pipeline.stage().armor_plates()));
            if (judgement) {
                draw_label_boxes(annotated, *judgement);
                // Three outcomes on a labelled frame: the best plate lies on a label, a plate was
                // found but the best is off, or no plate was found.
                outcome = judgement->verdict.best_on ? " hit"
                          : judgement->verdict.plate ? " false"
                                                     : " none";
            } else {
                outcome = " unlabelled";
            }
        }
        cv::imshow("Armor Detection", annotated);
        cv::imshow(params_.target_color + " Mask", pipeline.mask());
        cv::imshow(params_.target_color + " Only", pipeline.color_only());

        const Knob& knob = knobs_[selected_];
        std::string status =
            "frame " + std::to_string(current_ + 1) + "/" + std::to_string(frames_.size()) + " " +
            frame_key(frame.path) + ": bars " +
            std::to_string(pipeline.stage().valid_light_bars().size()) + ", plates " +
            std::to_string(pipeline.stage().armor_plates().size()) + outcome;
        if (!source_counts_.empty()) status += " | " + source_counts_;
        // A stream prints 0.5 as "0.5", where std::to_string would give "0.500000".
        std::ostringstream value;
        value << knob.get(params_);
        status += " | " + knob.name + " = " + value.str() + (params_ != saved_ ? " | unsaved" : "");
        show_status(status);
    }

    void show_status(const std::string& status) {
        // Redraws that leave the text unchanged add no line to the console.
        if (status != last_status_) std::cout << status << std::endl;
        last_status_ = status;
        cv::Mat strip(28, 1000, CV_8UC3, cv::Scalar(32, 32, 32));
        cv::putText(strip, status, cv::Point(6, 19), cv::FONT_HERSHEY_SIMPLEX, 0.42,
                    cv::Scalar(230, 230, 230), 1);
        cv::imshow(kControls, strip);
    }

    // Hit and false-target counts over every frame with the current parameters.
    void count_source() {
        if (!labels_) {
            source_counts_ = "no labels";
            dirty_ = true;
            return;
        }
        // One scorer and one pipeline run through all frames in order, so the scorer's totals
        // cover the whole source. The loop in run() waits meanwhile, and no key is handled until
        // the count ends.
        LabelScorer scorer(*labels_);
        ReplayPipeline pipeline(params_);
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            cv::Mat image = frames_[i].image.clone();
            pipeline.process(image, static_cast<int>(i));
            scorer.add(frames_[i].path, static_cast<int>(i), image.size(),
                       plate_centers(pipeline.stage().armor_plates()));
        }
        const LabelScore& s = scorer.score();
        source_counts_ = "all frames: " + std::to_string(s.best_on()) + "/" +
                         std::to_string(s.labelled_frames()) + " on label, " +
                         std::to_string(s.best_off()) + " false";
        dirty_ = true;
    }

    void step_frame(int by) {
        // Signed arithmetic lets a step back from frame 0 wrap: with 5 frames, (-1 % 5 + 5) % 5 is
        // 4. There must be at least one frame, which the free run() checks.
        const auto n = static_cast<long long>(frames_.size());
        current_ = static_cast<std::size_t>(((static_cast<long long>(current_) + by) % n + n) % n);
        dirty_ = true;
    }

    void nudge(int by) {
        const Knob& knob = knobs_[selected_];
        const int position =
            std::clamp(position_of(knob, knob.get(params_)) + by, 0, last_position(knob));
        // The parameter is set before the bar, so the resulting callback finds nothing to do. A
        // value between steps snaps to one here: 1.2 with lo 0 and step 0.5 is position 2, and one
        // step up gives 1.5.
        knob.set(params_, value_at(knob, position));
        cv::setTrackbarPos(knob.name, kControls, position);
        changed();
    }

    bool save(const std::string& path) {
        std::string error;
        if (!write_profile_file(path, params_, error)) {
            std::cerr << "armor_tune: " << error << std::endl;
            return false;
        }
        std::cout << "saved " << path << std::endl;
        return true;
    }

    // True to quit.
    bool handle_key(int key, int raw) {
        if (raw < 0) return false;
        switch (key) {
            case ' ':
                playing_ = !playing_;
                break;
            case 'n':
                step_frame(1);
                break;
            case 'p':
                step_frame(-1);
                break;
            case ']':
                selected_ = (selected_ + 1) % knobs_.size();
                dirty_ = true;
                break;
            case '[':
                // Adding size - 1 steps back without taking the unsigned index below zero: from 0
                // with 10 knobs, 9 % 10 selects the last.
                selected_ = (selected_ + knobs_.size() - 1) % knobs_.size();
                dirty_ = true;
                break;
            case '+':
            case '=':
                nudge(1);
                break;
            case '-':
                nudge(-1);
                break;
            case 'c':
                count_source();
                break;
            case 'r':
                // Parameters first, bars second: set_trackbars() reads its positions from params_.
                // If a save came in between, the loaded profile can now differ from saved_ and
                // show as unsaved.
                params_ = loaded_;
                set_trackbars();
                changed();
                break;
            case 's':
                // saved_ advances only after a successful write, so a failed save still leaves the
                // backup to finish().
                if (save(save_path_)) saved_ = params_;
                dirty_ = true;
                break;
            case 'q':
                return true;
            default:
                break;
        }
        return false;
    }

    // Unsaved changes are kept in a backup file beside the profile.
    int finish() {
        // Compares values, not whether anything was touched, so a change that was undone writes no
        // backup. Otherwise profile.yaml gets profile.yaml.unsaved.yaml, and the exit status is a
        // failure only if that write fails.
        if (params_ == saved_) return 0;
        const std::string backup = save_path_ + ".unsaved.yaml";
        std::string error;
        if (!write_profile_file(backup, params_, error))
            return fail("unsaved changes lost: " + error);
        std::cout << "unsaved changes kept in " << backup << std::endl;
        return 0;
    }

    std::vector<Frame> frames_;
    std::optional<LabelSet> labels_;
    Params loaded_;
    Params params_;
    Params saved_ = loaded_;
    std::string save_path_;
    std::vector<Knob> knobs_;
    std::vector<TrackbarLink> links_;  // one per knob, filled before any trackbar exists
    std::size_t current_ = 0;
    std::size_t selected_ = 0;
    bool playing_ = false;
    bool dirty_ = true;
    // Empty means not counted since the last change; stepping through frames keeps the text.
    std::string source_counts_;
    std::string last_status_;
};

int run(const TuneOptions& o) {
    std::string error;
    Params params;
    if (!o.params.empty()) {
        auto read = read_profile_file(o.params, error);
        if (!read) return fail(error);
        params = *read;
    }
    // Must come before the source is opened and the Tuner built, as both use the target colour.
    if (!o.color.empty()) params.target_color = o.color;

    std::optional<LabelSet> labels;
    if (!o.labels.empty()) {
        LabelOptions label_options;
        label_options.yolo_class = o.label_class;
        labels = LabelSet::load_reporting(o.labels, label_options, "armor_tune", error);
        if (!labels) return fail(error);
    }
    const auto source = ReplaySource::open(o.source, params.target_color, o.frames, error, o.files);
    if (!source) return fail(error);
    std::vector<Frame> frames;
    // All frames are held in memory so the tuner can step back and recount, with --frames as the
    // limit. The clone is needed because copying a cv::Mat shares its pixels, which the next read
    // may overwrite.
    for (cv::Mat frame; source->next(frame, std::cerr);)
        frames.push_back({frame.clone(), source->frame_path()});
    if (frames.empty()) return fail("no frame could be read from " + o.source);
    // The temporary Tuner lives until its run() returns, which keeps the trackbars' pointers to it
    // valid.
    return Tuner(std::move(frames), std::move(labels), params, o.save).run();
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::cerr << "armor_tune: " << error << " (see armor_tune --help)" << std::endl;
        return kExitUsage;
    }
    if (options->help) {
        std::cout << kUsage;
        return 0;
    }
    const char* display = std::getenv("DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // Checked before any frame is loaded, to give a plain message early. A set QT_QPA_PLATFORM
    // also passes, since Qt can then use a platform that needs no DISPLAY.
    if ((display == nullptr || *display == '\0') && (platform == nullptr || *platform == '\0'))
        return fail("needs a display, but DISPLAY is not set");
    cv::setNumThreads(1);
    try {
        return run(*options);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
