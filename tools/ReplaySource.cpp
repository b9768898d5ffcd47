#include "ReplaySource.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <new>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "SyntheticScene.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSyntheticDefaultFrames = 300;
const cv::Size kSyntheticSize(640, 480);
// The program's camera exposure per colour, so the scene looks as it would live.
constexpr double kRedExposureUs = 10000.0;
constexpr double kBlueExposureUs = 4000.0;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Video backends may hand out grey, BGRA or 16-bit frames; the pipeline wants 8-bit BGR.
cv::Mat to_bgr8(const cv::Mat& frame) {
    cv::Mat bgr;
    if (frame.channels() == 1) {
        cv::cvtColor(frame, bgr, cv::COLOR_GRAY2BGR);
    } else if (frame.channels() == 4) {
        cv::cvtColor(frame, bgr, cv::COLOR_BGRA2BGR);
    } else {
        bgr = frame;
    }
    if (bgr.depth() == CV_16U) {
        bgr.convertTo(bgr, CV_8U, 1.0 / 256.0);
    } else if (bgr.depth() != CV_8U) {
        bgr.convertTo(bgr, CV_8U);
    }
    return bgr;
}

// OpenCV picks its decoder from the bytes, not the name, and some of the
// decoders it may carry (DICOM among them) abort the process on hostile input.
// Only the formats a folder source lists ever reach it.
bool has_listed_image_signature(const std::vector<unsigned char>& bytes) {
    auto starts_with = [&](std::initializer_list<unsigned char> magic) {
        return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
    };
    return starts_with({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}) ||  // PNG
           starts_with({0xFF, 0xD8, 0xFF}) ||                              // JPEG
           starts_with({'B', 'M'}) ||                                      // BMP
           starts_with({'I', 'I', 0x2A, 0x00}) || starts_with({'M', 'M', 0x00, 0x2A});  // TIFF
}

// Largest picture decoded: 8192 x 8192 pixels. OpenCV's own cap is 2^30 pixels,
// so a 70-byte header could otherwise make it reserve gigabytes.
constexpr double kMaxImagePixels = 8192.0 * 8192.0;

uint32_t big_endian(const std::vector<unsigned char>& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[at + i];
    return v;
}

uint32_t little_endian(const std::vector<unsigned char>& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

// Pixels the header of a PNG, BMP or JPEG file claims, or nothing where the
// header is too short to tell (the decoder then reports it) or for TIFF.
std::optional<double> claimed_pixels(const std::vector<unsigned char>& b) {
    if (b[0] == 0x89) {  // PNG: IHDR width and height right after the signature
        if (b.size() < 24) return std::nullopt;
        return double(big_endian(b, 16, 4)) * double(big_endian(b, 20, 4));
    }
    if (b[0] == 'B') {  // BMP: core header (16-bit sizes) or info header (32-bit, signed)
        if (b.size() < 26) return std::nullopt;
        if (little_endian(b, 14, 4) == 12) {
            return double(little_endian(b, 18, 2)) * double(little_endian(b, 20, 2));
        }
        const auto width = static_cast<int32_t>(little_endian(b, 18, 4));
        const auto height = static_cast<int32_t>(little_endian(b, 22, 4));
        return std::abs(double(width)) * std::abs(double(height));
    }
    if (b[0] == 0xFF) {  // JPEG: the first start-of-frame segment holds the size
        size_t at = 2;
        while (at + 9 <= b.size() && b[at] == 0xFF) {
            const unsigned char marker = b[at + 1];
            const bool start_of_frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
                                        marker != 0xC8 && marker != 0xCC;
            if (start_of_frame) {
                return double(big_endian(b, at + 5, 2)) * double(big_endian(b, at + 7, 2));
            }
            at += 2 + big_endian(b, at + 2, 2);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<cv::Mat> decode_image_bytes(const std::vector<unsigned char>& bytes, std::string& error) {
    if (bytes.empty()) {
        error = "empty file";
        return std::nullopt;
    }
    if (!has_listed_image_signature(bytes)) {
        error = "not a png, jpeg, bmp or tiff image";
        return std::nullopt;
    }
    if (const auto pixels = claimed_pixels(bytes); pixels && *pixels > kMaxImagePixels) {
        error = "image too large (more than 8192 x 8192 pixels)";
        return std::nullopt;
    }
    try {
        cv::Mat image = cv::imdecode(bytes, cv::IMREAD_COLOR);
        if (image.empty()) {
            error = "not a decodable image";
            return std::nullopt;
        }
        if (image.type() != CV_8UC3) image = to_bgr8(image);
        return image;
    } catch (const cv::Exception& e) {
        error = "cannot decode image: " + e.msg;
    } catch (const std::bad_alloc&) {
        error = "cannot decode image: out of memory";
    } catch (const std::exception& e) {
        error = std::string("cannot decode image: ") + e.what();
    }
    return std::nullopt;
}

std::optional<cv::Mat> decode_image_file(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open file";
        return std::nullopt;
    }
    std::vector<unsigned char> bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        error = "cannot read file";
        return std::nullopt;
    }
    if (in.bad()) {
        error = "cannot read file";
        return std::nullopt;
    }
    return decode_image_bytes(bytes, error);
}

bool has_image_extension(const std::string& path) {
    static const char* const kExtensions[] = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff"};
    const std::string extension = lower(fs::path(path).extension().string());
    return std::find(std::begin(kExtensions), std::end(kExtensions), extension) != std::end(kExtensions);
}

std::vector<std::string> list_image_files(const std::string& folder) {
    std::vector<fs::path> paths;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && has_image_extension(it->path().filename().string()))
            paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    std::vector<std::string> files;
    files.reserve(paths.size());
    for (const auto& path : paths) files.push_back(path.string());
    return files;
}

std::unique_ptr<ReplaySource> ReplaySource::open(const std::string& source_name, const std::string& target_color,
                                                 std::optional<int> max_frames, std::string& error,
                                                 const std::string& name_pattern) {
    std::unique_ptr<ReplaySource> source(new ReplaySource());
    source->max_frames_ = max_frames;

    if (source_name == "synthetic") {
        source->kind_ = Kind::Synthetic;
        source->synthetic_exposure_us_ = target_color == "blue" ? kBlueExposureUs : kRedExposureUs;
        if (!source->max_frames_) source->max_frames_ = kSyntheticDefaultFrames;
        return source;
    }

    std::error_code ec;
    const fs::file_status status = fs::status(source_name, ec);
    if (ec || !fs::exists(status)) {
        error = "source not found: " + source_name;
        return nullptr;
    }
    if (fs::is_directory(status)) {
        source->kind_ = Kind::Folder;
        std::error_code list_ec;
        fs::directory_iterator probe(source_name, list_ec);
        if (list_ec) {
            error = "cannot read folder " + source_name + ": " + list_ec.message();
            return nullptr;
        }
        source->files_ = list_image_files(source_name);
        if (!name_pattern.empty()) {
            auto& files = source->files_;
            files.erase(std::remove_if(files.begin(), files.end(),
                                       [&](const std::string& path) {
                                           const std::string name = fs::path(path).filename().string();
                                           return fnmatch(name_pattern.c_str(), name.c_str(), 0) != 0;
                                       }),
                        files.end());
        }
        if (source->files_.empty()) {
            error = "no image files (png, jpg, jpeg, bmp, tif, tiff)" +
                    (name_pattern.empty() ? std::string() : " matching " + name_pattern) + " in folder " +
                    source_name;
            return nullptr;
        }
        return source;
    }
    if (!fs::is_regular_file(status)) {
        error = "source is not a regular file or folder: " + source_name;
        return nullptr;
    }
    if (!std::ifstream(source_name, std::ios::binary)) {
        error = "cannot read source " + source_name;
        return nullptr;
    }
    if (has_image_extension(source_name)) {
        source->kind_ = Kind::Image;
        source->files_.push_back(source_name);
        return source;
    }

    source->kind_ = Kind::Video;
    // An absolute path through FFmpeg: the name is only ever a file, never a
    // capture pipeline, URL or image-sequence pattern.
    const std::string absolute = fs::absolute(source_name, ec).string();
    try {
        source->video_ = std::make_unique<cv::VideoCapture>(ec ? source_name : absolute, cv::CAP_FFMPEG);
    } catch (const cv::Exception& e) {
        error = "cannot open video " + source_name + ": " + e.msg;
        return nullptr;
    }
    if (!source->video_->isOpened()) {
        error = "cannot open video " + source_name + " (not a video or image file OpenCV can read)";
        return nullptr;
    }
    const double fps = source->video_->get(cv::CAP_PROP_FPS);
    if (fps > 0.0 && fps < 1000.0) source->fps_ = fps;
    const double count = source->video_->get(cv::CAP_PROP_FRAME_COUNT);
    if (count > 0.0 && count < 1e9) source->video_frame_count_ = static_cast<int>(count);
    return source;
}

std::optional<int> ReplaySource::expected_frames() const {
    std::optional<int> total;
    switch (kind_) {
        case Kind::Synthetic: break;
        case Kind::Video:
            if (video_frame_count_ > 0) total = video_frame_count_;
            break;
        case Kind::Image:
        case Kind::Folder: total = static_cast<int>(files_.size()); break;
    }
    if (max_frames_ && (!total || *max_frames_ < *total)) total = max_frames_;
    return total;
}

bool ReplaySource::next(cv::Mat& frame, std::ostream& warnings) {
    if (max_frames_ && delivered_ >= *max_frames_) return false;
    bool got = false;
    switch (kind_) {
        case Kind::Synthetic: got = next_synthetic(frame); break;
        case Kind::Video: got = next_video(frame); break;
        case Kind::Image:
        case Kind::Folder: got = next_file(frame, warnings); break;
    }
    if (got) ++delivered_;
    return got;
}

bool ReplaySource::next_synthetic(cv::Mat& frame) {
    frame = mvsim::render_synthetic_frame(delivered_, kSyntheticSize, synthetic_exposure_us_);
    return !frame.empty();
}

bool ReplaySource::next_video(cv::Mat& frame) {
    cv::Mat raw;
    try {
        if (!video_->read(raw) || raw.empty()) return false;
    } catch (const cv::Exception&) {
        return false;
    }
    frame = to_bgr8(raw);
    return true;
}

bool ReplaySource::next_file(cv::Mat& frame, std::ostream& warnings) {
    while (next_file_ < files_.size()) {
        const std::string& path = files_[next_file_++];
        std::string error;
        if (auto image = decode_image_file(path, error)) {
            frame = *image;
            frame_path_ = path;
            return true;
        }
        warnings << "armor_replay: warning: skipping " << path << ": " << error << std::endl;
    }
    return false;
}
