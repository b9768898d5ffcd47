// Which video files are opened, and that FFmpeg never follows a reference out
// of the file it was given.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "RegularFile.h"
#include "VideoFile.h"
#include "support/TempFolder.h"

using namespace media;

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends, and a test
// can open the path straight after the call.
void write_text(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A short clip in `codec`; false when this machine cannot encode it.
bool write_clip(const std::string& path, const char* codec, int frames = 4) {
    // `codec` needs at least four characters, since each one is read by index to build the FourCC
    // code.
    cv::VideoWriter writer(path, cv::CAP_FFMPEG,
                           cv::VideoWriter::fourcc(codec[0], codec[1], codec[2], codec[3]), 30,
                           cv::Size(64, 48));
    if (!writer.isOpened()) return false;
    // With the default four frames the blue channel runs 0, 40, 80, 120, so neighbouring frames
    // differ.
    for (int i = 0; i < frames; ++i)
        writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(40 * i, 80, 120)));
    // The writer's destructor finishes the container as the function returns, so the clip is
    // complete before a caller opens it.
    return true;
}

// Reads from the capture's current position to its end. The capture is used up afterwards, and
// frames taken earlier would be missing from the count.
int count_frames(cv::VideoCapture& capture) {
    cv::Mat frame;
    int frames = 0;
    while (capture.read(frame) && !frame.empty()) ++frames;
    return frames;
}

// Each clip must open and still yield all four of its frames, so open_video_file may not use up a
// frame while it checks the file.
TEST(VideoFile, AcceptedContainersAndCodecsOpen) {
    TempFolder folder("media-video");
    struct Case {
        const char* name;
        const char* codec;
    };
    for (const Case c : {Case{"clip.avi", "MJPG"}, Case{"clip.mp4", "mp4v"},
                         Case{"clip.mkv", "MJPG"}, Case{"clip.mov", "mp4v"}}) {
        const std::string path = folder.file(c.name);
        // A codec this machine cannot encode drops only its own case; the other containers are
        // still tested.
        if (!write_clip(path, c.codec)) continue;
        cv::VideoCapture capture;
        std::string error;
        ASSERT_TRUE(open_video_file(path, capture, error)) << c.name << ": " << error;
        EXPECT_EQ(count_frames(capture), 4) << c.name;
    }
    const std::string footage = std::string(ARMOR_DATA_DIR) + "/real/pylabel/test.mp4";
    cv::VideoCapture capture;
    std::string error;
    // An empty string from regular_file_problem means the path is usable. The skip comes after the
    // loop, so the generated clips have been checked even where the footage is absent.
    if (!regular_file_problem(footage).empty()) GTEST_SKIP() << "real footage not present";
    EXPECT_TRUE(open_video_file(footage, capture, error)) << error;
}

TEST(VideoFile, OtherFormatsAreRefusedBeforeFfmpegSeesThem) {
    TempFolder folder("media-video");
    // The result can be ignored: the lists below are refused for their own first bytes, whether or
    // not the clip they name exists.
    write_clip(folder.file("inner.avi"), "MJPG");
    write_text(folder.file("anim.avi"), "GIF89a\x01\x00\x01\x00\x80\x00\x00");
    write_text(folder.file("image.mp4"), "RIFF\x20\x00\x00\x00WEBPVP8 ");
    write_text(folder.file("list.mp4"), "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" +
                                            folder.file("inner.avi") + "\n#EXT-X-ENDLIST\n");
    write_text(folder.file("concat.mkv"),
               "ffconcat version 1.0\nfile '" + folder.file("inner.avi") + "'\n");
    write_text(folder.file("empty.avi"), "");
    // A plain blocking open of a FIFO for reading waits until a writer appears, and none does
    // here. The refusal therefore has to come from the file's type, or the test would hang.
    ASSERT_EQ(mkfifo(folder.file("pipe.avi").c_str(), 0600), 0);
    struct Case {
        const char* name;
        const char* error_start;
    };
    for (const Case c :
         {Case{"anim.avi", "not an AVI"}, Case{"image.mp4", "not an AVI"},
          Case{"list.mp4", "not an AVI"}, Case{"concat.mkv", "not an AVI"},
          Case{"empty.avi", "empty file"}, Case{"pipe.avi", "not a regular file (a FIFO)"},
          Case{"none.avi", "not found"}}) {
        cv::VideoCapture capture;
        std::string error;
        EXPECT_FALSE(open_video_file(folder.file(c.name), capture, error)) << c.name;
        // rfind with position 0 can match only at the start, so this is a prefix test: the message
        // must begin with error_start and may go on with details.
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.name << ": " << error;
        EXPECT_FALSE(capture.isOpened()) << c.name;
    }
}

// Behind the signature check, the FFmpeg options alone keep a playlist from
// opening the files it names.
TEST(VideoFile, CaptureOptionsBlockPlaylists) {
    TempFolder folder("media-video");
    // The clip must really exist here. Without it the unrestricted open at the end would fail too
    // and the comparison would show nothing.
    if (!write_clip(folder.file("inner.avi"), "MJPG")) GTEST_SKIP() << "no MJPG encoder";
    const std::string playlist = folder.file("list.m3u8");
    write_text(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" +
                             folder.file("inner.avi") + "\n#EXT-X-ENDLIST\n");
    cv::VideoCapture restricted;
    EXPECT_FALSE(open_restricted_capture(playlist, restricted));
    // An environment variable belongs to the whole process, so options left behind would also
    // restrict the plain capture opened next.
    EXPECT_EQ(std::getenv("OPENCV_FFMPEG_CAPTURE_OPTIONS"), nullptr)
        << "the options are set only while opening";
    // The control case: the same playlist opens without the options, which shows that the refusal
    // above comes from them and not from a malformed list.
    cv::VideoCapture plain(playlist, cv::CAP_FFMPEG);
    EXPECT_TRUE(plain.isOpened())
        << "unrestricted, FFmpeg follows the playlist to the file it names";
}

TEST(VideoFile, CodecsOutsideTheListAreRefused) {
    TempFolder folder("media-video");
    const std::string path = folder.file("clip.avi");
    // AVI is an accepted container, as the first test shows, so only the codec can be the reason
    // for the refusal below.
    if (!write_clip(path, "FFV1")) GTEST_SKIP() << "no FFV1 encoder";
    cv::VideoCapture capture;
    std::string error;
    EXPECT_FALSE(open_video_file(path, capture, error));
    EXPECT_EQ(error.rfind("video codec 'FFV1' not accepted", 0), 0u) << error;
    EXPECT_FALSE(capture.isOpened());
}

}  // namespace
