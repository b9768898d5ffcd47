/*
 * Vets image headers before any pixels are decoded, then turns accepted images into 8-bit BGR.
 * Header parsing goes through a ByteReader, so the same code serves an open file and a memory
 * buffer: the leading bytes select a parser, and the dimensions it finds go through one shared
 * size check. Loading by path checks the header on disk, then the file size, then reads the bytes
 * and checks the header again before OpenCV sees them. Failures there come back as an empty
 * optional with the reason in the error string. Folder listing and text escaping stand apart from
 * that path.
 */
#include "ImageFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <new>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "RegularFile.h"

namespace fs = std::filesystem;

namespace media {
namespace {

// Fixed-size reads through a ByteReader, in the file's byte order.
class HeaderBytes {
public:
    // Keeps a reference, not a copy, so the ByteReader must outlive this object.
    explicit HeaderBytes(const ByteReader& read) : read_(read) {}

    // False when the file ends before offset + size.
    bool fetch(std::uint64_t offset, unsigned char* out, std::size_t size) const {
        return read_(offset, out, size) == size;
    }
    bool big(std::uint64_t offset, int size, std::uint64_t& value) const {
        return number(offset, size, true, value);
    }
    bool little(std::uint64_t offset, int size, std::uint64_t& value) const {
        return number(offset, size, false, value);
    }
    // Assembles up to eight bytes, most significant first: the bytes 01 02 give 258 when
    // big_endian is true and 513 when it is false. On failure value keeps what it held before.
    bool number(std::uint64_t offset, int size, bool big_endian, std::uint64_t& value) const {
        unsigned char b[8] = {};
        if (size > 8 || !fetch(offset, b, static_cast<std::size_t>(size))) return false;
        value = 0;
        for (int i = 0; i < size; ++i) value = (value << 8) | b[big_endian ? i : size - 1 - i];
        return true;
    }

private:
    const ByteReader& read_;
};

// Lets a parser set the reason and return the empty result in a single statement.
std::optional<ImageHeader> fail(std::string& error, const std::string& reason) {
    error = reason;
    return std::nullopt;
}

// The common last step of the four parsers, so the positive-size rule and the pixel limit apply to
// each format alike.
std::optional<ImageHeader> sized(ImageFormat format, long long width, long long height,
                                 std::string& error) {
    if (width <= 0 || height <= 0) return fail(error, "bad header: zero or negative image size");
    // Multiplied as doubles because two 32-bit sides can exceed a signed 64-bit product. The limit
    // is on the area, not on each side: 10000 x 6000 is 60,000,000 pixels and passes under
    // 67,108,864, although one side is above 8192.
    if (static_cast<double>(width) * static_cast<double>(height) >
        static_cast<double>(kMaxImagePixels))
        return fail(error, "image too large (" + std::to_string(width) + " x " +
                               std::to_string(height) + " pixels, more than " +
                               std::to_string(kMaxImageSide) + " x " +
                               std::to_string(kMaxImageSide) + ")");
    return ImageHeader{format, width, height};
}

std::optional<ImageHeader> png_header(const HeaderBytes& in, std::string& error) {
    // The IHDR chunk must come first: length 13, then width and height.
    unsigned char type[4];
    std::uint64_t length = 0, width = 0, height = 0;
    // Offsets follow the 8-byte signature: chunk length at 8, chunk type at 12, width at 16,
    // height at 20, all big-endian.
    if (!in.big(8, 4, length) || !in.fetch(12, type, 4) || !in.big(16, 4, width) ||
        !in.big(20, 4, height))
        return fail(error, "truncated PNG header");
    if (length != 13 || std::memcmp(type, "IHDR", 4) != 0)
        return fail(error, "bad PNG header: no IHDR chunk first");
    return sized(ImageFormat::Png, static_cast<long long>(width), static_cast<long long>(height),
                 error);
}

// Markers that carry a frame header: SOF0-3, 5-7, 9-11 and 13-15 (baseline,
// extended, progressive, lossless, hierarchical, arithmetic-coded).
bool is_start_of_frame(unsigned marker) {
    // The three codes left out lie inside the C0-CF range but are not frame headers: C4 defines
    // Huffman tables, C8 is reserved and CC defines arithmetic coding conditioning.
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<ImageHeader> jpeg_header(const HeaderBytes& in, std::string& error) {
    // Walks the segments after SOI the way the decoder does: any number of
    // 0xFF fill bytes before a marker, standalone markers without a length,
    // every other segment skipped by its length, until the frame header.
    constexpr int kMaxSegments = 4096;
    // Skips the two SOI bytes. The caller has already matched the 0xFF that follows them, so the
    // walk starts on a marker.
    std::uint64_t at = 2;
    // Standalone markers use up a turn too, so a long run of them also ends at the limit.
    for (int segment = 0; segment < kMaxSegments; ++segment) {
        std::uint64_t byte = 0;
        if (!in.big(at, 1, byte)) return fail(error, "truncated JPEG header (no frame header)");
        if (byte != 0xFF) return fail(error, "bad JPEG header: bytes between segments");
        // Leaves at on the first byte that is not 0xFF, which is the marker code; the increment
        // after the loop then moves to the length field.
        while (byte == 0xFF) {
            if (!in.big(++at, 1, byte))
                return fail(error, "truncated JPEG header (no frame header)");
        }
        const unsigned marker = static_cast<unsigned>(byte);
        ++at;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // TEM, RSTn: no length
        // These codes are a stuffed zero, a second SOI, EOI and SOS. After any of them no frame
        // header can be expected before the image data, so the walk stops.
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA)
            return fail(error, "bad JPEG header: no frame header before the image data");
        std::uint64_t length = 0;
        if (!in.big(at, 2, length)) return fail(error, "truncated JPEG header (no frame header)");
        // The length counts its own two bytes, so a smaller value is impossible and zero would
        // leave the walk standing still.
        if (length < 2) return fail(error, "bad JPEG header: segment length below 2");
        if (is_start_of_frame(marker)) {
            std::uint64_t height = 0, width = 0;
            // From the length field, two bytes of length and one of sample precision come first,
            // so height is at +3 and width at +5. The smallest frame header is 8 bytes including
            // the component count.
            if (length < 8 || !in.big(at + 3, 2, height) || !in.big(at + 5, 2, width))
                return fail(error, "truncated JPEG frame header");
            return sized(ImageFormat::Jpeg, static_cast<long long>(width),
                         static_cast<long long>(height), error);
        }
        // Since at still points to the length field, adding the length lands on the next marker: a
        // length of 16 read at offset 4 leads to offset 20.
        at += length;
    }
    return fail(error, "bad JPEG header: no frame header in the first " +
                           std::to_string(kMaxSegments) + " segments");
}

std::optional<ImageHeader> bmp_header(const HeaderBytes& in, std::string& error) {
    std::uint64_t header_size = 0;
    // The 14-byte file header comes first; the info header opens with its own size, which decides
    // how the dimensions are stored.
    if (!in.little(14, 4, header_size)) return fail(error, "truncated BMP header");
    if (header_size == 12) {  // OS/2 1.x core header: unsigned 16-bit sizes
        std::uint64_t width = 0, height = 0;
        if (!in.little(18, 2, width) || !in.little(20, 2, height))
            return fail(error, "truncated BMP header");
        return sized(ImageFormat::Bmp, static_cast<long long>(width),
                     static_cast<long long>(height), error);
    }
    // OS/2 2.x (16 or 64 bytes) and the Windows info headers (40, 52, 56, 108,
    // 124 bytes): signed 32-bit sizes, a negative height meaning top-down rows.
    static const std::uint64_t kInfoSizes[] = {16, 40, 52, 56, 64, 108, 124};
    if (std::find(std::begin(kInfoSizes), std::end(kInfoSizes), header_size) ==
        std::end(kInfoSizes))
        return fail(error, "bad BMP header: unknown header size " + std::to_string(header_size));
    std::uint64_t raw_width = 0, raw_height = 0;
    if (!in.little(18, 4, raw_width) || !in.little(22, 4, raw_height))
        return fail(error, "truncated BMP header");
    // Narrowing to 32 bits before widening restores the sign: 0xFFFFFD80 becomes -640 instead of
    // 4294966656.
    const auto width =
        static_cast<long long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw_width)));
    const auto height =
        static_cast<long long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw_height)));
    if (width < 0) return fail(error, "bad header: zero or negative image size");
    // Negated as a long long, so even the lowest 32-bit height has a positive counterpart.
    return sized(ImageFormat::Bmp, width, height < 0 ? -height : height, error);
}

std::optional<ImageHeader> tiff_header(const HeaderBytes& in, bool big_endian, std::string& error) {
    auto number = [&](std::uint64_t offset, int size, std::uint64_t& value) {
        return in.number(offset, size, big_endian, value);
    };
    std::uint64_t version = 0, ifd = 0, entries = 0;
    if (!number(2, 2, version)) return fail(error, "truncated TIFF header");
    // The caller lets version 43 through to this point so that it gets its own message rather than
    // "not a png, jpeg, bmp or tiff image".
    if (version == 43) return fail(error, "BigTIFF is not supported");
    if (!number(4, 4, ifd) || !number(ifd, 2, entries)) return fail(error, "truncated TIFF header");
    // The first directory holds the first page, the one decoded. As libtiff
    // does, the first of duplicate tags counts.
    constexpr unsigned kImageWidth = 256, kImageLength = 257, kShort = 3, kLong = 4;
    std::optional<long long> width, height;
    // Stops as soon as both sizes are known, so later entries are neither read nor checked.
    for (std::uint64_t i = 0; i < entries && !(width && height); ++i) {
        // A directory is a 2-byte entry count followed by 12-byte entries: tag at +0, type at +2,
        // count at +4, value at +8. The 64-bit arithmetic cannot wrap, as ifd has 32 bits and i
        // 16.
        const std::uint64_t entry = ifd + 2 + 12 * i;
        std::uint64_t tag = 0, type = 0, count = 0, value = 0;
        if (!number(entry, 2, tag) || !number(entry + 2, 2, type) || !number(entry + 4, 4, count))
            return fail(error, "truncated TIFF directory");
        if (tag != kImageWidth && tag != kImageLength) continue;
        if (count != 1 || (type != kShort && type != kLong))
            return fail(error, "bad TIFF header: image size is not one short or long value");
        // A short fills only the first two bytes of the 4-byte value field. Reading all four in a
        // big-endian file would turn 640 into 41943040.
        if (!number(entry + 8, type == kShort ? 2 : 4, value))
            return fail(error, "truncated TIFF directory");
        std::optional<long long>& field = tag == kImageWidth ? width : height;
        if (!field) field = static_cast<long long>(value);
    }
    if (!width || !height) return fail(error, "bad TIFF header: no image width and length");
    return sized(ImageFormat::Tiff, *width, *height, error);
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which a signed char above 0x7F would give.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::optional<ImageHeader> check_image_header(const ByteReader& read, std::string& error) {
    const HeaderBytes in(read);
    unsigned char head[8] = {};
    const std::size_t n = read(0, head, sizeof head);
    if (n == 0) return fail(error, "empty file");
    // Compares only when enough bytes were read, so the zero padding of head in a short file never
    // takes part in a match.
    auto starts_with = [&](const char* magic, std::size_t size) {
        return n >= size && std::memcmp(head, magic, size) == 0;
    };
    // OpenCV picks its decoder from the bytes, not the name, and some of the
    // decoders it may carry (DICOM among them) abort the process on hostile
    // input: only these four formats ever reach it.
    if (starts_with("\x89PNG\r\n\x1a\n", 8)) return png_header(in, error);
    if (starts_with("\xFF\xD8\xFF", 3)) return jpeg_header(in, error);
    if (starts_with("BM", 2)) return bmp_header(in, error);
    if (starts_with("II", 2) && n >= 4 && (head[2] == 42 || head[2] == 43) && head[3] == 0)
        return tiff_header(in, false, error);
    if (starts_with("MM", 2) && n >= 4 && head[2] == 0 && (head[3] == 42 || head[3] == 43))
        return tiff_header(in, true, error);
    return fail(error, "not a png, jpeg, bmp or tiff image");
}

ByteReader bytes_reader(const std::vector<unsigned char>& bytes) {
    return [&bytes](std::uint64_t offset, unsigned char* out, std::size_t size) -> std::size_t {
        // Must precede the subtraction below, which would wrap for an offset past the end. With 10
        // bytes, a request for 4 at offset 8 copies 2, and at offset 10 copies none.
        if (offset >= bytes.size()) return 0;
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes.size() - offset));
        std::memcpy(out, bytes.data() + offset, count);
        return count;
    };
}

std::optional<ImageHeader> check_image_header(const std::vector<unsigned char>& bytes,
                                              std::string& error) {
    // The temporary reader lives until the full call returns, which covers the reference
    // HeaderBytes keeps to it.
    return check_image_header(bytes_reader(bytes), error);
}

std::optional<cv::Mat> decode_image_bytes(const std::vector<unsigned char>& bytes,
                                          std::string& error) {
    if (!check_image_header(bytes, error)) return std::nullopt;
    try {
        cv::Mat image = cv::imdecode(bytes, cv::IMREAD_COLOR);
        if (image.empty()) {
            error = "not a decodable image";
            return std::nullopt;
        }
        // Inside the try block so that an exception from the conversion also ends up in error.
        if (image.type() != CV_8UC3) image = to_bgr8(image);
        return image;
    } catch (const cv::Exception& e) {
        // The specific handlers must stay ahead of std::exception, their common base, or it would
        // catch everything first.
        error = "cannot decode image: " + e.msg;
    } catch (const std::bad_alloc&) {
        error = "cannot decode image: out of memory";
    } catch (const std::exception& e) {
        error = std::string("cannot decode image: ") + e.what();
    }
    return std::nullopt;
}

std::optional<cv::Mat> read_image_file(const std::string& path, std::string& error) {
    const auto file = RegularFile::open(path, error);
    if (!file) return std::nullopt;
    // The header first, from its own few bytes: a huge file is refused
    // without being read.
    if (!check_image_header(file->reader(), error)) return std::nullopt;
    // The limit works out at 1,073,741,824 bytes. Testing it before read_all keeps the buffer from
    // being sized by an arbitrarily large file.
    if (file->size() > static_cast<std::uint64_t>(kMaxImageFileBytes)) {
        error = "file too large (" + std::to_string(file->size()) + " bytes)";
        return std::nullopt;
    }
    std::vector<unsigned char> bytes;
    try {
        if (!file->read_all(bytes, error)) return std::nullopt;
    } catch (const std::bad_alloc&) {
        error = "cannot read file: out of memory";
        return std::nullopt;
    }
    // Decoded from the bytes just read, which decode_image_bytes checks again,
    // so a file rewritten meanwhile is still checked.
    return decode_image_bytes(bytes, error);
}

cv::Mat to_bgr8(const cv::Mat& image) {
    cv::Mat bgr;
    if (image.channels() == 1) {
        cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
    } else if (image.channels() == 4) {
        cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
    } else {
        // Copies only the Mat header, so an image that is already 8-bit BGR is returned sharing
        // its pixels with the argument. Clone the result before drawing on it if the source must
        // stay intact.
        bgr = image;
    }
    if (bgr.depth() == CV_16U) {
        // Maps the 16-bit range to 8 bits: 32768 becomes 128, and 65535 gives 255.996, which
        // rounds up and saturates at 255.
        bgr.convertTo(bgr, CV_8U, 1.0 / 256.0);
    } else if (bgr.depth() != CV_8U) {
        // No scaling here: values are rounded and clamped, so 300 becomes 255 and -5 becomes 0.
        bgr.convertTo(bgr, CV_8U);
    }
    return bgr;
}

bool has_image_extension(const std::string& path) {
    static const char* const kExtensions[] = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff"};
    // The extension includes its dot and is the last one only: "a.b.PNG" gives ".png". A file
    // named just ".png" has none and is refused.
    const std::string extension = lower(fs::path(path).extension().string());
    return std::find(std::begin(kExtensions), std::end(kExtensions), extension) !=
           std::end(kExtensions);
}

// A readable folder without images gives an empty list, which callers can tell apart from the
// empty optional of a failure.
std::optional<std::vector<std::string>> list_image_files(const std::string& folder,
                                                         std::string& error) {
    std::vector<fs::path> paths;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        error = "cannot read folder: " + ec.message();
        return std::nullopt;
    }
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // A separate error code means an entry whose type cannot be determined is skipped without
        // ending the listing. Symbolic links are followed, so a link to a regular file counts.
        if (it->is_regular_file(type_ec) && has_image_extension(it->path().filename().string()))
            paths.push_back(it->path());
    }
    // An error partway through discards the paths gathered so far, so a partial list is never
    // returned as complete.
    if (ec) {
        error = "cannot read folder: " + ec.message();
        return std::nullopt;
    }
    // Directory order is unspecified, so sorting makes the result repeatable. Names compare as
    // plain text: "10.png" comes before "9.png" unless numbers are zero-padded.
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    std::vector<std::string> files;
    files.reserve(paths.size());
    for (const auto& path : paths) files.push_back(path.string());
    return files;
}

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // With a signed char, bytes from 0x80 up would be negative and pass the test for control
        // characters; unsigned, they are copied unchanged, which keeps UTF-8 names readable.
        const auto u = static_cast<unsigned char>(c);
        // Doubling the backslash keeps a name holding a backslash and an n distinct from one
        // holding a newline.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace media
