#pragma once
// Input formats shared by the fuzz targets and the seed writer, so that seeds
// built from real masks and frames decode to exactly those images.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace fuzz {

inline constexpr int kMaxWidth = 1280;
inline constexpr int kMaxHeight = 1024;

// Sequential reader over the fuzzer's bytes; reads past the end give zeros.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() {
        const uint16_t lo = u8();
        return static_cast<uint16_t>(lo | (u8() << 8));
    }
    // LEB128: seven bits per byte, high bit set on all but the last byte.
    uint32_t varint() {
        uint32_t value = 0;
        for (int shift = 0; shift < 28 && !empty(); shift += 7) {
            const uint8_t byte = u8();
            value |= static_cast<uint32_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) break;
        }
        return value;
    }
    bool empty() const { return pos_ >= size_; }
    const uint8_t* rest() const { return data_ + std::min(pos_, size_); }
    size_t rest_size() const { return size_ > pos_ ? size_ - pos_ : 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

inline void put_u16(std::vector<uint8_t>& out, int value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

inline void put_varint(std::vector<uint8_t>& out, uint32_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

// Width 1..1280 and height 1..1024 from two 16-bit fields.
inline cv::Size read_size(ByteReader& in) {
    const int width = 1 + in.u16() % kMaxWidth;
    const int height = 1 + in.u16() % kMaxHeight;
    return {width, height};
}

inline void put_size(std::vector<uint8_t>& out, cv::Size size) {
    put_u16(out, size.width - 1);
    put_u16(out, size.height - 1);
}

// ---- Masks -----------------------------------------------------------------
// Header: width, height (u16 each), mode (u8), then the mode's payload.
//   mode 0 runs:   varint run lengths, row-major, alternating 0 and 255 from 0;
//                  after the last run the mask stays 0. Cost grows with the input.
//   mode 1 shapes: 7-byte records (cx u16, cy u16, long side, short side,
//                  angle in degrees 0..179), each a filled rotated rectangle.
//   mode 2 cells:  cell side (u8), then bits tiled cyclically over a grid of at
//                  most 64x64 cells, a set bit is a 255 cell.
enum MaskMode : uint8_t { kMaskRuns = 0, kMaskShapes = 1, kMaskCells = 2, kMaskModes = 3 };

cv::Mat decode_mask(const uint8_t* data, size_t size);

// Inverse of mode 0 for a 0/255 mask no larger than the maximum size.
std::vector<uint8_t> encode_mask_runs(const cv::Mat& mask);

// ---- Frames ----------------------------------------------------------------
// Header: width, height (u16 each), mode (u8), then:
//   mode 0 pixels:  B, G, R bytes tiled cyclically over the frame (all zero when empty).
//   mode 1 palette: cell side (u8), then one byte per cell picking a colour of a
//                   palette that sits on and around the segmentation's HSV bounds.
enum FrameMode : uint8_t { kFramePixels = 0, kFramePalette = 1, kFrameModes = 2 };

cv::Mat decode_frame(const uint8_t* data, size_t size);

std::vector<uint8_t> encode_frame_pixels(const cv::Mat& bgr);

}  // namespace fuzz
