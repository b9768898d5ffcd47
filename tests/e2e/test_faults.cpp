// Fault injection against armor_aim as a process: camera sources that run dry
// or time out mid-run, undecodable files in a folder, and frames of odd and
// changing sizes. Each run must end in the orderly shutdown with exit status 0.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "ArmorDetector.h"
#include "ImagePreprocessor.h"
#include "SyntheticScene.h"
#include "e2e/AppRun.h"

namespace {

using namespace std::chrono_literals;
using e2e::count_lines_starting_with;
using e2e::split_lines;

constexpr auto kRunTimeout = 120s;
const char kClipEnd[] = "Cannot read from MindVision camera, exiting!";

struct AppRun {
    e2e::ProcessResult result;
    std::vector<std::string> trace;  // the virtual camera's call log

    int frames_read() const { return e2e::count_calls(trace, "CameraGetImageBuffer", " -> 0"); }
    int reads() const { return e2e::count_calls(trace, "CameraGetImageBuffer"); }
    bool link_connected() const { return e2e::has_line(result.out, "TTL connection established."); }
};

AppRun run_app(const e2e::TempDir& dir, e2e::Environment overrides) {
    const std::string trace = dir.file("trace.log");
    overrides["MVSIM_TRACE"] = trace;
    AppRun run;
    run.result =
        e2e::run_process({e2e::app_binary()}, e2e::app_environment(dir, overrides), kRunTimeout);
    run.trace = split_lines(e2e::read_file(trace));
    return run;
}

// The orderly end after the source ran dry: the failed read, no error, the link closed.
void expect_clip_end(const AppRun& run) {
    const e2e::ProcessResult& r = run.result;
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count_lines_starting_with(r.err, "Error: "), 0) << r.err;
    const std::vector<std::string> out = split_lines(r.out);
    ASSERT_GE(out.size(), 2u) << r.out;
    if (run.link_connected()) {
        EXPECT_EQ(out[out.size() - 2], kClipEnd);
        EXPECT_EQ(out.back(), "TTL connection closed.");
    } else {
        EXPECT_EQ(out.back(), kClipEnd);  // the device build without a port: nothing to close
    }
    EXPECT_EQ(run.reads(), run.frames_read() + 1) << "exactly one failed read ends the loop";
    EXPECT_EQ(e2e::count_calls(run.trace, "CameraUnInit"), 1);
}

void write_png(const std::string& path, const cv::Mat& image) {
    ASSERT_TRUE(cv::imwrite(path, image)) << path;
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

std::string png_bytes(const cv::Mat& image) {
    std::vector<unsigned char> buf;
    cv::imencode(".png", image, buf);
    return std::string(buf.begin(), buf.end());
}

cv::Mat scene(int index, cv::Size size = {640, 480}) {
    return mvsim::render_synthetic_frame(index, size);
}

// A folder of `count` scene frames named frame_000.png, frame_001.png, ...
std::string scene_folder(const e2e::TempDir& dir, int count, cv::Size size = {640, 480}) {
    const std::string folder = dir.file("frames");
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/frame_%03d.png", i);
        write_png(folder + name, scene(i, size));
    }
    return folder;
}

// ---------------------------------------------------------------- sources that end

struct EndingSource {
    const char* name;
    std::function<e2e::Environment(const e2e::TempDir&)> make;
    int frames;  // frames the program must get before the read that fails
};

void PrintTo(const EndingSource& c, std::ostream* os) { *os << c.name; }

class FaultSourceEnds : public testing::TestWithParam<EndingSource> {};

TEST_P(FaultSourceEnds, EveryFrameProcessedThenOrderlyShutdown) {
    const EndingSource& c = GetParam();
    e2e::TempDir dir;
    const AppRun run = run_app(dir, c.make(dir));
    expect_clip_end(run);
    EXPECT_EQ(run.frames_read(), c.frames);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultSourceEnds,
    testing::Values(EndingSource{"FolderRunsDry",
                                 [](const e2e::TempDir& d) {
                                     return e2e::Environment{{"MVSIM_SOURCE", scene_folder(d, 12)}};
                                 },
                                 12},
                    EndingSource{"VideoRunsDry",
                                 [](const e2e::TempDir& d) {
                                     const std::string path = d.file("clip.avi");
                                     cv::VideoWriter writer(
                                         path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                                         {640, 480});
                                     EXPECT_TRUE(writer.isOpened());
                                     for (int i = 0; i < 15; ++i) writer.write(scene(i));
                                     return e2e::Environment{{"MVSIM_SOURCE", path}};
                                 },
                                 15},
                    // The read time-out arrives in the middle of a source that has more to give.
                    EndingSource{"TimeoutMidFolder",
                                 [](const e2e::TempDir& d) {
                                     return e2e::Environment{{"MVSIM_SOURCE", scene_folder(d, 12)},
                                                             {"MVSIM_FRAMES", "5"}};
                                 },
                                 5},
                    EndingSource{"TimeoutInLoopedFolder",
                                 [](const e2e::TempDir& d) {
                                     return e2e::Environment{{"MVSIM_SOURCE", scene_folder(d, 4)},
                                                             {"MVSIM_LOOP", "1"},
                                                             {"MVSIM_FRAMES", "10"}};
                                 },
                                 10},
                    // The first read times out on a source that opened.
                    EndingSource{"TimeoutOnSyntheticFirstFrame",
                                 [](const e2e::TempDir&) {
                                     return e2e::Environment{{"MVSIM_FRAMES", "1"}};
                                 },
                                 1}),
    [](const testing::TestParamInfo<EndingSource>& info) { return info.param.name; });

// A source with no frame to give (or a mistyped path) fails the camera's
// opening, with one line naming the path, instead of a camera that opens at
// 0x0 or shows the synthetic scene in its place.
struct UnreadableSource {
    const char* name;
    std::function<std::string(const e2e::TempDir&)> make;  // the MVSIM_SOURCE value
};

void PrintTo(const UnreadableSource& c, std::ostream* os) { *os << c.name; }

class FaultSourceUnreadable : public testing::TestWithParam<UnreadableSource> {};

TEST_P(FaultSourceUnreadable, CameraFailsToOpenNamingThePath) {
    e2e::TempDir dir;
    const std::string source = GetParam().make(dir);
    const AppRun run = run_app(dir, {{"MVSIM_SOURCE", source}});
    const e2e::ProcessResult& r = run.result;
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255) << r.err;
    const std::vector<std::string> err = split_lines(r.err);
    EXPECT_EQ(count_lines_starting_with(r.err, "mvsim: cannot read source \"" + source + "\": "), 1)
        << r.err;
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "Cannot open MindVision camera!");
    EXPECT_EQ(e2e::count_calls(run.trace, "CameraGetImageBuffer"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultSourceUnreadable,
    testing::Values(
        UnreadableSource{"EmptyFolder", [](const e2e::TempDir& d) { return scene_folder(d, 0); }},
        UnreadableSource{"UnreadableVideo",
                         [](const e2e::TempDir& d) {
                             const std::string path = d.file("noise.avi");
                             write_bytes(path, std::string(5000, '\x17'));
                             return path;
                         }},
        UnreadableSource{"MistypedPath", [](const e2e::TempDir& d) { return d.file("match.mp4"); }},
        UnreadableSource{"Fifo",
                         [](const e2e::TempDir& d) {
                             const std::string path = d.file("pipe.png");
                             EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
                             return path;
                         }},
        UnreadableSource{"ZeroByteImage",
                         [](const e2e::TempDir& d) {
                             const std::string path = d.file("zero.png");
                             write_bytes(path, "");
                             return path;
                         }}),
    [](const testing::TestParamInfo<UnreadableSource>& info) { return info.param.name; });

// ---------------------------------------------------------------- corrupt files

TEST(FaultCorruptImage, UndecodableFilesInFolderAreSkippedAndTheRunGoesOn) {
    e2e::TempDir dir;
    const std::string folder = dir.file("frames");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string truncated = png_bytes(scene(1));
    truncated.resize(truncated.size() / 3);
    write_png(folder + "/a_good.png", scene(0));
    write_bytes(folder + "/b_garbage.png", std::string(4096, '\x5a'));
    write_bytes(folder + "/c_empty.jpg", "");
    write_bytes(folder + "/d_truncated.png", truncated);
    write_bytes(folder + "/e_bad_header.bmp", "BM" + std::string(60, '\0'));
    write_png(folder + "/f_good.png", scene(2));

    const AppRun run = run_app(dir, {{"MVSIM_SOURCE", folder}});
    expect_clip_end(run);
    EXPECT_EQ(run.frames_read(), 2) << "only the two decodable images become frames";
    EXPECT_EQ(count_lines_starting_with(run.result.err, "mvsim: skipping image"), 4)
        << run.result.err;
}

// OpenCV picks its decoder by the file's first bytes, not by its name: 128
// bytes and "DICM" make it a DICOM file, and the DICOM reader that Debian's
// OpenCV carries aborts the whole process on such a short stream. The folder
// source hands only PNG, JPEG, BMP and TIFF signatures to the decoder.
TEST(FaultCorruptImage, ForeignFormatBehindAnImageNameIsSkippedNotFatal) {
    e2e::TempDir dir;
    const std::string folder = dir.file("frames");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    write_png(folder + "/a_good.png", scene(0));
    write_bytes(folder + "/b_dicom.png", std::string(128, '\0') + "DICM");
    write_png(folder + "/c_good.png", scene(1));

    const AppRun run = run_app(dir, {{"MVSIM_SOURCE", folder}});
    expect_clip_end(run);
    EXPECT_EQ(run.frames_read(), 2);
}

// ---------------------------------------------------------------- odd frame sizes

// Two lit red bars of a plate on a dark 641x479 frame. The plate centre is
// placed so that offsets measured from (320.5, 239.5) truncate differently from
// offsets measured from a rounded centre.
cv::Mat odd_sized_plate_frame() {
    cv::Mat frame(479, 641, CV_8UC3, cv::Scalar(20, 20, 20));
    for (const cv::Point& c : {cv::Point(280, 250), cv::Point(321, 251)}) {
        cv::ellipse(frame, c, cv::Size(5, 22), 0, 0, 360, cv::Scalar(40, 40, 255), cv::FILLED);
    }
    return frame;
}

struct Offsets {
    int dx;
    int dy;
    bool operator==(const Offsets& o) const { return dx == o.dx && dy == o.dy; }
};

Offsets offsets_from(const cv::Point2f& point, const cv::Point2f& centre) {
    return {static_cast<int>(point.x - centre.x), static_cast<int>(point.y - centre.y)};
}

TEST(FaultOddFrameSize, OffsetsTruncateAgainstTheHalfPixelCentre) {
    const cv::Mat frame = odd_sized_plate_frame();
    ImagePreprocessor preprocessor;
    ArmorDetector detector;
    std::vector<LightBar> bars;
    std::vector<ArmorPlate> plates;
    detector.detect(preprocessor.get_mask(frame, "red"), "red", bars, plates);
    ASSERT_EQ(plates.size(), 1u) << "the fixture must show exactly one plate";
    const Offsets expected = offsets_from(plates[0].center, {320.5f, 239.5f});
    // The fixture only proves something if a whole-pixel centre would disagree.
    ASSERT_FALSE(expected == offsets_from(plates[0].center, {320.0f, 239.0f}));
    ASSERT_FALSE(expected == offsets_from(plates[0].center, {321.0f, 240.0f}));
    ASSERT_FALSE(expected == offsets_from(plates[0].center, {320.0f, 240.0f}));

    e2e::TempDir dir;
    const std::string folder = dir.file("frames");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    constexpr int kFrames = 16;  // messages on frames 0, 5, 10 and 15
    for (int i = 0; i < kFrames; ++i)
        write_png(folder + "/f" + std::to_string(100 + i) + ".png", frame);
    const AppRun run = run_app(dir, {{"MVSIM_SOURCE", folder}});
    expect_clip_end(run);
    EXPECT_EQ(run.frames_read(), kFrames);
    if (!run.link_connected())
        GTEST_SKIP() << "no serial port in this build, so no control messages";

    static const std::regex message(R"(Sending TTL data: s r (-?\d+) (-?\d+))");
    std::vector<Offsets> sent;
    for (const std::string& line : split_lines(run.result.out)) {
        std::smatch m;
        if (std::regex_match(line, m, message)) sent.push_back({std::stoi(m[1]), std::stoi(m[2])});
    }
    EXPECT_EQ(sent, std::vector<Offsets>(4, expected))
        << "expected s r " << expected.dx << " " << expected.dy << "\n"
        << run.result.out;
}

TEST(FaultOddFrameSize, FramesThatChangeSizeMidRunIncludingOnePixel) {
    const cv::Size sizes[] = {{641, 479}, {1, 1},     {2, 3}, {1280, 1024},
                              {7, 640},   {640, 480}, {1, 1}};
    e2e::TempDir dir;
    const std::string folder = dir.file("frames");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    int index = 0;
    for (const cv::Size& size : sizes) {
        write_png(folder + "/f" + std::to_string(10 + index) + ".png", scene(index, size));
        ++index;
    }
    const AppRun run = run_app(dir, {{"MVSIM_SOURCE", folder}});
    expect_clip_end(run);
    EXPECT_EQ(run.frames_read(), index);
}

}  // namespace
