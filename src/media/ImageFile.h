#pragma once
// Image files from outside (recorded footage, downloaded datasets): which ones
// are decoded, and the checks that run before a single pixel is allocated.
// Shared by the replay tool and the virtual camera.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace media {

// Largest picture decoded: at most kMaxImageSide x kMaxImageSide pixels in all.
// OpenCV's own cap is 2^30 pixels, so a 70-byte header could otherwise make it
// reserve gigabytes.
constexpr long long kMaxImageSide = 8192;
constexpr long long kMaxImagePixels = kMaxImageSide * kMaxImageSide;
// Largest file read into memory: the biggest picture allowed, uncompressed at
// 16 bits per channel with four channels, twice over for container overhead.
constexpr long long kMaxImageFileBytes = kMaxImagePixels * 4 * 2 * 2;

enum class ImageFormat { Png, Jpeg, Bmp, Tiff };

struct ImageHeader {
    ImageFormat format = ImageFormat::Png;
    long long width = 0;
    long long height = 0;
};

// Random access to the bytes of a file or a buffer: copies up to `size` bytes
// at `offset` into `out` and returns how many it copied (fewer at the end).
using ByteReader =
    std::function<std::size_t(std::uint64_t offset, unsigned char* out, std::size_t size)>;

// A reader over `bytes`, which must outlive it.
ByteReader bytes_reader(const std::vector<unsigned char>& bytes);

// Reads the header of a PNG, JPEG, BMP or TIFF image through `read` and
// returns its size when it is one of those formats and within the size limit.
// Otherwise returns nothing and sets `error` to the reason. Reads only the
// header's bytes (for JPEG, the segment headers up to the frame header).
std::optional<ImageHeader> check_image_header(const ByteReader& read, std::string& error);
std::optional<ImageHeader> check_image_header(const std::vector<unsigned char>& bytes,
                                              std::string& error);

// Decodes one encoded image into 8-bit BGR (a grey image becomes three equal
// channels) after check_image_header. Never throws: on failure returns nothing
// and sets `error`.
std::optional<cv::Mat> decode_image_bytes(const std::vector<unsigned char>& bytes,
                                          std::string& error);

// `image` as 8-bit BGR: decoders and video backends may hand out grey, BGRA
// or 16-bit pictures; the pipeline wants 8-bit BGR.
cv::Mat to_bgr8(const cv::Mat& image);

// Checks that `path` names a regular file (not a folder, FIFO, device or
// socket), checks its header from the first bytes, then reads and decodes it.
// The error names no path (the caller does).
std::optional<cv::Mat> read_image_file(const std::string& path, std::string& error);

// True for the image extensions a folder source takes: png, jpg, jpeg, bmp,
// tif, tiff, in any letter case.
bool has_image_extension(const std::string& path);

// The regular files of `folder` with an image extension, sorted by file name.
// Nothing with `error` set when the folder cannot be read.
std::optional<std::vector<std::string>> list_image_files(const std::string& folder,
                                                         std::string& error);

// `text` with control characters and backslashes escaped (\n, \t, \x1b, \\),
// safe to print on a terminal: file names may hold anything but '/' and NUL.
std::string printable(const std::string& text);

}  // namespace media
