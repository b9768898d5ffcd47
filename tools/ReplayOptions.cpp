#include "ReplayOptions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// A whole-string decimal integer in [minimum, INT_MAX].
bool parse_whole_number(const std::string& text, int minimum, int& value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < minimum || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace

std::optional<ReplayOptions> parse_replay_options(const std::vector<std::string>& args, std::string& error) {
    ReplayOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Options that take a value: the next argument, which must not be an option itself.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) {
                error = "missing value for " + arg;
                return false;
            }
            out = args[++i];
            return true;
        };

        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--show") {
            options.show = true;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--source") {
            if (!value(options.source)) return std::nullopt;
            if (options.source.empty()) {
                error = "empty value for --source";
                return std::nullopt;
            }
        } else if (arg == "--color") {
            if (!value(options.color)) return std::nullopt;
            if (options.color != "red" && options.color != "blue") {
                error = "bad colour '" + options.color + "' for --color (use red or blue)";
                return std::nullopt;
            }
            options.color_given = true;
        } else if (arg == "--params") {
            if (!value(options.params)) return std::nullopt;
            if (options.params.empty()) {
                error = "empty value for --params";
                return std::nullopt;
            }
        } else if (arg == "--frames") {
            std::string text;
            if (!value(text)) return std::nullopt;
            int count = 0;
            if (!parse_whole_number(text, 1, count)) {
                error = "bad number '" + text + "' for --frames (a whole number from 1 to " +
                        std::to_string(INT_MAX) + ")";
                return std::nullopt;
            }
            options.frames = count;
        } else if (arg == "--write-video") {
            if (!value(options.write_video)) return std::nullopt;
        } else if (arg == "--write-images") {
            if (!value(options.write_images)) return std::nullopt;
        } else if (arg == "--truth") {
            if (!value(options.truth)) return std::nullopt;
        } else if (arg == "--write-truth") {
            if (!value(options.write_truth)) return std::nullopt;
        } else if (arg == "--labels") {
            if (!value(options.labels)) return std::nullopt;
        } else if (arg == "--files") {
            if (!value(options.files)) return std::nullopt;
        } else if (arg == "--label-class") {
            std::string text;
            if (!value(text)) return std::nullopt;
            if (!parse_whole_number(text, 0, options.label_class)) {
                error = "bad class '" + text + "' for --label-class (a whole number from 0)";
                return std::nullopt;
            }
        } else if (arg.rfind("-", 0) == 0) {
            error = "unknown option " + arg;
            return std::nullopt;
        } else {
            error = "unexpected argument " + arg;
            return std::nullopt;
        }
    }
    if (!options.help && !options.write_truth.empty() && options.source != "synthetic") {
        error = "--write-truth needs --source synthetic";
        return std::nullopt;
    }
    return options;
}

std::string replay_usage() {
    return "Usage: armor_replay [--source S] [--color red|blue] [--params FILE] [--frames N]\n"
           "                    [--json] [--show]\n"
           "                    [--write-video OUT] [--write-images DIR] [--truth FILE]\n"
           "                    [--write-truth FILE] [--labels L [--label-class N]]\n"
           "                    [--files PATTERN] [--quiet]\n"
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
           "  --write-video OUT   write the annotated frames to OUT (MJPG, e.g. out.avi)\n"
           "  --write-images DIR  write each annotated frame to DIR/frame_NNNNNN.png (DIR must exist)\n"
           "  --truth FILE        score against ground truth {\"frames\":[[x,y],null,...]}\n"
           "  --write-truth FILE  write the synthetic scene's ground truth (synthetic only)\n"
           "  --labels L          score against labelled plates, matched to frames by file name:\n"
           "                      a corner CSV, per-frame .txt plate labels (13-number or\n"
           "                      darknet/YOLO boxes), a truth .json, or a folder of them\n"
           "  --label-class N     darknet/YOLO class of armor plates (default 0)\n"
           "  --files PATTERN     only the folder's files whose names match PATTERN (e.g. 'red_*')\n"
           "  --quiet             no progress bar and no summary, only warnings and errors\n"
           "  --help              this text\n"
           "\n"
           "Exit status: 0 done, 1 the source, a file or a frame failed, 2 bad command line.\n";
}
