// Arbitrary bytes as an image file through the replay tool's decoder: either a
// BGR frame or a clear error, never a crash or an exception. The header check
// must agree with what the decoder makes of the same bytes, so no picture
// larger than the limit is ever decoded.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FuzzChecks.h"
#include "ImageFile.h"
#include "VideoFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> bytes(data, data + size);
    std::string header_error;
    std::optional<media::ImageHeader> header;
    fuzz::no_throw("check_image_header",
                   [&] { header = media::check_image_header(bytes, header_error); });
    if (header) {
        FUZZ_CHECK(header->width > 0 && header->height > 0);
        FUZZ_CHECK(header->width * header->height <= media::kMaxImagePixels);
    } else {
        FUZZ_CHECK(!header_error.empty());
    }

    std::string error;
    std::optional<cv::Mat> frame;
    fuzz::no_throw("decode_image_bytes", [&] { frame = media::decode_image_bytes(bytes, error); });
    if (frame) {
        FUZZ_CHECK(header.has_value());
        FUZZ_CHECK(!frame->empty());
        FUZZ_CHECK(frame->type() == CV_8UC3);
        FUZZ_CHECK(frame->isContinuous() || frame->rows == 1);
        // The size decoded is the size checked (or turned by the EXIF orientation).
        const bool same = frame->cols == header->width && frame->rows == header->height;
        const bool turned = frame->cols == header->height && frame->rows == header->width;
        FUZZ_CHECK(same || turned);
    } else {
        FUZZ_CHECK(!error.empty());
    }

    const media::ByteReader reader = media::bytes_reader(bytes);
    std::string video_error;
    fuzz::no_throw("check_video_signature", [&] {
        if (!media::check_video_signature(reader, video_error)) FUZZ_CHECK(!video_error.empty());
    });
    return 0;
}
