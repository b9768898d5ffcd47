/*
 * Turns arbitrary bytes into masks and BGR frames, and encodes existing images into bytes for the
 * same decoders. Each decoder reads the size and then a mode byte, and passes the same reader on
 * to a payload decoder that continues where the header stopped. Payload decoders start from an
 * all-zero image, so input that ends early still yields a valid one. The encoders write the header
 * in the same order, so a layout change has to be made on both sides.
 */
#include "FuzzInput.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

namespace fuzz {
namespace {

// Runs ignore row ends: on a mask 4 wide, runs 2 and 3 leave two pixels at 0, then set the last
// two of row 0 and the first of row 1.
cv::Mat decode_runs(ByteReader& in, cv::Size size) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    const size_t total = mask.total();
    uint8_t* pixels = mask.ptr<uint8_t>();  // freshly allocated, so continuous
    size_t pos = 0;
    uint8_t value = 0;
    // A varint takes at least one byte from a non-empty reader, so the loop ends even if every run
    // is zero.
    while (!in.empty() && pos < total) {
        // A varint can reach 2^28 - 1, far more than the pixels left, so the run is cut to stay
        // inside the buffer.
        const size_t run = std::min<size_t>(in.varint(), total - pos);
        std::fill(pixels + pos, pixels + pos + run, value);
        pos += run;
        value = static_cast<uint8_t>(255 - value);
    }
    return mask;
}

cv::Mat decode_shapes(ByteReader& in, cv::Size size) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    // A record is 2+2+1+1+1 bytes; a shorter tail is dropped instead of being padded with zeros.
    while (in.rest_size() >= 7) {
        const float cx = static_cast<float>(in.u16() % size.width);
        const float cy = static_cast<float>(in.u16() % size.height);
        const float long_side = static_cast<float>(in.u8());
        const float short_side = static_cast<float>(in.u8());
        const float angle = static_cast<float>(in.u8() % 180);
        cv::Point2f corners[4];
        // The first side is the width, so at angle 0 long_side runs vertically. The two bytes are
        // not ordered, and long_side may be the smaller. Corners may fall outside the mask, where
        // the fill is clipped.
        cv::RotatedRect({cx, cy}, {short_side, long_side}, angle).points(corners);
        cv::Point polygon[4];
        for (int i = 0; i < 4; ++i)
            polygon[i] = cv::Point(cvRound(corners[i].x), cvRound(corners[i].y));
        cv::fillConvexPoly(mask, polygon, 4, cv::Scalar(255));
    }
    return mask;
}

cv::Mat decode_cells(ByteReader& in, cv::Size size) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    // At most 64x64 cells: detection is quadratic in the number of blobs, and a
    // checkerboard of single pixels would only measure that, not find faults.
    const int min_cell = std::max((size.width + 63) / 64, (size.height + 63) / 64);
    // At 1280x1024 the minimum is max(20, 16) = 20, giving 64x52 cells; a side byte of 4 asks for
    // 5 and is raised to 20.
    const int cell = std::max<int>(min_cell, 1 + in.u8() % 64);
    const uint8_t* bits = in.rest();
    const size_t bit_count = in.rest_size() * 8;
    // Without this return the modulo below would divide by zero.
    if (bit_count == 0) return mask;
    size_t index = 0;
    for (int y = 0; y < size.height; y += cell) {
        for (int x = 0; x < size.width; x += cell, ++index) {
            // Bits are taken lowest first and reused in a cycle: a single byte 0x01 sets cells 0,
            // 8, 16 and so on.
            const size_t bit = index % bit_count;
            if (bits[bit / 8] & (1u << (bit % 8))) {
                mask(
                    cv::Rect(x, y, std::min(cell, size.width - x), std::min(cell, size.height - y)))
                    .setTo(255);
            }
        }
    }
    return mask;
}

// Colours on and just beside the HSV bounds of both target colours.
const cv::Mat& boundary_palette() {
    // Built once, with 256 entries so that any byte is a valid index. The low four bits pick the
    // hue and the high four the saturation and value: entry 18 is hue 24 with (43, 200).
    static const cv::Mat palette = [] {
        const uint8_t hues[16] = {0,   12,  24,  25,  26,  82,  83,  84,
                                  110, 129, 130, 131, 155, 156, 157, 179};
        const uint8_t sat_val[16][2] = {{42, 200},  {43, 200},  {44, 200},  {45, 200},
                                        {46, 200},  {47, 200},  {199, 200}, {200, 200},
                                        {201, 200}, {255, 255}, {255, 43},  {255, 44},
                                        {255, 45},  {255, 48},  {255, 49},  {0, 0}};
        cv::Mat hsv(1, 256, CV_8UC3);
        for (int i = 0; i < 256; ++i) {
            hsv.at<cv::Vec3b>(0, i) =
                cv::Vec3b(hues[i % 16], sat_val[i / 16][0], sat_val[i / 16][1]);
        }
        cv::Mat bgr;
        cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
        return bgr;
    }();
    return palette;
}

cv::Mat decode_pixels(ByteReader& in, cv::Size size) {
    cv::Mat frame = cv::Mat::zeros(size, CV_8UC3);
    const uint8_t* bytes = in.rest();
    const size_t count = in.rest_size();
    if (count == 0) return frame;
    uint8_t* out = frame.ptr<uint8_t>();
    const size_t total = frame.total() * 3;
    // A three-byte payload paints one flat colour; a length that is not a multiple of three shifts
    // the channels on each repeat.
    for (size_t i = 0; i < total; ++i) out[i] = bytes[i % count];
    return frame;
}

cv::Mat decode_palette(ByteReader& in, cv::Size size) {
    cv::Mat frame = cv::Mat::zeros(size, CV_8UC3);
    // Sides run from 1 to 64 with no minimum for large frames, unlike decode_cells.
    const int cell = 1 + in.u8() % 64;
    const uint8_t* picks = in.rest();
    const size_t count = in.rest_size();
    if (count == 0) return frame;
    const cv::Mat& palette = boundary_palette();
    size_t index = 0;
    for (int y = 0; y < size.height; y += cell) {
        for (int x = 0; x < size.width; x += cell, ++index) {
            const cv::Vec3b colour = palette.at<cv::Vec3b>(0, picks[index % count]);
            frame(cv::Rect(x, y, std::min(cell, size.width - x), std::min(cell, size.height - y)))
                .setTo(cv::Scalar(colour[0], colour[1], colour[2]));
        }
    }
    return frame;
}

}  // namespace

// Empty input reads as zeros throughout and gives a 1x1 mask holding 0.
cv::Mat decode_mask(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    const cv::Size mask_size = read_size(in);
    switch (in.u8() % kMaskModes) {
        case kMaskRuns:
            return decode_runs(in, mask_size);
        case kMaskShapes:
            return decode_shapes(in, mask_size);
        default:
            return decode_cells(in, mask_size);
    }
}

std::vector<uint8_t> encode_mask_runs(const cv::Mat& mask) {
    // read_size wraps at the maximum, so a larger image would decode to another size.
    CV_Assert(mask.type() == CV_8UC1 && mask.cols <= kMaxWidth && mask.rows <= kMaxHeight &&
              !mask.empty());
    std::vector<uint8_t> out;
    put_size(out, mask.size());
    out.push_back(kMaskRuns);
    const cv::Mat packed = mask.isContinuous() ? mask : mask.clone();
    const uint8_t* pixels = packed.ptr<uint8_t>();
    const size_t total = packed.total();
    uint8_t value = 0;
    size_t pos = 0;
    while (pos < total) {
        size_t end = pos;
        while (end < total && (pixels[end] != 0) == (value != 0)) ++end;
        // The first run counts zeros and may be empty: pixels 255, 255, 0 give runs 0, 2, 1. The
        // longest run, 1310720, fits in three varint bytes.
        put_varint(out, static_cast<uint32_t>(end - pos));
        pos = end;
        value = static_cast<uint8_t>(255 - value);
    }
    return out;
}

cv::Mat decode_frame(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    const cv::Size frame_size = read_size(in);
    switch (in.u8() % kFrameModes) {
        case kFramePixels:
            return decode_pixels(in, frame_size);
        default:
            return decode_palette(in, frame_size);
    }
}

std::vector<uint8_t> encode_frame_pixels(const cv::Mat& bgr) {
    CV_Assert(bgr.type() == CV_8UC3 && bgr.cols <= kMaxWidth && bgr.rows <= kMaxHeight &&
              !bgr.empty());
    std::vector<uint8_t> out;
    put_size(out, bgr.size());
    out.push_back(kFramePixels);
    const cv::Mat packed = bgr.isContinuous() ? bgr : bgr.clone();
    // The payload is exactly one frame long, so the cyclic copy in decode_pixels never repeats.
    out.insert(out.end(), packed.ptr<uint8_t>(), packed.ptr<uint8_t>() + packed.total() * 3);
    return out;
}

}  // namespace fuzz
