#include "VideoFile.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

#include "RegularFile.h"

namespace fs = std::filesystem;

namespace media {
namespace {

// FOURCC tags (and, where the container stores none, OpenCV's codec names)
// of the accepted codecs.
const char* const kAcceptedCodecs[] = {
    "MJPG", "mjpg", "mjpe", "AVRn", "jpeg",                  // Motion JPEG
    "H264", "h264", "X264", "x264", "avc1", "AVC1", "davc",  // H.264
    "HEVC", "hevc", "hvc1", "hev1", "H265", "h265", "x265",  // H.265
    "mp4v", "MP4V", "FMP4", "fmp4", "XVID", "xvid", "DIVX",
    "divx", "DX50", "mpeg"};  // MPEG-4 Part 2

std::string fourcc_text(double value) {
    const auto code = static_cast<unsigned>(static_cast<long long>(value));
    std::string text;
    for (int i = 0; i < 4; ++i) text += static_cast<char>((code >> (8 * i)) & 0xFF);
    return text;
}

// Sets an environment variable for the duration of a scope, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

std::optional<VideoContainer> check_video_signature(const ByteReader& read, std::string& error) {
    unsigned char head[12] = {};
    const std::size_t n = read(0, head, sizeof head);
    if (n == 0) {
        error = "empty file";
        return std::nullopt;
    }
    if (n >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0)
        return VideoContainer::Avi;
    // ISO base media (MP4, MOV): a box, usually "ftyp", older QuickTime files
    // start with their movie or data box.
    static const char* const kFirstBoxes[] = {"ftyp", "moov", "mdat", "wide", "free"};
    if (n >= 8 && std::any_of(std::begin(kFirstBoxes), std::end(kFirstBoxes),
                              [&](const char* box) { return std::memcmp(head + 4, box, 4) == 0; }))
        return VideoContainer::Mp4;
    if (n >= 4 && std::memcmp(head, "\x1A\x45\xDF\xA3", 4) == 0) return VideoContainer::Matroska;
    error = "not an AVI, MP4/MOV or MKV video";
    return std::nullopt;
}

const char* restricted_capture_options() {
    // OpenCV's syntax: key;value pairs separated by '|'. The demuxer names are
    // FFmpeg's ("mov" serves MP4 and MOV, "matroska" MKV).
    return "protocol_whitelist;file|format_whitelist;avi,mov,matroska";
}

bool open_restricted_capture(const std::string& path, cv::VideoCapture& capture) {
    // An absolute path: the name is only ever a file, never a capture
    // pipeline, URL or image-sequence pattern.
    std::error_code ec;
    const std::string absolute = fs::absolute(path, ec).string();
    // OpenCV reads its FFmpeg options from this variable at every open.
    const ScopedEnv options("OPENCV_FFMPEG_CAPTURE_OPTIONS", restricted_capture_options());
    try {
        return capture.open(ec ? path : absolute, cv::CAP_FFMPEG) && capture.isOpened();
    } catch (const cv::Exception&) {
        return false;
    }
}

bool open_video_file(const std::string& path, cv::VideoCapture& capture, std::string& error) {
    {
        const auto file = RegularFile::open(path, error);
        if (!file || !check_video_signature(file->reader(), error)) return false;
    }
    if (!open_restricted_capture(path, capture)) {
        error = "cannot open video (damaged, or not a video FFmpeg can read)";
        return false;
    }
    const std::string codec = fourcc_text(capture.get(cv::CAP_PROP_FOURCC));
    if (std::find(std::begin(kAcceptedCodecs), std::end(kAcceptedCodecs), codec) ==
        std::end(kAcceptedCodecs)) {
        capture.release();
        error = "video codec '" + printable(codec) +
                "' not accepted (Motion JPEG, H.264, H.265, MPEG-4 only)";
        return false;
    }
    return true;
}

std::optional<long long> exact_frame_count(const std::string& path, cv::VideoCapture& capture) {
    std::string error;
    const auto file = RegularFile::open(path, error);
    if (!file) return std::nullopt;
    const auto container = check_video_signature(file->reader(), error);
    if (!container || *container == VideoContainer::Matroska) return std::nullopt;
    const double count = capture.get(cv::CAP_PROP_FRAME_COUNT);
    if (!(count > 0.0 && count < 1e12)) return std::nullopt;
    return static_cast<long long>(count);
}

}  // namespace media
