/*
 * Turns label files of several formats into FrameLabel records, brings their plates to pixels and
 * tests points against them. LabelSet::load picks a reader by folder content or file extension;
 * the CSV and plate text readers fill a map keyed by frame_key, while the truth JSON fills a
 * vector addressed by frame number. A malformed line in a CSV or plate text costs that line and a
 * warning, whereas a file that cannot be read ends the load with an error. Plates keep the units
 * of their source until plates_in_frame scales them, which has to happen before is_on_plate gets a
 * pixel position.
 */
#include "FrameLabels.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <system_error>

#include "ReplaySummary.h"
#include "ReplayTruth.h"
#include "TextFile.h"

namespace fs = std::filesystem;

namespace {

// Corner CSV: file, width, height, then four points.
constexpr std::size_t kCsvCornerFields = 11;
// One class number, four box values and four x,y corners: 1 + 4 + 8.
constexpr std::size_t kPlateTextNumbers = 13;
constexpr std::size_t kYoloNumbers = 5;
// Pixel coordinates and image sizes beyond this are not labels of a camera frame
// (and would not survive the conversion to float).
constexpr double kMaxPixelValue = 1e6;

// A truth point becomes a square whose grown box (a quarter of the side on
// each side) reaches the truth tolerance: half + quarter side = tolerance.
constexpr float kPointPlateSide = ReplaySummary::kTolerancePx / 0.75f;

// Succeeds only if the whole text is one finite number. from_chars takes no leading plus sign, so
// one is stepped over, and it stops at the first character it cannot use, so without the end
// pointer test "12px" would pass as 12. Values too large for a double fail through ec; "inf" and
// "nan", which from_chars does read, fail isfinite.
bool parse_number(const std::string& text, double& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+') ++first;
    const auto result = std::from_chars(first, last, value);
    return result.ec == std::errc() && result.ptr == last && std::isfinite(value);
}

std::vector<std::string> split_fields(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator)) fields.push_back(field);
    // getline yields nothing after a final separator, so "a,b," would count as two fields; the
    // empty third one is added here to keep the column count true.
    if (!line.empty() && line.back() == separator) fields.emplace_back();
    return fields;
}

// Runs of blanks count as one gap, and a line of nothing but whitespace, a carriage return
// included, gives an empty list.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

std::string trimmed(const std::string& text) {
    // The carriage return is in the set because getline leaves it on lines with Windows endings.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Numbers of a line, or the first field that is not one.
bool parse_numbers(const std::vector<std::string>& fields, std::size_t first,
                   std::vector<double>& numbers, std::string& bad_field) {
    // The parsers reuse one vector for all lines, so the values of the previous line have to go
    // first. After a failure it holds the numbers before the bad field.
    numbers.clear();
    for (std::size_t i = first; i < fields.size(); ++i) {
        double value = 0.0;
        if (!parse_number(trimmed(fields[i]), value)) {
            bad_field = fields[i];
            return false;
        }
        numbers.push_back(value);
    }
    return true;
}

// `points` must not be empty: the first point seeds the box and the count is a divisor. The centre
// is the mean of the points, not the middle of the box, and the two differ for a skewed plate: x
// values 0, 2, 10 and 4 give a box from 0 to 10 with its middle at 5, but a centre at 4.
LabelPlate plate_from_points(const std::vector<cv::Point2f>& points) {
    float x0 = points[0].x, x1 = points[0].x, y0 = points[0].y, y1 = points[0].y;
    cv::Point2f sum(0.0f, 0.0f);
    for (const cv::Point2f& p : points) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
        sum += p;
    }
    const float count = static_cast<float>(points.size());
    return {cv::Rect2f(x0, y0, x1 - x0, y1 - y0), cv::Point2f(sum.x / count, sum.y / count)};
}

std::string where(const std::string& file, int line) { return file + ":" + std::to_string(line); }

bool in_unit_range(const std::vector<double>& numbers, std::size_t first) {
    return std::all_of(numbers.begin() + static_cast<std::ptrdiff_t>(first), numbers.end(),
                       [](double v) { return v >= 0.0 && v <= 1.0; });
}

// `extension` has to be passed in lower case with its dot, since only the path's side is lowered
// before the comparison.
bool has_extension(const fs::path& path, const char* extension) {
    std::string ext = path.extension().string();
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return ext == extension;
}

// The .txt files of a folder in file-name order.
std::vector<fs::path> text_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code forms keep a folder that cannot be opened or read from throwing. The loop
    // then ends and the files found so far are returned, so such a folder can look like an empty
    // one to load().
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate code, so that an entry whose type cannot be read is skipped without ending
        // the walk.
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && has_extension(it->path(), ".txt"))
            files.push_back(it->path());
    }
    // Directory order is unspecified. Sorting fixes the order of the warnings and, in load(),
    // which file wins when two share a frame key.
    std::sort(files.begin(), files.end());
    return files;
}

std::optional<LabelSet> load_truth_json(const std::string& path, std::string& error) {
    const auto truth = read_ground_truth(path, error);
    if (!truth) return std::nullopt;
    std::vector<FrameLabel> labels;
    // Null entries get a label too, without plates, so that a position in the vector stays equal
    // to the frame number. Units and labelled size keep their defaults, which makes
    // plates_in_frame leave these pixel positions unscaled.
    for (std::size_t i = 0; i < truth->size(); ++i) {
        FrameLabel label;
        label.origin = path + " frame " + std::to_string(i);
        if (const auto& point = (*truth)[i]) {
            // With a tolerance of 30, for example, the side is 30 / 0.75 = 40: half of it is 20,
            // and the quarter of 10 that is_on_plate adds reaches 30 from the point.
            const float half = kPointPlateSide / 2.0f;
            label.plates.push_back(
                {cv::Rect2f(point->x - half, point->y - half, kPointPlateSide, kPointPlateSide),
                 *point});
        }
        labels.push_back(std::move(label));
    }
    return LabelSet::by_index(std::move(labels));
}

}  // namespace

// Uses one factor per axis for box and centre alike. Normalised labels are multiplied by the frame
// size, pixel labels by the ratio of frame size to labelled size: x = 320 labelled in an image 640
// wide becomes 640 in a frame 1280 wide. Without a labelled size the factors stay 1.
std::vector<LabelPlate> plates_in_frame(const FrameLabel& label, cv::Size frame_size) {
    float sx = 1.0f, sy = 1.0f;
    if (label.units == FrameLabel::Units::Normalised) {
        sx = static_cast<float>(frame_size.width);
        sy = static_cast<float>(frame_size.height);
    } else if (label.labelled_size.width > 0.0f && label.labelled_size.height > 0.0f) {
        sx = static_cast<float>(frame_size.width) / label.labelled_size.width;
        sy = static_cast<float>(frame_size.height) / label.labelled_size.height;
    }
    std::vector<LabelPlate> plates;
    plates.reserve(label.plates.size());
    for (const LabelPlate& p : label.plates)
        plates.push_back(
            {cv::Rect2f(p.box.x * sx, p.box.y * sy, p.box.width * sx, p.box.height * sy),
             cv::Point2f(p.center.x * sx, p.center.y * sy)});
    return plates;
}

// Plate and point must be in the same units. A box from x = 100 with width 40 grows by 10 on each
// side and accepts x from 90 to 150.
bool is_on_plate(const LabelPlate& plate, cv::Point2f point) {
    const float grow_x = plate.box.width / 4.0f;
    const float grow_y = plate.box.height / 4.0f;
    return point.x >= plate.box.x - grow_x && point.x <= plate.box.x + plate.box.width + grow_x &&
           point.y >= plate.box.y - grow_y && point.y <= plate.box.y + plate.box.height + grow_y;
}

std::map<std::string, FrameLabel> parse_corner_csv(const std::string& text, const std::string& file,
                                                   std::vector<std::string>& warnings) {
    std::map<std::string, FrameLabel> labels;
    std::istringstream in(text);
    std::string line;
    std::vector<double> numbers;
    for (int number = 1; std::getline(in, line); ++number) {
        line = trimmed(line);
        if (line.empty()) continue;
        const std::vector<std::string> fields = split_fields(line, ',');
        const std::string name = trimmed(fields[0]);
        // Tested on the first line alone, so a frame called "file" further down is still read as
        // data.
        if (number == 1 && name == "file") continue;  // header row
        if (fields.size() < kCsvCornerFields) {
            warnings.push_back(where(file, number) +
                               ": expected file,width,height and 8 corner coordinates, got " +
                               std::to_string(fields.size()) + " fields; line skipped");
            continue;
        }
        // Takes the ten values after the name. Further columns are ignored, so text in them does
        // not reject the row.
        const std::vector<std::string> values(fields.begin() + 1,
                                              fields.begin() + kCsvCornerFields);
        std::string bad;
        if (name.empty() || !parse_numbers(values, 0, numbers, bad)) {
            warnings.push_back(
                where(file, number) + ": " +
                (name.empty() ? std::string("empty file name") : "not a number: '" + bad + "'") +
                "; line skipped");
            continue;
        }
        // The first two numbers are width and height. A size of zero must not get through, because
        // plates_in_frame takes it to mean that no size was given and would leave the coordinates
        // unscaled.
        if (numbers[0] < 1.0 || numbers[1] < 1.0) {
            warnings.push_back(where(file, number) + ": image size must be positive; line skipped");
            continue;
        }
        if (std::any_of(numbers.begin(), numbers.end(),
                        [](double v) { return std::abs(v) > kMaxPixelValue; })) {
            warnings.push_back(where(file, number) +
                               ": a size or coordinate beyond 1000000 pixels; line skipped");
            continue;
        }
        std::vector<cv::Point2f> points;
        // Indices 2 to 9 hold the four corners as x,y pairs, after width and height.
        for (std::size_t i = 2; i + 1 < numbers.size(); i += 2)
            points.emplace_back(static_cast<float>(numbers[i]), static_cast<float>(numbers[i + 1]));
        // The first row of a frame creates its entry; further rows with the same key add plates to
        // it, while size and origin are those of the latest row.
        FrameLabel& label = labels[frame_key(name)];
        label.units = FrameLabel::Units::Pixels;
        label.labelled_size =
            cv::Size2f(static_cast<float>(numbers[0]), static_cast<float>(numbers[1]));
        label.origin = where(file, number);
        label.plates.push_back(plate_from_points(points));
    }
    return labels;
}

// Returns a label even when no line yields a plate. An empty file, or one that holds only other
// YOLO classes, thus stands for a frame labelled as having no plate, which LabelScore counts apart
// from a frame without a label.
FrameLabel parse_plate_text(const std::string& text, const std::string& file,
                            const LabelOptions& options, std::vector<std::string>& warnings) {
    FrameLabel label;
    label.units = FrameLabel::Units::Normalised;
    label.origin = file;
    std::istringstream in(text);
    std::string line;
    std::vector<double> numbers;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::vector<std::string> words = split_words(line);
        if (words.empty()) continue;
        std::string bad;
        if (!parse_numbers(words, 0, numbers, bad)) {
            warnings.push_back(where(file, number) + ": not a number: '" + bad + "'; line skipped");
            continue;
        }
        // The count has to be settled before the checks below, which index up to numbers[4].
        if (numbers.size() != kPlateTextNumbers && numbers.size() != kYoloNumbers) {
            warnings.push_back(
                where(file, number) +
                ": expected 13 numbers (class, box, 4 corners) or 5 (class, box), got " +
                std::to_string(numbers.size()) + "; line skipped");
            continue;
        }
        if (numbers[0] < 0.0 || numbers[0] != std::floor(numbers[0])) {
            warnings.push_back(where(file, number) +
                               ": class must be a whole number >= 0; line skipped");
            continue;
        }
        // The class at index 0 may exceed 1, so the range test starts at 1. Indices 3 and 4 are
        // the box width and height in both layouts.
        if (!in_unit_range(numbers, 1) || numbers[3] <= 0.0 || numbers[4] <= 0.0) {
            warnings.push_back(where(file, number) +
                               ": coordinates must be normalised to [0,1] with a box of positive "
                               "size; line skipped");
            continue;
        }
        if (numbers.size() == kYoloNumbers) {
            // Other classes are valid lines and are dropped without a warning. The filter covers
            // the 5-number form only; a 13-number line is a plate whatever its class.
            if (numbers[0] != options.yolo_class) continue;
            const auto cx = static_cast<float>(numbers[1]), cy = static_cast<float>(numbers[2]);
            const auto w = static_cast<float>(numbers[3]), h = static_cast<float>(numbers[4]);
            // YOLO gives the box centre, Rect2f wants the top left corner: cx = 0.5 with w = 0.2
            // starts at 0.4.
            label.plates.push_back(
                {cv::Rect2f(cx - w / 2.0f, cy - h / 2.0f, w, h), cv::Point2f(cx, cy)});
            continue;
        }
        std::vector<cv::Point2f> points;
        // The plate is built from the corners at indices 5 to 12; the box values before them are
        // checked but not used.
        for (std::size_t i = 5; i + 1 < numbers.size(); i += 2)
            points.emplace_back(static_cast<float>(numbers[i]), static_cast<float>(numbers[i + 1]));
        label.plates.push_back(plate_from_points(points));
    }
    return label;
}

// Drops the folder and the last extension only: "run/a.01.png" gives "a.01". Labels and frames
// must both go through here, so that "0001.txt" meets "0001.png"; equal names in different folders
// share a key.
std::string frame_key(const std::string& path) { return fs::path(path).stem().string(); }

LabelSet LabelSet::by_name(std::map<std::string, FrameLabel> labels) {
    LabelSet set;
    set.named_ = std::move(labels);
    return set;
}

LabelSet LabelSet::by_index(std::vector<FrameLabel> labels) {
    LabelSet set;
    // This flag, not the content, decides which container the other methods read, so even an empty
    // truth list is matched by index.
    set.by_index_ = true;
    set.indexed_ = std::move(labels);
    return set;
}

// By index the key is ignored, by name the index is. The pointer refers to an element of this set
// and must not outlive it.
const FrameLabel* LabelSet::find(const std::string& key, int index) const {
    if (by_index_) {
        if (index < 0 || static_cast<std::size_t>(index) >= indexed_.size()) return nullptr;
        return &indexed_[static_cast<std::size_t>(index)];
    }
    if (key.empty()) return nullptr;
    const auto it = named_.find(key);
    return it == named_.end() ? nullptr : &it->second;
}

std::vector<std::string> LabelSet::keys() const {
    std::vector<std::string> keys;
    if (by_index_) {
        // Must stay the same "#N" form that LabelScorer::add builds, or missing() would report
        // matched frames.
        for (std::size_t i = 0; i < indexed_.size(); ++i) keys.push_back("#" + std::to_string(i));
    } else {
        for (const auto& entry : named_) keys.push_back(entry.first);
    }
    return keys;
}

std::optional<LabelSet> LabelSet::load(const std::string& path, const LabelOptions& options,
                                       std::vector<std::string>& warnings, std::string& error) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        error = "labels not found: " + path;
        return std::nullopt;
    }
    if (fs::is_directory(status)) {
        const fs::path folder(path);
        // A corners.csv takes precedence over text files beside it. The call recurses just once,
        // since the new path is a regular file.
        if (fs::is_regular_file(folder / "corners.csv", ec))
            return load((folder / "corners.csv").string(), options, warnings, error);
        std::vector<fs::path> files = text_files(folder);
        // The labels folder is consulted only when the folder itself has no .txt file.
        if (files.empty() && fs::is_directory(folder / "labels", ec))
            files = text_files(folder / "labels");
        if (files.empty()) {
            error = "no labels in folder " + path +
                    " (expected corners.csv, .txt files or a labels folder)";
            return std::nullopt;
        }
        std::map<std::string, FrameLabel> labels;
        for (const fs::path& file : files) {
            const auto text = read_text_file(file.string(), error);
            // One unreadable file gives up the whole folder, so frames are not silently scored as
            // unlabelled.
            if (!text) return std::nullopt;
            labels[frame_key(file.string())] =
                parse_plate_text(*text, file.string(), options, warnings);
        }
        return by_name(std::move(labels));
    }
    const fs::path file(path);
    if (has_extension(file, ".json")) return load_truth_json(path, error);
    const auto text = read_text_file(path, error);
    if (!text) return std::nullopt;
    // The CSV reader cannot fail: a file without a usable row gives an empty set and warnings, not
    // an error.
    if (has_extension(file, ".csv")) return by_name(parse_corner_csv(*text, path, warnings));
    if (has_extension(file, ".txt")) {
        std::map<std::string, FrameLabel> labels;
        labels[frame_key(path)] = parse_plate_text(*text, path, options, warnings);
        return by_name(std::move(labels));
    }
    error = "unknown label file " + path + " (expected .csv corners, .txt plates or .json truth)";
    return std::nullopt;
}

std::optional<LabelSet> LabelSet::load_reporting(const std::string& path,
                                                 const LabelOptions& options,
                                                 const std::string& tool, std::string& error) {
    std::vector<std::string> warnings;
    auto labels = load(path, options, warnings, error);
    // Printed before the result is returned and also when the load failed, as warnings may have
    // been gathered up to that point.
    for (const std::string& warning : warnings)
        std::cerr << tool << ": warning: " << warning << std::endl;
    return labels;
}
