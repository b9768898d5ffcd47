#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// Labelled armor plates of recorded frames, read from the label formats teams
// use, and matched to frames by file name.
//
// Accepted files:
// - a corner CSV (`file,width,height,x0,y0,x1,y1,x2,y2,x3,y3[,...]`, one row per
//   frame: the four outer ends of the two light bars in pixels of a
//   width x height image; a header row starting with "file" is skipped);
// - per-frame text files named after their frame, one plate per line, either
//   13 numbers (`class cx cy w h` and four corner points, all but the class
//   normalised to [0,1]) or 5 numbers (darknet/YOLO `class cx cy w h`,
//   normalised; only lines of the chosen class are plates);
// - the replay tool's truth JSON ({"frames":[[x,y],null,...]}), matched by frame
//   index since it names no files; a point becomes a square plate whose grown
//   box reaches the truth tolerance on each axis, a null a frame without plates.

// One labelled plate: the bounding box of its points, and its centre.
struct LabelPlate {
    cv::Rect2f box;
    cv::Point2f center;
};

// The labels of one frame, in the units they were written in.
struct FrameLabel {
    enum class Units { Pixels, Normalised };
    Units units = Units::Pixels;
    cv::Size2f labelled_size;  // Pixels: the image size the labels refer to (0x0: the frame's own)
    std::vector<LabelPlate> plates;
    std::string origin;  // file (and line) the labels came from, for messages
};

// The plates of `label` in pixels of a frame of `frame_size`.
std::vector<LabelPlate> plates_in_frame(const FrameLabel& label, cv::Size frame_size);

// The hit rule: `point` lies inside the plate's box grown by a quarter of its
// width on the left and right and a quarter of its height above and below
// (edges included).
bool is_on_plate(const LabelPlate& plate, cv::Point2f point);

// Options of the label readers.
struct LabelOptions {
    // The darknet/YOLO class that marks armor plates. 0 is the plate class of the
    // koala footage; its classes 1-3 box whole robots.
    int yolo_class = 0;
};

// Parsers of one file's text; `file` names it in messages. Bad lines are left
// out and reported in `warnings` as "file:line: what is wrong".
std::map<std::string, FrameLabel> parse_corner_csv(const std::string& text, const std::string& file,
                                                   std::vector<std::string>& warnings);
FrameLabel parse_plate_text(const std::string& text, const std::string& file,
                            const LabelOptions& options, std::vector<std::string>& warnings);

// A frame's name for matching: its file name without folder and extension.
std::string frame_key(const std::string& path);

// All labels of a file or folder.
class LabelSet {
public:
    // `path` is a corner CSV, a per-frame .txt, a truth .json, or a folder holding
    // corners.csv, per-frame .txt files, or a `labels` folder of them. Returns
    // nothing with `error` set when nothing can be read; bad lines go to `warnings`.
    static std::optional<LabelSet> load(const std::string& path, const LabelOptions& options,
                                        std::vector<std::string>& warnings, std::string& error);

    // load() with the warnings printed to standard error, each after `tool`: "warning: ".
    static std::optional<LabelSet> load_reporting(const std::string& path,
                                                  const LabelOptions& options,
                                                  const std::string& tool, std::string& error);

    static LabelSet by_name(std::map<std::string, FrameLabel> labels);
    static LabelSet by_index(std::vector<FrameLabel> labels);

    // True when frames are matched by index (truth JSON), not by name.
    bool matches_by_index() const { return by_index_; }

    // The label of frame `index` named `key` (see frame_key), or null.
    const FrameLabel* find(const std::string& key, int index) const;

    // Frame keys (or, by index, "#N") of every label, in order.
    std::vector<std::string> keys() const;
    std::size_t size() const { return by_index_ ? indexed_.size() : named_.size(); }

private:
    bool by_index_ = false;
    std::map<std::string, FrameLabel> named_;
    std::vector<FrameLabel> indexed_;
};
