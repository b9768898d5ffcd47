/*
 * Delivers frames one at a time from a rendered scene, a video, one image or a folder of images.
 * Opening decides the kind and fills the state that kind needs; next() then dispatches on it and
 * applies the frame cap in one place. Images share one path through the file list, while video
 * keeps an expected frame index, compared with time stamps to find gaps and with the recorded
 * count to tell a normal end from an early one.
 */
#include "ReplaySource.h"

#include <fnmatch.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "ImageFile.h"
#include "RegularFile.h"
#include "SyntheticScene.h"
#include "VideoFile.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSyntheticDefaultFrames = 300;
const cv::Size kSyntheticSize(640, 480);
// The program's camera exposure per colour, so the scene looks as it would live.
constexpr double kRedExposureUs = 10000.0;
constexpr double kBlueExposureUs = 4000.0;

}  // namespace

std::unique_ptr<ReplaySource> ReplaySource::open(const std::string& source_name,
                                                 const std::string& target_color,
                                                 std::optional<int> max_frames, std::string& error,
                                                 const std::string& name_pattern) {
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<ReplaySource> source(new ReplaySource());
    source->max_frames_ = max_frames;
    // Tested before the file system, so a file or folder of this name in the working directory
    // needs a path such as ./synthetic.
    if (source_name == "synthetic") {
        source->open_synthetic(target_color);
        return source;
    }
    const std::string name = media::printable(source_name);
    std::error_code ec;
    const fs::file_status status = fs::status(source_name, ec);
    if (ec || !fs::exists(status)) {
        error = "source not found: " + name;
        return nullptr;
    }
    if (fs::is_directory(status)) {
        if (!source->open_folder(source_name, error, name_pattern)) return nullptr;
        return source;
    }
    // Checked before the extension, so both images and videos must pass it before anything tries
    // to read them.
    const std::string problem = media::regular_file_problem(source_name);
    if (!problem.empty()) {
        error = "source " + name + ": " + problem;
        return nullptr;
    }
    if (media::has_image_extension(source_name)) {
        source->kind_ = Kind::Image;
        source->files_.push_back(source_name);
        return source;
    }
    if (!source->open_video(source_name, error)) return nullptr;
    return source;
}

bool ReplaySource::open_synthetic(const std::string& target_color) {
    kind_ = Kind::Synthetic;
    // Any colour other than "blue" gets the red exposure.
    synthetic_exposure_us_ = target_color == "blue" ? kBlueExposureUs : kRedExposureUs;
    // Rendering has no natural end, so a cap is always set here; without it next() would have
    // nothing to stop at.
    if (!max_frames_) max_frames_ = kSyntheticDefaultFrames;
    return true;
}

bool ReplaySource::open_folder(const std::string& folder, std::string& error,
                               const std::string& name_pattern) {
    kind_ = Kind::Folder;
    std::string list_error;
    auto files = media::list_image_files(folder, list_error);
    if (!files) {
        error = "folder " + media::printable(folder) + ": " + list_error;
        return false;
    }
    if (!name_pattern.empty()) {
        files->erase(std::remove_if(files->begin(), files->end(),
                                    [&](const std::string& path) {
                                        const std::string name = fs::path(path).filename().string();
                                        // fnmatch returns 0 on a match, so nonzero marks a name
                                        // for removal. Only the file name is tested, so the
                                        // pattern never sees the folder part. The remaining files
                                        // keep their order.
                                        return fnmatch(name_pattern.c_str(), name.c_str(), 0) != 0;
                                    }),
                     files->end());
    }
    // Reached both for a folder without images and for a pattern that matches none; the message
    // names the pattern only when one was given.
    if (files->empty()) {
        error =
            "no image files (png, jpg, jpeg, bmp, tif, tiff)" +
            (name_pattern.empty() ? std::string() : " matching " + media::printable(name_pattern)) +
            " in folder " + media::printable(folder);
        return false;
    }
    files_ = std::move(*files);
    return true;
}

bool ReplaySource::open_video(const std::string& path, std::string& error) {
    kind_ = Kind::Video;
    video_ = std::make_unique<cv::VideoCapture>();
    std::string open_error;
    if (!media::open_video_file(path, *video_, open_error)) {
        error = "cannot open video " + media::printable(path) + ": " + open_error;
        return false;
    }
    files_.push_back(path);
    const double fps = video_->get(cv::CAP_PROP_FPS);
    // A rate that is zero, negative, NaN or 1000 and above is ignored and the default of 30 stays.
    // The rate also turns time stamps into frame indices, so it must be usable.
    if (fps > 0.0 && fps < 1000.0) fps_ = fps;
    video_frame_count_ = media::exact_frame_count(path, *video_);
    return true;
}

// An upper estimate: files or video frames that turn out unreadable are still counted. A video
// without a known count gives nothing unless a cap is set.
std::optional<int> ReplaySource::expected_frames() const {
    std::optional<int> total;
    switch (kind_) {
        case Kind::Synthetic:
            break;
        case Kind::Video:
            if (video_frame_count_ && *video_frame_count_ <= INT32_MAX)
                total = static_cast<int>(*video_frame_count_);
            break;
        case Kind::Image:
        case Kind::Folder:
            total = static_cast<int>(files_.size());
            break;
    }
    // The smaller of cap and known total wins: 300 files with a cap of 50 give 50, and a cap of
    // 500 leaves 300.
    if (max_frames_ && (!total || *max_frames_ < *total)) total = max_frames_;
    return total;
}

bool ReplaySource::next(cv::Mat& frame, std::ostream& warnings) {
    if (max_frames_ && delivered_ >= *max_frames_) return false;
    bool got = false;
    switch (kind_) {
        case Kind::Synthetic:
            got = next_synthetic(frame);
            break;
        case Kind::Video:
            got = next_video(frame, warnings);
            break;
        case Kind::Image:
        case Kind::Folder:
            got = next_file(frame, warnings);
            break;
    }
    // Only delivered frames count towards the cap; skipped files and undecodable video frames do
    // not use it up.
    if (got) ++delivered_;
    return got;
}

std::optional<std::string> ReplaySource::end_problem() const {
    if (!video_ended_early_) return std::nullopt;
    return "stopped at frame " + std::to_string(video_next_index_) + " of " +
           std::to_string(*video_frame_count_) + ": the video cannot be read past it";
}

bool ReplaySource::next_synthetic(cv::Mat& frame) {
    // The delivered count doubles as the scene's frame number, starting at 0.
    frame = mvsim::render_synthetic_frame(delivered_, kSyntheticSize, synthetic_exposure_us_);
    return !frame.empty();
}

std::optional<long long> ReplaySource::video_frame_index() const {
    const double msec = video_->get(cv::CAP_PROP_POS_MSEC);
    if (!std::isfinite(msec) || msec < 0.0) return std::nullopt;
    // Rounding absorbs small errors in the stamp: at 30 frames/s, 100 ms gives 3 and 33.3 ms gives
    // 0.999, so 1.
    return std::llround(msec * fps_ / 1000.0);
}

// Returns the next decodable frame. A decoder exception is treated like a failed read, so damage
// does not end the run by itself.
bool ReplaySource::read_video_frame(cv::Mat& raw) {
    // The capture gives up on a frame it cannot decode; the next read goes
    // on with the following one. Some reads in a row that give nothing mean
    // the end (or damage that cannot be read past).
    constexpr int kReadsBeforeGivingUp = 8;
    for (int attempt = 0; attempt < kReadsBeforeGivingUp; ++attempt) {
        try {
            if (video_->read(raw) && !raw.empty()) return true;
        } catch (const cv::Exception&) {
        }
        // Without a known count the first failure is taken as the end. With one, further attempts
        // are made only while frames are still due, so a complete video ends after a single failed
        // read.
        if (!video_frame_count_ || video_next_index_ >= *video_frame_count_) return false;
    }
    return false;
}

bool ReplaySource::next_video(cv::Mat& frame, std::ostream& warnings) {
    cv::Mat raw;
    if (!read_video_frame(raw)) {
        // A video that ends before the frame count its index records was cut
        // short by damage.
        video_ended_early_ = video_frame_count_ && video_next_index_ < *video_frame_count_;
        return false;
    }
    // A frame the decoder could not read shows as a gap in the time stamps.
    if (const auto index = video_frame_index(); index && *index > video_next_index_) {
        for (long long skipped = video_next_index_; skipped < *index; ++skipped)
            warnings << "armor_replay: warning: skipping frame " << skipped
                     << " of the video: cannot be decoded" << std::endl;
        video_next_index_ = *index;
    }
    ++video_next_index_;
    frame = media::to_bgr8(raw);
    return true;
}

bool ReplaySource::next_file(cv::Mat& frame, std::ostream& warnings) {
    while (next_file_ < files_.size()) {
        // The position advances before the read, so an unreadable file is reported once and not
        // tried again. frame_path_ changes only on success and keeps naming the last delivered
        // file.
        const std::string& path = files_[next_file_++];
        std::string error;
        if (auto image = media::read_image_file(path, error)) {
            frame = *image;
            frame_path_ = path;
            return true;
        }
        warnings << "armor_replay: warning: skipping " << media::printable(path) << ": " << error
                 << std::endl;
    }
    return false;
}
