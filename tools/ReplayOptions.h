#pragma once
#include <optional>
#include <string>
#include <vector>

// Command line of armor_replay.
struct ReplayOptions {
    std::string source = "synthetic";
    std::string color = "red";
    bool color_given = false;  // --color was on the command line
    std::string params;        // profile file, empty: the defaults
    std::optional<int> frames;
    bool json = false;
    bool show = false;
    bool quiet = false;
    bool help = false;
    std::string write_video;
    std::string write_images;
    std::string image_kind = "annotated";  // what the written frames show (see ReplayImage.h)
    std::string crop;                      // "X,Y,W,H" region of the written frames, empty: all
    std::string truth;
    std::string write_truth;
    std::string labels;   // label file or folder to score against
    int label_class = 0;  // darknet/YOLO class of armor plates
    std::string files;    // shell pattern narrowing a folder source
};

// Parses the arguments after the program name. On a bad command line returns
// nothing and sets `error` to one line naming the fault.
std::optional<ReplayOptions> parse_replay_options(const std::vector<std::string>& args,
                                                  std::string& error);

// A whole-string decimal integer in [min, INT_MAX] (no sign, no spaces).
bool parse_whole_number(const std::string& text, int min, int& value);

// The text printed by --help.
std::string replay_usage();
