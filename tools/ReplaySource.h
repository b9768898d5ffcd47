#pragma once
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

// Decodes one encoded image (png, jpg, bmp, tif, ...) into 8-bit BGR; a grey
// image becomes three equal channels. Never throws: on failure returns nothing
// and sets `error`.
std::optional<cv::Mat> decode_image_bytes(const std::vector<unsigned char>& bytes, std::string& error);
// Reads and decodes one image file; the error names no path (the caller does).
std::optional<cv::Mat> decode_image_file(const std::string& path, std::string& error);

// True for the image extensions a folder source takes: png, jpg, jpeg, bmp,
// tif, tiff, in any letter case.
bool has_image_extension(const std::string& path);

// The image files of a folder (see has_image_extension), sorted by file name.
std::vector<std::string> list_image_files(const std::string& folder);

// Where the replayed frames come from.
class ReplaySource {
public:
    enum class Kind { Synthetic, Video, Image, Folder };

    // Recognises `source_name`: "synthetic", a folder, an image file (by extension) or
    // else a video file. `max_frames` caps the frames delivered (synthetic
    // default 300). A folder's files can be narrowed to the names matching the
    // shell pattern `name_pattern` (e.g. "red_*"; empty: all). Returns null with
    // `error` set when the source cannot be used.
    static std::unique_ptr<ReplaySource> open(const std::string& source_name, const std::string& target_color,
                                              std::optional<int> max_frames, std::string& error,
                                              const std::string& name_pattern = "");

    // The next frame as 8-bit BGR; false at the end. Files that cannot be
    // decoded are reported on `warnings` and skipped.
    bool next(cv::Mat& frame, std::ostream& warnings);

    Kind kind() const { return kind_; }
    // The file the last frame came from (image and folder sources), else empty.
    const std::string& frame_path() const { return frame_path_; }
    // Frames per second for a written video: the video's own rate, else 30.
    double fps() const { return fps_; }
    // Frames expected in total, when known (for the progress bar).
    std::optional<int> expected_frames() const;

private:
    ReplaySource() = default;

    bool next_synthetic(cv::Mat& frame);
    bool next_video(cv::Mat& frame);
    bool next_file(cv::Mat& frame, std::ostream& warnings);

    Kind kind_ = Kind::Synthetic;
    std::optional<int> max_frames_;
    int delivered_ = 0;
    double fps_ = 30.0;

    double synthetic_exposure_us_ = 10000.0;
    std::unique_ptr<cv::VideoCapture> video_;
    int video_frame_count_ = 0;
    std::vector<std::string> files_;
    std::size_t next_file_ = 0;
    std::string frame_path_;
};
