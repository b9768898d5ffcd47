/*
 * Checks how replay frames are obtained from raw bytes, single files, folders and the synthetic
 * scene. Test pictures are encoded in memory with OpenCV, and some are then damaged or given false
 * headers. They go straight to decode_image_bytes or are written into a temporary folder for
 * list_image_files and ReplaySource. A refused source must give an empty result and an error text,
 * while a bad picture inside a folder gives a warning and reading goes on. Exact pixel comparisons
 * rest on lossless PNG or on rendering the same synthetic frame again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "ReplaySource.h"
#include "SyntheticScene.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// The extension, with its dot, selects the format. A failed encoding throws, so a broken test
// input cannot pass for a refusal by the decoder.
std::vector<unsigned char> encode(const cv::Mat& image, const char* extension) {
    std::vector<unsigned char> bytes;
    if (!cv::imencode(extension, image, bytes)) throw std::runtime_error("imencode failed");
    return bytes;
}

void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the caller reads it. Binary mode keeps newline bytes inside the picture unchanged.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

cv::Mat small_bgr() {
    // Unequal channels and an off-centre square make swapped channels or a mirrored picture show
    // up in a pixel comparison.
    cv::Mat image(6, 8, CV_8UC3, cv::Scalar(10, 20, 200));
    image(cv::Rect(2, 2, 3, 3)).setTo(cv::Scalar(255, 0, 0));
    return image;
}

TEST(DecodeImageBytes, DecodesToEightBitBgr) {
    const cv::Mat colour = small_bgr();
    std::string error;
    const auto png = decode_image_bytes(encode(colour, ".png"), error);
    ASSERT_TRUE(png) << error;
    EXPECT_EQ(png->type(), CV_8UC3);
    // NORM_INF is the largest difference in any channel of any pixel, so zero means an identical
    // picture.
    EXPECT_EQ(cv::norm(*png, colour, cv::NORM_INF), 0.0);

    // Grey and 16-bit files still give 8-bit BGR, three equal channels for grey.
    cv::Mat grey(4, 5, CV_8UC1, cv::Scalar(77));
    const auto from_grey = decode_image_bytes(encode(grey, ".png"), error);
    ASSERT_TRUE(from_grey) << error;
    EXPECT_EQ(from_grey->type(), CV_8UC3);
    // Indices are row then column, so (3, 4) is the last pixel of this 4 x 5 picture.
    EXPECT_EQ(from_grey->at<cv::Vec3b>(3, 4), cv::Vec3b(77, 77, 77));

    // The expected values are the high bytes: 65535 / 256 gives 255 and 32768 / 256 gives 128.
    cv::Mat deep(4, 5, CV_16UC3, cv::Scalar(65535, 0, 32768));
    const auto from_deep = decode_image_bytes(encode(deep, ".png"), error);
    ASSERT_TRUE(from_deep) << error;
    EXPECT_EQ(from_deep->type(), CV_8UC3);
    EXPECT_EQ(from_deep->at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 128));
}

TEST(DecodeImageBytes, BadBytesGiveAnErrorNotACrash) {
    const std::vector<unsigned char> png = encode(small_bgr(), ".png");
    const std::vector<unsigned char> jpg = encode(small_bgr(), ".jpg");
    std::vector<unsigned char> flipped = png;
    // Starting at 16 spares the 8-byte signature, the chunk length and the IHDR tag. The bytes
    // still look like a PNG, and the damage begins in the width field.
    for (std::size_t i = 16; i < flipped.size(); i += 7) flipped[i] ^= 0x5a;
    // The data ends after 26 bytes, right behind a width and a height that both read 0x7FFFFFFF,
    // or 2147483647.
    const std::vector<unsigned char> bmp_header = {'B', 'M', 0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0, 54, 0, 0, 0,
                                                   40, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0x7f};
    const std::vector<std::vector<unsigned char>> cases = {
        {},
        {0x00},
        std::vector<unsigned char>(1000, 0xff),
        std::vector<unsigned char>(png.begin(), png.begin() + 8),   // signature only
        std::vector<unsigned char>(png.begin(), png.begin() + 40),  // truncated header chunk
        std::vector<unsigned char>(jpg.begin(), jpg.begin() + 4),
        flipped,
        bmp_header,
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string error;
        std::optional<cv::Mat> image;
        EXPECT_NO_THROW(image = decode_image_bytes(cases[i], error)) << "case " << i;
        // Both outcomes are allowed, because some damaged files may still decode in part. What is
        // fixed is that a refusal carries a reason.
        if (!image) {
            EXPECT_FALSE(error.empty()) << "case " << i;
        } else {
            // A damaged file OpenCV still decodes must at least come out as BGR.
            EXPECT_EQ(image->type(), CV_8UC3) << "case " << i;
        }
    }
    std::string error;
    EXPECT_FALSE(decode_image_bytes({}, error));
    EXPECT_EQ(error, "empty file");
}

// The decoder is chosen from the bytes: formats other than the listed ones
// (here DICOM, whose reader aborts on a short stream) never reach OpenCV.
TEST(DecodeImageBytes, OnlyListedFormatsReachTheDecoder) {
    // A DICOM file has a 128-byte preamble followed by the letters DICM. Nothing comes after them
    // here, which makes the stream short.
    std::vector<unsigned char> dicom(128, 0);
    for (char c : std::string("DICM")) dicom.push_back(static_cast<unsigned char>(c));
    // OpenCV itself can handle PGM, so this refusal shows that the list of formats decides and not
    // what OpenCV is able to read.
    const std::vector<unsigned char> pgm = encode(cv::Mat(4, 5, CV_8UC1, cv::Scalar(9)), ".pgm");
    for (const auto& bytes : {dicom, pgm}) {
        std::string error;
        EXPECT_FALSE(decode_image_bytes(bytes, error));
        EXPECT_EQ(error, "not a png, jpeg, bmp or tiff image");
    }
    std::string error;
    EXPECT_TRUE(decode_image_bytes(encode(small_bgr(), ".bmp"), error)) << error;
    EXPECT_TRUE(decode_image_bytes(encode(small_bgr(), ".tiff"), error)) << error;
}

// A few header bytes must not make the decoder reserve gigabytes: a header
// that claims more than 8192 x 8192 pixels is refused before decoding.
TEST(DecodeImageBytes, HeadersClaimingHugePicturesAreRefused) {
    // The bytes are taken by value, so every case starts from the intact picture. Values overwrite
    // in place and never lengthen it, so at plus the value's size must stay within the data.
    auto patched = [](std::vector<unsigned char> bytes, size_t at,
                      std::initializer_list<unsigned char> value) {
        std::copy(value.begin(), value.end(), bytes.begin() + static_cast<long>(at));
        return bytes;
    };
    const auto png = encode(small_bgr(), ".png");
    const auto bmp = encode(small_bgr(), ".bmp");
    const auto jpg = encode(small_bgr(), ".jpg");
    // Where each format keeps its size: PNG's IHDR, BMP's info header, JPEG's start of frame.
    size_t sof = 2;
    // Starts behind the two-byte start-of-image marker and walks from segment to segment until a
    // start-of-frame marker, C0 to C2.
    while (!(jpg[sof] == 0xFF && jpg[sof + 1] >= 0xC0 && jpg[sof + 1] <= 0xC2)) {
        // A segment's big-endian length counts its own two bytes but not the marker, hence the
        // extra 2. A length of 00 10 is 16, so the walk moves on 18 bytes.
        sof += 2 + (size_t(jpg[sof + 2]) << 8 | jpg[sof + 3]);
    }
    // PNG stores its sizes big-endian, so 00 01 86 A0 is 100000. BMP stores them little-endian: 30
    // 75 is 0x7530, or 30000, and D0 8A FF FF is -30000, the form used for top-down rows, so the
    // sign must not hide the size. In JPEG the height and width follow the marker, the length and
    // one precision byte, hence sof + 5.
    const std::vector<std::vector<unsigned char>> huge = {
        patched(png, 16, {0x00, 0x01, 0x86, 0xA0, 0x00, 0x01, 0x86, 0xA0}),  // 100000 x 100000
        patched(bmp, 18, {0x30, 0x75, 0, 0, 0x30, 0x75, 0, 0}),              // 30000 x 30000
        patched(bmp, 18, {0x30, 0x75, 0, 0, 0xD0, 0x8A, 0xFF, 0xFF}),        // 30000 x -30000
        patched(jpg, sof + 5, {0xFF, 0xFF, 0xFF, 0xFF}),                     // 65535 x 65535
    };
    for (std::size_t i = 0; i < huge.size(); ++i) {
        std::string error;
        EXPECT_FALSE(decode_image_bytes(huge[i], error)) << "case " << i;
        // The exact text matters: the patched PNG no longer matches its header checksum, so a bare
        // failure would not prove that the size was the reason.
        EXPECT_EQ(error, "image too large (more than 8192 x 8192 pixels)") << "case " << i;
    }
    // The size just within the bound is still handed to the decoder.
    std::string error;
    // With one column, 8192 rows need only 24576 bytes of pixels.
    EXPECT_TRUE(decode_image_bytes(encode(cv::Mat(8192, 1, CV_8UC3, cv::Scalar(1, 2, 3)), ".png"), error))
        << error;
}

TEST(DecodeImageFile, MissingFileIsAnError) {
    std::string error;
    EXPECT_FALSE(decode_image_file("/nonexistent/replay/frame.png", error));
    EXPECT_EQ(error, "cannot open file");
}

TEST(ImageFolder, TakesImageExtensionsInAnyCaseInNameOrder) {
    TempFolder folder("replay-source");
    // Every file holds the same PNG bytes, whatever its name. The expected list therefore depends
    // on the extension alone, and b.PNG is written before a.jpg so that creation order would not
    // pass.
    const auto png = encode(small_bgr(), ".png");
    for (const char* name : {"b.PNG", "a.jpg", "c.Jpeg", "d.bmp", "e.TIF", "f.tiff", "notes.txt", "g.png.bak",
                             "noext"})
        write_bytes(folder.file(name), png);
    fs::create_directory(folder.file("h.png"));  // a folder named like an image is no image

    std::vector<std::string> names;
    for (const auto& path : list_image_files(folder.path()))
        names.push_back(fs::path(path).filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "b.PNG", "c.Jpeg", "d.bmp", "e.TIF", "f.tiff"}));
}

TEST(ImageFolder, CorruptFileIsReportedAndSkipped) {
    TempFolder folder("replay-source");
    cv::Mat first = small_bgr();
    cv::Mat third(6, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    write_bytes(folder.file("1.png"), encode(first, ".png"));
    // The .png name gets this file listed, so it is its content that must be refused while
    // reading.
    write_bytes(folder.file("2.png"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
    write_bytes(folder.file("3.png"), encode(third, ".png"));

    std::string error;
    auto source = ReplaySource::open(folder.path(), "red", std::nullopt, error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->kind(), ReplaySource::Kind::Folder);
    std::ostringstream warnings;
    std::vector<cv::Mat> frames;
    // One Mat is reused for all reads. Copying a Mat shares its pixels, so each frame is cloned
    // before the next read can overwrite it.
    cv::Mat frame;
    while (source->next(frame, warnings)) frames.push_back(frame.clone());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(cv::norm(frames[0], first, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(frames[1], third, cv::NORM_INF), 0.0);
    EXPECT_NE(warnings.str().find("2.png"), std::string::npos) << warnings.str();
    EXPECT_EQ(warnings.str().find("1.png"), std::string::npos) << warnings.str();
}

TEST(ReplaySourceOpen, RejectsUnusableSources) {
    TempFolder folder("replay-source");
    fs::create_directory(folder.file("empty"));
    fs::create_directory(folder.file("no_images"));
    write_bytes(folder.file("no_images/readme.txt"), {'x'});
    write_bytes(folder.file("junk.avi"), std::vector<unsigned char>(64, 'j'));

    // Only a fragment of each error is compared, so the text around it may vary.
    struct Case {
        std::string source_name;
        const char* error_part;
    };
    const Case cases[] = {
        {folder.file("missing.avi"), "source not found"},
        {folder.file("empty"), "no image files"},
        {folder.file("no_images"), "no image files"},
        {folder.file("junk.avi"), "cannot open video"},
        {"/dev/null", "not a regular file or folder"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ReplaySource::open(c.source_name, "red", std::nullopt, error)) << c.source_name;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.source_name << ": " << error;
    }
}

TEST(ReplaySourceOpen, SyntheticUsesTheExposureOfTheColourAndCapsFrames) {
    struct Case {
        const char* color;
        double exposure_us;
    };
    // The two colours must lead to different renderings, so an exposure that ignored the colour
    // would fail one of the cases.
    for (const Case c : {Case{"red", 10000.0}, Case{"blue", 4000.0}}) {
        std::string error;
        auto source = ReplaySource::open("synthetic", c.color, 3, error);
        ASSERT_TRUE(source) << error;
        std::ostringstream warnings;
        cv::Mat frame;
        int count = 0;
        while (source->next(frame, warnings)) {
            // The running count doubles as the frame number, which requires frames to start at 0
            // and advance by one.
            const cv::Mat expected = mvsim::render_synthetic_frame(count, cv::Size(640, 480), c.exposure_us);
            EXPECT_EQ(cv::norm(frame, expected, cv::NORM_INF), 0.0) << c.color << " frame " << count;
            ++count;
        }
        // The loop ends only when the source does, so this checks the cap of 3 passed to open.
        EXPECT_EQ(count, 3);
    }
    std::string error;
    auto source = ReplaySource::open("synthetic", "red", std::nullopt, error);
    ASSERT_TRUE(source);
    // Without a cap the synthetic source announces its own length.
    EXPECT_EQ(source->expected_frames(), 300);
}

}  // namespace
