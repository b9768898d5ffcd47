/*
 * Turns the argument list into a ReplayOptions and holds the help text. parse_replay_options walks
 * the arguments once and looks each name up in three groups: flags, options that take a path, and
 * options whose value is checked. The first two groups yield a pointer to the member to set, so
 * one assignment serves a whole group; the third goes through set_checked_value. Combinations are
 * checked last, when every option is known, so their order on the command line does not matter.
 * Parsing stops at the first error.
 */
#include "ReplayOptions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "ReplayImage.h"

// A whole-string decimal integer in [minimum, INT_MAX].
bool parse_whole_number(const std::string& text, int minimum, int& value) {
    // strtoll would skip leading spaces and accept a sign, so the first character must be a digit.
    // Leading zeros are fine: "007" gives 7.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would make
    // a good number fail.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    // Trailing text, such as the "x" of "12x", leaves end short of the terminator. "2147483648"
    // fits a long long but is over INT_MAX, so it is refused here rather than cut by the cast.
    // value is left alone on failure.
    if (errno != 0 || *end != '\0' || parsed < minimum || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

namespace {

// Options without a value: the field they set.
bool ReplayOptions::*flag_field(const std::string& arg) {
    if (arg == "--help" || arg == "-h") return &ReplayOptions::help;
    if (arg == "--json") return &ReplayOptions::json;
    if (arg == "--show") return &ReplayOptions::show;
    if (arg == "--quiet") return &ReplayOptions::quiet;
    // Null tells parse_replay_options to try the other groups.
    return nullptr;
}

// Options whose value is a path: the field that takes it.
std::string ReplayOptions::*path_field(const std::string& arg) {
    // These values are stored as given; nothing here tests whether the path exists.
    if (arg == "--write-video") return &ReplayOptions::write_video;
    if (arg == "--write-images") return &ReplayOptions::write_images;
    if (arg == "--truth") return &ReplayOptions::truth;
    if (arg == "--write-truth") return &ReplayOptions::write_truth;
    if (arg == "--labels") return &ReplayOptions::labels;
    if (arg == "--files") return &ReplayOptions::files;
    return nullptr;
}

// --image-kind and --crop: checks the value and stores it.
void set_image_value(ReplayOptions& options, const std::string& arg, const std::string& value,
                     std::string& error) {
    if (arg == "--image-kind") {
        // Only the text is kept. The parser is called for its verdict and its result is dropped,
        // so the text must be parsed again to get the value.
        options.image_kind = value;
        if (!parse_image_kind(value))
            error = "bad kind '" + value +
                    "' for --image-kind (use annotated, mask, color-only, bars, plates or frame)";
    } else {
        options.crop = value;
        if (!parse_crop(value))
            error = "bad region '" + value + "' for --crop (use X,Y,W,H, W and H at least 1)";
    }
}

// --source, --color, --params, --frames, --label-class, --image-kind and --crop: checks the value
// and stores it.
bool set_checked_value(ReplayOptions& options, const std::string& arg, const std::string& value,
                       std::string& error) {
    // Success is read from error itself, so error must be empty on entry. A bad value may already
    // be stored when the error is set, but parse_replay_options then returns no options at all.
    if (arg == "--source") {
        options.source = value;
        if (value.empty()) error = "empty value for --source";
    } else if (arg == "--color") {
        options.color = value;
        // Records that the colour was asked for, which color alone cannot show because "red" is
        // also the default.
        options.color_given = true;
        if (value != "red" && value != "blue")
            error = "bad colour '" + value + "' for --color (use red or blue)";
    } else if (arg == "--params") {
        options.params = value;
        if (value.empty()) error = "empty value for --params";
    } else if (arg == "--label-class") {
        if (!parse_whole_number(value, 0, options.label_class))
            error = "bad class '" + value + "' for --label-class (a whole number from 0)";
    } else if (arg == "--image-kind" || arg == "--crop") {
        set_image_value(options, arg, value, error);
    } else {
        // Only --frames is left here, since takes_checked_value lets no other name through.
        int count = 0;
        if (parse_whole_number(value, 1, count)) {
            options.frames = count;
        } else {
            error = "bad number '" + value + "' for --frames (a whole number from 1 to " +
                    std::to_string(INT_MAX) + ")";
        }
    }
    return error.empty();
}

// This list and the branches of set_checked_value must name the same options. A name added only
// here would be read as --frames and get its error message.
bool takes_checked_value(const std::string& arg) {
    return arg == "--source" || arg == "--color" || arg == "--params" || arg == "--frames" ||
           arg == "--label-class" || arg == "--image-kind" || arg == "--crop";
}

// Options that only make sense together.
bool check_combination(const ReplayOptions& options, std::string& error) {
    // With --help neither rule applies, so "--help --crop 0,0,5,5" still returns options.
    if (!options.help && !options.write_truth.empty() && options.source != "synthetic") {
        error = "--write-truth needs --source synthetic";
        return false;
    }
    const bool writes_frames = !options.write_images.empty() || !options.write_video.empty();
    // The values are compared with their defaults, so "--image-kind annotated" passes even without
    // an output.
    if (!options.help && !writes_frames &&
        (options.image_kind != "annotated" || !options.crop.empty())) {
        error = "--image-kind and --crop need --write-images or --write-video";
        return false;
    }
    return true;
}

}  // namespace

std::optional<ReplayOptions> parse_replay_options(const std::vector<std::string>& args,
                                                  std::string& error) {
    ReplayOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (const auto flag = flag_field(arg)) {
            options.*flag = true;
            continue;
        }
        const auto path = path_field(arg);
        if (path == nullptr && !takes_checked_value(arg)) {
            error = arg.rfind("-", 0) == 0 ? "unknown option " + arg : "unexpected argument " + arg;
            return std::nullopt;
        }
        // The value is the next argument, which must not be an option itself.
        if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) {
            // Only "--" marks an option in this test, so "--frames -1" gets past it and is refused
            // as a bad number.
            error = "missing value for " + arg;
            return std::nullopt;
        }
        // Moves i onto the value so that the loop goes on after it: "--frames 10" uses indexes 0
        // and 1, and the next turn starts at 2. arg still names the option, as the reference was
        // bound before the step.
        const std::string& value = args[++i];
        if (path != nullptr) {
            // A repeated option overwrites the earlier value.
            options.*path = value;
        } else if (!set_checked_value(options, arg, value, error)) {
            return std::nullopt;
        }
    }
    if (!check_combination(options, error)) return std::nullopt;
    return options;
}

// Adjacent literals join into one string, so a line ends only where \n is written, and some help
// lines span two literals. Names, defaults and limits are typed by hand here and must follow
// changes to ReplayOptions and the parser.
std::string replay_usage() {
    return "Usage: armor_replay [--source S] [--color red|blue] [--params FILE] [--frames N]\n"
           "                    [--json] [--show]\n"
           "                    [--write-video OUT] [--write-images DIR] [--truth FILE]\n"
           "                    [--write-truth FILE] [--labels L [--label-class N]]\n"
           "                    [--files PATTERN] [--image-kind K] [--crop X,Y,W,H] [--quiet]\n"
           "Runs the targeting pipeline offline on recorded frames.\n"
           "\n"
           "  --source S          synthetic (built-in 640x480 scene, default), a video file,\n"
           "                      an image file, or a folder of png/jpg/jpeg/bmp/tif/tiff images\n"
           "                      (taken in file-name order)\n"
           "  --color red|blue    target colour (default red, or the profile's)\n"
           "  --params FILE       run with the profile FILE (YAML; see profiles/default.yaml)\n"
           "  --frames N          stop after N frames (synthetic default 300)\n"
           "  --json              one JSON record per frame on standard output\n"
           "  --show              show the three windows; q stops\n"
           "  --write-video OUT   write the annotated frames to OUT (Motion JPEG in AVI, e.g. "
           "out.avi)\n"
           "  --write-images DIR  write each annotated frame to DIR/frame_NNNNNN.png (DIR must "
           "exist)\n"
           "  --image-kind K      what --write-video and --write-images write: annotated "
           "(default,\n"
           "                      every overlay), mask, color-only, bars (only the validated\n"
           "                      light bars drawn), plates (only the ranked plates drawn) or\n"
           "                      frame (the frame as read, nothing drawn: a video's decoded\n"
           "                      frames as lossless PNG)\n"
           "  --crop X,Y,W,H      write only that region of each frame (W x H pixels at X,Y)\n"
           "  --truth FILE        score against ground truth {\"frames\":[[x,y],null,...]}\n"
           "  --write-truth FILE  write the synthetic scene's ground truth (synthetic only)\n"
           "  --labels L          score against labelled plates, matched to frames by file name:\n"
           "                      a corner CSV, per-frame .txt plate labels (13-number or\n"
           "                      darknet/YOLO boxes), a truth .json, or a folder of them\n"
           "  --label-class N     darknet/YOLO class of armor plates (default 0)\n"
           "  --files PATTERN     only the folder's files whose names match PATTERN (e.g. "
           "'red_*')\n"
           "  --quiet             no progress bar and no summary, only warnings and errors\n"
           "  --help              this text\n"
           "\n"
           "Outputs are written under a temporary name and renamed when complete; an output\n"
           "that is an input (the source, its folder of images, the --truth file) is refused.\n"
           "\n"
           "Exit status: 0 done; 1 the source, a file, a write or a frame failed, or the video\n"
           "stopped before its last frame; 2 bad command line or an output that is an input;\n"
           "130 (SIGINT) or 143 (SIGTERM) interrupted, the outputs finished and the summary "
           "printed.\n";
}
