#pragma once
// Small encoded images and files for the tests of image sources.
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

inline std::vector<unsigned char> encode(const cv::Mat& image, const char* extension) {
    std::vector<unsigned char> bytes;
    if (!cv::imencode(extension, image, bytes)) throw std::runtime_error("imencode failed");
    return bytes;
}

inline void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// 8 x 6, red with a blue square: every channel matters.
inline cv::Mat small_bgr() {
    cv::Mat image(6, 8, CV_8UC3, cv::Scalar(10, 20, 200));
    image(cv::Rect(2, 2, 3, 3)).setTo(cv::Scalar(255, 0, 0));
    return image;
}
