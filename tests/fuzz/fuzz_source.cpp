// Arbitrary bytes as an image file through the replay tool's decoder: either a
// BGR frame or a clear error, never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FuzzChecks.h"
#include "ImageFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> bytes(data, data + size);
    std::string error;
    std::optional<cv::Mat> frame;
    fuzz::no_throw("decode_image_bytes", [&] { frame = media::decode_image_bytes(bytes, error); });
    if (frame) {
        FUZZ_CHECK(!frame->empty());
        FUZZ_CHECK(frame->type() == CV_8UC3);
        FUZZ_CHECK(frame->isContinuous() || frame->rows == 1);
    } else {
        FUZZ_CHECK(!error.empty());
    }
    return 0;
}
