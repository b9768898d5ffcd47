#pragma once
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

// Where the replayed frames come from.
class ReplaySource {
public:
    enum class Kind { Synthetic, Video, Image, Folder };

    // Recognises `source_name`: "synthetic", a folder, an image file (by extension) or
    // else a video file. `max_frames` caps the frames delivered (synthetic
    // default 300). A folder's files can be narrowed to the names matching the
    // shell pattern `name_pattern` (e.g. "red_*"; empty: all). Returns null with
    // `error` set when the source cannot be used.
    static std::unique_ptr<ReplaySource> open(const std::string& source_name,
                                              const std::string& target_color,
                                              std::optional<int> max_frames, std::string& error,
                                              const std::string& name_pattern = "");

    // The next frame as 8-bit BGR; false at the end. Files and video frames
    // that cannot be decoded are reported on `warnings` and skipped.
    bool next(cv::Mat& frame, std::ostream& warnings);

    // After next() returned false: why the source ended before its last frame
    // ("stopped at frame N of M"), or nothing when it ended where it should.
    std::optional<std::string> end_problem() const;

    Kind kind() const { return kind_; }
    // The file the last frame came from (image and folder sources), else empty.
    const std::string& frame_path() const { return frame_path_; }
    // Frames per second for a written video: the video's own rate, else 30.
    double fps() const { return fps_; }
    // Frames expected in total, when known (for the progress bar).
    std::optional<int> expected_frames() const;
    // The files the source reads (the video, the image, the folder's images);
    // empty for the synthetic scene.
    const std::vector<std::string>& input_files() const { return files_; }

private:
    ReplaySource() = default;

    bool open_synthetic(const std::string& target_color);
    bool open_folder(const std::string& folder, std::string& error,
                     const std::string& name_pattern);
    bool open_video(const std::string& path, std::string& error);

    bool next_synthetic(cv::Mat& frame);
    bool next_video(cv::Mat& frame, std::ostream& warnings);
    bool read_video_frame(cv::Mat& raw);
    bool next_file(cv::Mat& frame, std::ostream& warnings);
    // Index of the frame the capture just returned, from its time stamp.
    std::optional<long long> video_frame_index() const;

    Kind kind_ = Kind::Synthetic;
    std::optional<int> max_frames_;
    int delivered_ = 0;
    double fps_ = 30.0;

    double synthetic_exposure_us_ = 10000.0;
    std::unique_ptr<cv::VideoCapture> video_;
    std::optional<long long> video_frame_count_;  // exact, from the container's index
    long long video_next_index_ = 0;              // the index expected next
    bool video_ended_early_ = false;
    std::vector<std::string> files_;
    std::size_t next_file_ = 0;
    std::string frame_path_;
};
