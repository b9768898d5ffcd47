#pragma once
// Video files from outside: only the containers and codecs that cameras and
// teams record are opened, and FFmpeg is never allowed to follow a reference
// to another file, a URL or a playlist.
//
// Accepted: AVI, MP4/MOV and Matroska (MKV) containers holding Motion JPEG,
// H.264, H.265 (HEVC) or MPEG-4 Part 2 video.
#include <optional>
#include <string>

#include <opencv2/videoio.hpp>

#include "ImageFile.h"

namespace media {

enum class VideoContainer { Avi, Mp4, Matroska };

// The container the first bytes announce, or nothing with `error` set.
std::optional<VideoContainer> check_video_signature(const ByteReader& read, std::string& error);

// The FFmpeg demuxer options set while opening: plain files only, and only
// the demuxers of the accepted containers.
const char* restricted_capture_options();

// Opens `path` with FFmpeg under restricted_capture_options(), without the
// signature and codec checks (kept apart so that tests can show what the
// options alone refuse).
bool open_restricted_capture(const std::string& path, cv::VideoCapture& capture);

// Checks the file (regular, an accepted container), opens it and checks the
// codec. False with `error` set to the reason (no path in it).
bool open_video_file(const std::string& path, cv::VideoCapture& capture, std::string& error);

// The video's frame count when its container records it exactly (AVI and MP4
// index every frame; Matroska has only a duration), else nothing.
std::optional<long long> exact_frame_count(const std::string& path, cv::VideoCapture& capture);

}  // namespace media
