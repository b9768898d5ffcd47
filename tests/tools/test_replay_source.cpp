/*
 * Checks which sources ReplaySource::open accepts and which frames next then delivers. A folder, a
 * video path and the name "synthetic" all go through the same open call, and a refusal is an empty
 * result with a message in `error`. A damaged image inside a folder is milder: next writes a
 * warning to the stream it is given and moves on to the following file. Frames are compared pixel
 * by pixel, and a largest difference of 0 means they are identical.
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
#include "support/ImageBytes.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

TEST(ImageFolder, CorruptFileIsReportedAndSkipped) {
    TempFolder folder("replay-source");
    // PNG is lossless, so the decoded frames can be compared exactly with the images made here.
    cv::Mat first = small_bgr();
    cv::Mat third(6, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    write_bytes(folder.file("1.png"), encode(first, ".png"));
    // The name says PNG but the content cannot be decoded, so the file is listed as an image and
    // fails only when it is read.
    write_bytes(folder.file("2.png"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
    write_bytes(folder.file("3.png"), encode(third, ".png"));

    std::string error;
    auto source = ReplaySource::open(folder.path(), "red", std::nullopt, error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->kind(), ReplaySource::Kind::Folder);
    std::ostringstream warnings;
    std::vector<cv::Mat> frames;
    // next fills this same Mat on each call, so the loop stores clones; plain copies could share
    // their pixels with a later frame.
    cv::Mat frame;
    while (source->next(frame, warnings)) frames.push_back(frame.clone());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(cv::norm(frames[0], first, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(frames[1], third, cv::NORM_INF), 0.0);
    EXPECT_NE(warnings.str().find("2.png"), std::string::npos) << warnings.str();
    // The warning must name the damaged file only, not a good neighbour.
    EXPECT_EQ(warnings.str().find("1.png"), std::string::npos) << warnings.str();
}

TEST(ReplaySourceOpen, RejectsUnusableSources) {
    TempFolder folder("replay-source");
    fs::create_directory(folder.file("empty"));
    fs::create_directory(folder.file("no_images"));
    // A folder that holds files but no images must be refused in the same way as an empty one.
    write_bytes(folder.file("no_images/readme.txt"), {'x'});
    // An existing regular file whose bytes match no video container, so it gets past the checks on
    // the path and fails as a video.
    write_bytes(folder.file("junk.avi"), std::vector<unsigned char>(64, 'j'));

    struct Case {
        std::string source_name;
        const char* error_part;
    };
    const Case cases[] = {
        {folder.file("missing.avi"), "source not found"},
        {folder.file("empty"), "no image files"},
        {folder.file("no_images"), "no image files"},
        {folder.file("junk.avi"), "cannot open video"},
        {"/dev/null", "not a regular file (a device)"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ReplaySource::open(c.source_name, "red", std::nullopt, error))
            << c.source_name;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.source_name << ": " << error;
    }
}

TEST(ReplaySourceOpen, SyntheticUsesTheExposureOfTheColourAndCapsFrames) {
    struct Case {
        const char* color;
        double exposure_us;
    };
    for (const Case c : {Case{"red", 10000.0}, Case{"blue", 4000.0}}) {
        std::string error;
        auto source = ReplaySource::open("synthetic", c.color, 3, error);
        ASSERT_TRUE(source) << error;
        std::ostringstream warnings;
        cv::Mat frame;
        int count = 0;
        while (source->next(frame, warnings)) {
            // `count` doubles as the frame index, so the source must start at frame 0 and go up by
            // one. The wrong exposure for a colour would show up as a pixel difference.
            const cv::Mat expected =
                mvsim::render_synthetic_frame(count, cv::Size(640, 480), c.exposure_us);
            EXPECT_EQ(cv::norm(frame, expected, cv::NORM_INF), 0.0)
                << c.color << " frame " << count;
            ++count;
        }
        // The loop ends when next returns false, which has to happen right after the third frame
        // because of the limit given to open.
        EXPECT_EQ(count, 3);
    }
    std::string error;
    auto source = ReplaySource::open("synthetic", "red", std::nullopt, error);
    ASSERT_TRUE(source);
    // With no limit the synthetic clip announces its full length of 300 frames; none of them is
    // rendered here.
    EXPECT_EQ(source->expected_frames(), 300);
}

}  // namespace
