// The virtual camera behind the stand-in SDK, driven through the SDK calls.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "CameraApi.h"
#include "MvSim.h"
#include "SyntheticScene.h"
#include "support/StreamCapture.h"
#include "support/TempFolder.h"
#include "support/VirtualCameraSetup.h"

namespace fs = std::filesystem;

namespace {

// A uniform image whose blue channel tells which one it is.
cv::Mat tagged(int tag, cv::Size size) { return cv::Mat(size, CV_8UC3, cv::Scalar(tag, 50, 60)); }

class VirtualCameraTest : public ::testing::Test {
protected:
    // The simulator's settings and the environment belong to the whole process, so both are put
    // back here, where it happens even after a failed ASSERT has left the test early.
    void TearDown() override {
        mvsim::reset();
        unsetenv("MVSIM_CAMERAS");
    }

    template <typename Tweak>
    void configure(Tweak tweak) {
        configure_unpaced_camera(tweak);
    }

    // Opens camera 0 and starts it, as the program does.
    CameraHandle open_camera() {
        CameraSdkInit(1);
        tSdkCameraDevInfo list[10];
        INT count = 10;
        // EXPECT and not ASSERT, because gtest's fatal macros need a function returning void. A
        // failure is recorded and the helper carries on to return its handle, which is -1 if
        // CameraInit never set it.
        EXPECT_EQ(CameraEnumerateDevice(list, &count), CAMERA_STATUS_SUCCESS);
        CameraHandle handle = -1;
        EXPECT_EQ(CameraInit(&list[0], -1, -1, &handle), CAMERA_STATUS_SUCCESS);
        CameraPlay(handle);
        return handle;
    }

    // One processed frame in the current output format, or an empty image.
    cv::Mat grab(CameraHandle handle, CameraSdkStatus* status_out = nullptr) {
        tSdkFrameHead head{};
        BYTE* raw = nullptr;
        const CameraSdkStatus status = CameraGetImageBuffer(handle, &head, &raw, 1000);
        if (status_out) *status_out = status;
        // A failed read hands out no buffer, so there is nothing to release on this path. Callers
        // tell the end of a clip by the empty image or by status_out.
        if (status != CAMERA_STATUS_SUCCESS) return {};
        // Three bytes per pixel is enough for either output format: a 6x4 frame takes 72 bytes as
        // BGR and only 24 as mono. The cast comes first so that the product is computed in size_t.
        std::vector<BYTE> out(static_cast<size_t>(head.iWidth) * head.iHeight * 3);
        EXPECT_EQ(CameraImageProcess(handle, raw, out.data(), &head), CAMERA_STATUS_SUCCESS);
        // Read after CameraImageProcess has been given the header, so that the type follows the
        // output format. A mono sensor asked for BGR8, for example, has to come out with three
        // channels.
        const int type = head.uiMediaType == CAMERA_MEDIA_TYPE_MONO8 ? CV_8UC1 : CV_8UC3;
        // The inner Mat only points into `out`, which is freed on return; without the clone the
        // caller would hold dangling pixels.
        cv::Mat frame = cv::Mat(head.iHeight, head.iWidth, type, out.data()).clone();
        EXPECT_EQ(CameraReleaseImageBuffer(handle, raw), CAMERA_STATUS_SUCCESS);
        return frame;
    }

    // Tags (blue channel) of every frame until the first time-out.
    std::vector<int> drain_tags(CameraHandle handle, int limit = 50) {
        std::vector<int> tags;
        // The limit keeps a source that never times out, such as a looping one without a frame
        // limit, from holding the test forever.
        for (int i = 0; i < limit; ++i) {
            CameraSdkStatus status = 0;
            const cv::Mat frame = grab(handle, &status);
            if (status != CAMERA_STATUS_SUCCESS) {
                EXPECT_EQ(status, CAMERA_STATUS_TIME_OUT);
                break;
            }
            // Reads three-channel pixels, so the camera must be putting out BGR. The first pixel
            // is enough because tagged images are uniform.
            tags.push_back(frame.at<cv::Vec3b>(0, 0)[0]);
        }
        return tags;
    }

    cv::Size query_resolution(CameraHandle handle) {
        tSdkImageResolution r{};
        EXPECT_EQ(CameraGetImageResolution(handle, &r), CAMERA_STATUS_SUCCESS);
        return {r.iWidth, r.iHeight};
    }

    // Returns the status unchecked, since some tests expect a refusal. The field of view is set to
    // the same size as the image, and the remaining fields stay zero.
    CameraSdkStatus request_resolution(CameraHandle handle, int width, int height) {
        tSdkImageResolution r{};
        r.iIndex = 0xFF;
        r.iWidth = r.iWidthFOV = width;
        r.iHeight = r.iHeightFOV = height;
        return CameraSetImageResolution(handle, &r);
    }
};

TEST_F(VirtualCameraTest, SyntheticSceneFollowsTheResolutionAndExposure) {
    configure([](mvsim::Config&) {});
    const CameraHandle h = open_camera();
    EXPECT_EQ(query_resolution(h), cv::Size(1280, 1024))
        << "the sensor's own size before any request";
    ASSERT_EQ(request_resolution(h, 640, 480), CAMERA_STATUS_SUCCESS);
    EXPECT_EQ(query_resolution(h), cv::Size(640, 480));
    CameraSetExposureTime(h, 4000.0);
    const cv::Mat frame0 = grab(h);
    // NORM_INF is the largest difference of any channel of any pixel, so 0.0 demands an identical
    // image. Index 0 also shows that the scene starts at its first frame.
    EXPECT_EQ(cv::norm(frame0, mvsim::render_synthetic_frame(0, {640, 480}, 4000.0), cv::NORM_INF),
              0.0);
    // Changed between two reads: frame 1 must already show the new exposure, so a frame rendered
    // ahead with the old one would fail here.
    CameraSetExposureTime(h, 10000.0);
    const cv::Mat frame1 = grab(h);
    EXPECT_EQ(cv::norm(frame1, mvsim::render_synthetic_frame(1, {640, 480}, 10000.0), cv::NORM_INF),
              0.0);
    EXPECT_EQ(CameraUnInit(h), CAMERA_STATUS_SUCCESS);
}

TEST_F(VirtualCameraTest, RefusedResolutionKeepsTheSensorSize) {
    configure([](mvsim::Config& c) { c.refuse_resolution = true; });
    const CameraHandle h = open_camera();
    EXPECT_NE(request_resolution(h, 640, 480), CAMERA_STATUS_SUCCESS);
    EXPECT_EQ(query_resolution(h), cv::Size(1280, 1024));
    EXPECT_EQ(grab(h).size(), cv::Size(1280, 1024));
}

TEST_F(VirtualCameraTest, FrameLimitEndsTheClipWithTimeOuts) {
    configure([](mvsim::Config& c) { c.frames = 3; });
    const CameraHandle h = open_camera();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(grab(h).empty()) << "frame " << i;
    // Read twice, to show that the end of the clip is lasting and not a single missed frame.
    for (int i = 0; i < 2; ++i) {
        CameraSdkStatus status = 0;
        EXPECT_TRUE(grab(h, &status).empty());
        EXPECT_EQ(status, CAMERA_STATUS_TIME_OUT);
    }
    // Queued frames come on top of the clip.
    mvsim::queue_frame(tagged(9, {8, 6}));
    EXPECT_EQ(drain_tags(h), std::vector<int>{9});
}

TEST_F(VirtualCameraTest, FolderSourceDeliversImagesInNameOrderAtNativeSize) {
    TempFolder dir("mvsim-test");
    const cv::Size native(641, 479);
    // Written with b before a, so delivery in order of creation would start with 20 instead of 10.
    // The upper-case extension of c.PNG must be recognised as well.
    cv::imwrite(dir.file("b.png"), tagged(20, native));
    cv::imwrite(dir.file("a.png"), tagged(10, native));
    cv::imwrite(dir.file("c.PNG"), tagged(30, native));
    cv::imwrite(dir.file("d.bmp"), tagged(40, native));
    std::ofstream(dir.file("broken.png")) << "not an image";
    std::ofstream(dir.file("notes.txt")) << "ignored";
    configure([&](mvsim::Config& c) { c.source = dir.path(); });
    // Set up before the camera opens, so that lines printed while the folder is being read are
    // caught too.
    StreamCapture err(std::cerr);
    const CameraHandle h = open_camera();
    EXPECT_EQ(query_resolution(h), native);
    EXPECT_NE(request_resolution(h, 640, 480), CAMERA_STATUS_SUCCESS)
        << "a file source cannot rescale";
    // Asking for the size the images already have needs no rescaling and is accepted.
    EXPECT_EQ(request_resolution(h, 641, 479), CAMERA_STATUS_SUCCESS);
    EXPECT_EQ(query_resolution(h), native);
    EXPECT_EQ(drain_tags(h), (std::vector<int>{10, 20, 30, 40}));
    // The whole text is compared: the broken image gets exactly one line, while notes.txt is
    // passed over without a word.
    EXPECT_EQ(err.text(), "mvsim: skipping image \"" + dir.file("broken.png") +
                              "\": not a png, jpeg, bmp or tiff image\n");
}

TEST_F(VirtualCameraTest, LoopAndFrameLimitCombineOnFileSources) {
    TempFolder dir("mvsim-test");
    cv::imwrite(dir.file("1.png"), tagged(1, {16, 12}));
    cv::imwrite(dir.file("2.png"), tagged(2, {16, 12}));
    struct Case {
        bool loop;
        long long frames;
        std::vector<int> tags;
    };
    // A limit of -1 means none. Without looping the clip ends at the shorter of the limit and the
    // two images, so 5 still gives {1, 2}; with looping the images repeat until the limit, giving
    // {1, 2, 1, 2, 1}.
    for (const Case& c : {Case{false, -1, {1, 2}}, Case{false, 1, {1}}, Case{false, 5, {1, 2}},
                          Case{true, 5, {1, 2, 1, 2, 1}}}) {
        configure([&](mvsim::Config& config) {
            config.source = dir.path();
            config.loop = c.loop;
            config.frames = c.frames;
        });
        const CameraHandle h = open_camera();
        EXPECT_EQ(drain_tags(h), c.tags) << "loop " << c.loop << " frames " << c.frames;
    }
}

TEST_F(VirtualCameraTest, SingleImageAndVideoFilesAreClipsOfTheirOwnLength) {
    TempFolder dir("mvsim-test");
    cv::imwrite(dir.file("still.jpg"), tagged(100, {33, 21}));
    configure([&](mvsim::Config& c) { c.source = dir.file("still.jpg"); });
    CameraHandle h = open_camera();
    // Only the size is compared, since JPEG is lossy and need not keep the tag value exactly.
    EXPECT_EQ(grab(h).size(), cv::Size(33, 21));
    EXPECT_TRUE(grab(h).empty());

    cv::VideoWriter writer(dir.file("clip.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                           {96, 64});
    // Skipping ends the test here, but the still image above has been checked by then.
    if (!writer.isOpened()) GTEST_SKIP() << "no video encoder available";
    for (int i = 0; i < 4; ++i) writer.write(tagged(60 * i, {96, 64}));
    // Finishes the file on disk; the camera must not open it while the writer still has parts of
    // it to write.
    writer.release();
    configure([&](mvsim::Config& c) { c.source = dir.file("clip.avi"); });
    h = open_camera();
    EXPECT_EQ(query_resolution(h), cv::Size(96, 64));
    int frames = 0;
    while (!grab(h).empty()) ++frames;
    EXPECT_EQ(frames, 4);
}

// A source that cannot give a frame must not open as a camera delivering
// nothing (or the synthetic scene): CameraInit fails after one line naming
// the path, and the program reports that it cannot open the camera.
TEST_F(VirtualCameraTest, SourcesWithoutAReadableFrameFailToOpen) {
    TempFolder dir("mvsim-test");
    // Returns the full path, so that an entry of the table below can create its file and name it
    // as the source in one expression.
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir.file(name), std::ios::binary) << bytes;
        return dir.file(name);
    };
    std::vector<unsigned char> png;
    cv::imencode(".png", tagged(1, {8, 8}), png);
    // The cut copies of this start like a PNG, with the 8-byte signature and the 25-byte header
    // chunk, but stop before the end. They therefore get past a look at the first bytes and must
    // be refused on decoding.
    const std::string png_text(png.begin(), png.end());
    fs::create_directories(dir.file("empty"));
    fs::create_directories(dir.file("texts"));
    write("texts/a.txt", "words");
    fs::create_directories(dir.file("broken"));
    write("broken/a.png", png_text.substr(0, 40));
    // Opening a FIFO for reading blocks until a writer appears, and none ever does here. The kind
    // of file has to be checked before it is opened, or this case hangs.
    const std::string fifo = dir.file("pipe.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string source;
        std::string reason;
    };
    // Several entries carry an extension that does not fit their content, such as a playlist named
    // .avi, so the refusal has to come from the bytes and not from the name.
    const Case cases[] = {
        {dir.file("no-such-clip.mp4"), "not found"},
        {write("junk.mp4", "not a video"), "not an AVI, MP4/MOV or MKV video"},
        {write("anim.mp4", "GIF89a\x01\x00\x01\x00"), "not an AVI, MP4/MOV or MKV video"},
        {write("list.avi", "#EXTM3U\n#EXTINF:1,\nother.avi\n"), "not an AVI, MP4/MOV or MKV video"},
        {write("zero.png", ""), "empty file"},
        {write("cut.png", png_text.substr(0, 60)), "not a decodable image"},
        {dir.file("empty"), "no image files"},
        {dir.file("texts"), "no image files"},
        {dir.file("broken"), "no readable image"},
        {fifo, "not a regular file (a FIFO)"},
        {"/dev/null", "not a regular file (a device)"},
    };
    for (const Case& c : cases) {
        configure([&](mvsim::Config& config) { config.source = c.source; });
        // Made anew for each source, so that the line count below covers this attempt alone.
        StreamCapture err(std::cerr);
        CameraSdkInit(1);
        tSdkCameraDevInfo list[1];
        INT count = 1;
        ASSERT_EQ(CameraEnumerateDevice(list, &count), CAMERA_STATUS_SUCCESS);
        CameraHandle handle = -1;
        EXPECT_EQ(CameraInit(&list[0], -1, -1, &handle), CAMERA_STATUS_FAILED) << c.source;
        // A failed open must not leave a handle behind.
        EXPECT_EQ(mvsim::open_handle_count(), 0) << c.source;
        // One line, after the lines of the images a folder skipped.
        std::string text = err.text();
        const std::string prefix = "mvsim: cannot read source \"" + c.source + "\": ";
        // The broken folder first reports the image it skipped; this drops that line. If there
        // were no newline, npos + 1 would wrap to 0 and leave the text whole.
        if (c.source == dir.file("broken")) text = text.substr(text.find("\n") + 1);
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // starts-with test.
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.source << ": " << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

// An absurdly slow pace must neither overflow the clock nor hang the read.
TEST_F(VirtualCameraTest, SlowestPacesTimeOutWithinTheReadTimeout) {
    // At 1e-9 frames per second the next frame is 1e9 seconds away, about 32 years, which still
    // fits in 64-bit nanoseconds. At 1e-300 it no longer does, and 5e-324 is the smallest positive
    // double, whose reciprocal is infinite.
    for (const double fps : {1e-300, 1e-9, 5e-324}) {
        configure([&](mvsim::Config& c) { c.fps = fps; });
        const CameraHandle h = open_camera();
        EXPECT_FALSE(grab(h).empty()) << fps;  // the first frame is never held back
        tSdkFrameHead head{};
        BYTE* raw = nullptr;
        EXPECT_EQ(CameraGetImageBuffer(h, &head, &raw, 1), CAMERA_STATUS_TIME_OUT) << fps;
        mvsim::reset();
    }
}

TEST_F(VirtualCameraTest, RealFootageFolderKeepsItsOddSize) {
    const std::string folder = std::string(ARMOR_DATA_DIR) + "/real/purdue/easy";
    // The footage is optional, so a checkout without it skips the test instead of failing.
    if (!fs::is_directory(folder)) GTEST_SKIP() << "real footage not present";
    configure([&](mvsim::Config& c) {
        c.source = folder;
        c.frames = 2;
    });
    const CameraHandle h = open_camera();
    EXPECT_EQ(query_resolution(h), cv::Size(1288, 720));
    EXPECT_EQ(grab(h).size(), cv::Size(1288, 720));
}

TEST_F(VirtualCameraTest, ImageProcessHonoursTheOutputFormat) {
    struct Case {
        bool mono_sensor;
        UINT format;
        int type;
    };
    // Covers both sensor kinds with both output formats, so each conversion is tried in each
    // direction as well as the two cases that need none.
    for (const Case& c : {Case{false, CAMERA_MEDIA_TYPE_BGR8, CV_8UC3},
                          Case{false, CAMERA_MEDIA_TYPE_MONO8, CV_8UC1},
                          Case{true, CAMERA_MEDIA_TYPE_MONO8, CV_8UC1},
                          Case{true, CAMERA_MEDIA_TYPE_BGR8, CV_8UC3}}) {
        configure([&](mvsim::Config& config) { config.mono = c.mono_sensor; });
        const CameraHandle h = open_camera();
        tSdkCameraCapbility capability{};
        ASSERT_EQ(CameraGetCapability(h, &capability), CAMERA_STATUS_SUCCESS);
        EXPECT_EQ(capability.sIspCapacity.bMonoSensor != 0, c.mono_sensor);
        CameraSetIspOutFormat(h, c.format);
        mvsim::queue_frame(cv::Mat(4, 6, CV_8UC3, cv::Scalar(90, 90, 90)));
        const cv::Mat frame = grab(h);
        EXPECT_EQ(frame.type(), c.type)
            << "mono sensor " << c.mono_sensor << " format " << c.format;
        EXPECT_EQ(frame.size(), cv::Size(6, 4));
        // Blue, green and red are all 90, so a weighted grey value is 90 too and the check does
        // not depend on the weights. For BGR output this reads the blue byte.
        EXPECT_EQ(frame.at<uchar>(0, 0), 90) << "grey stays grey through the conversions";
    }
}

TEST_F(VirtualCameraTest, RawBuffersStayValidUntilReleasedAndAreTracked) {
    configure([](mvsim::Config&) {});
    const CameraHandle h = open_camera();
    // Two frames are queued so that two buffers can be out at once, with different tags to show
    // whether the second read overwrote the first.
    mvsim::queue_frame(tagged(11, {4, 4}));
    mvsim::queue_frame(tagged(22, {4, 4}));
    tSdkFrameHead head1{}, head2{};
    BYTE* raw1 = nullptr;
    BYTE* raw2 = nullptr;
    ASSERT_EQ(CameraGetImageBuffer(h, &head1, &raw1, 1000), CAMERA_STATUS_SUCCESS);
    ASSERT_EQ(CameraGetImageBuffer(h, &head2, &raw2, 1000), CAMERA_STATUS_SUCCESS);
    EXPECT_EQ(mvsim::outstanding_buffer_count(), 2);
    EXPECT_EQ(raw1[0], 11) << "the first buffer is intact while the second is out";
    EXPECT_EQ(CameraReleaseImageBuffer(h, raw1), CAMERA_STATUS_SUCCESS);
    EXPECT_NE(CameraReleaseImageBuffer(h, raw1), CAMERA_STATUS_SUCCESS) << "released twice";
    BYTE out[4 * 4 * 3];
    // raw1 still holds its old, non-null address, so the refusal has to come from the record of
    // which buffers are out.
    EXPECT_NE(CameraImageProcess(h, raw1, out, &head1), CAMERA_STATUS_SUCCESS)
        << "processing a released buffer";
    // The refused second release must not be counted: raw2 is still out.
    EXPECT_EQ(mvsim::outstanding_buffer_count(), 1);
    // Closing the camera takes back what it still had out.
    EXPECT_EQ(CameraUnInit(h), CAMERA_STATUS_SUCCESS);
    EXPECT_EQ(mvsim::outstanding_buffer_count(), 0);
    EXPECT_EQ(mvsim::open_handle_count(), 0);
}

TEST_F(VirtualCameraTest, UnknownHandlesAndMissingDevicesAreRefused) {
    configure([](mvsim::Config&) {});
    EXPECT_EQ(CameraUnInit(42), CAMERA_STATUS_INVALID_HANDLE);
    EXPECT_EQ(CameraPlay(-1), CAMERA_STATUS_INVALID_HANDLE);
    const CameraHandle h = open_camera();
    EXPECT_EQ(CameraUnInit(h), CAMERA_STATUS_SUCCESS);
    EXPECT_EQ(CameraUnInit(h), CAMERA_STATUS_INVALID_HANDLE) << "a handle closes once";
    tSdkCameraDevInfo stranger{};
    CameraHandle handle = -1;
    // A zeroed record that enumeration never filled in. The output handle must keep its -1, so
    // that a caller cannot take it for an open camera.
    EXPECT_NE(CameraInit(&stranger, -1, -1, &handle), CAMERA_STATUS_SUCCESS);
    EXPECT_EQ(handle, -1);
}

TEST_F(VirtualCameraTest, EnumerationNeverFillsMoreRecordsThanOffered) {
    configure([](mvsim::Config& c) { c.cameras = 10; });
    // The count goes in as the room in the list and comes out as the records filled. Ten cameras
    // with room for three must give 3, since a fourth record would be written past the array.
    tSdkCameraDevInfo list[3];
    INT count = 3;
    EXPECT_EQ(CameraEnumerateDevice(list, &count), CAMERA_STATUS_SUCCESS);
    EXPECT_EQ(count, 3);
    configure([](mvsim::Config& c) { c.cameras = 0; });
    count = 3;
    // Finding no camera is reported as a failure as well as by a count of 0.
    EXPECT_NE(CameraEnumerateDevice(list, &count), CAMERA_STATUS_SUCCESS);
    EXPECT_EQ(count, 0);
}

TEST_F(VirtualCameraTest, TraceFileHoldsTheCallLog) {
    TempFolder dir("mvsim-test");
    configure([&](mvsim::Config& c) { c.trace_path = dir.file("trace.txt"); });
    const CameraHandle h = open_camera();
    CameraSetExposureTime(h, 4000.0);
    CameraUnInit(h);
    // Copied before the reset, so that the comparison does not depend on what the reset does to
    // the log.
    const std::vector<std::string> log = mvsim::call_log();
    mvsim::reset();  // closes the trace file
    std::ifstream trace(dir.file("trace.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(trace, line);) lines.push_back(line);
    EXPECT_EQ(lines, log);
    // Entries 0 to 3 are the calls open_camera makes: init, enumerate, open and play. Another SDK
    // call in that helper would shift this index.
    EXPECT_EQ(lines.at(4), "CameraSetExposureTime(1, 4000) -> 0");
}

struct EnvCase {
    const char* variable;
    const char* value;
    const char* stderr_text;  // empty: accepted
};

// gtest finds this through the argument's namespace and uses it to show the parameter in messages,
// where it would otherwise print the struct's raw bytes.
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.variable << "=\"" << c.value << "\""; }

// Adds a parameter to the existing fixture. TestWithParam would not do here, as it brings in
// ::testing::Test a second time.
class VirtualCameraEnvTest : public VirtualCameraTest,
                             public ::testing::WithParamInterface<EnvCase> {
protected:
    // The base class clears only MVSIM_CAMERAS, so the variable of this case is removed first;
    // otherwise it would reach later tests in the same process.
    void TearDown() override {
        unsetenv(GetParam().variable);
        VirtualCameraTest::TearDown();
    }
};

TEST_P(VirtualCameraEnvTest, BadValueGivesOneLineNamingTheReplacement) {
    setenv(GetParam().variable, GetParam().value, 1);
    StreamCapture err(std::cerr);
    const mvsim::Config config = mvsim::config_from_environment();
    EXPECT_EQ(err.text(), GetParam().stderr_text);
    // Empty text marks an accepted value, which may well differ from the default, so the
    // comparison below does not apply to it.
    if (std::string(GetParam().stderr_text).empty()) return;
    // The value used instead is the default.
    const mvsim::Config defaults;
    EXPECT_EQ(config.cameras, defaults.cameras);
    EXPECT_EQ(config.source, defaults.source);
    EXPECT_EQ(config.frames, defaults.frames);
    EXPECT_EQ(config.fps, defaults.fps);
    EXPECT_EQ(config.loop, defaults.loop);
    EXPECT_EQ(config.init_status, defaults.init_status);
}

// Many values sit on either side of a limit: 10 cameras pass and 11 do not, 0.0001 frames per
// second passes and 0.00001 does not. Others overflow: 18446744073709551617 is 2^64 + 1 and would
// wrap to a valid-looking 1, while 1e400 is too large for a double.
INSTANTIATE_TEST_SUITE_P(
    Values, VirtualCameraEnvTest,
    ::testing::Values(
        EnvCase{"MVSIM_CAMERAS", "11", "mvsim: bad MVSIM_CAMERAS=\"11\"; using 1\n"},
        EnvCase{"MVSIM_CAMERAS", "-1", "mvsim: bad MVSIM_CAMERAS=\"-1\"; using 1\n"},
        EnvCase{"MVSIM_CAMERAS", "2x", "mvsim: bad MVSIM_CAMERAS=\"2x\"; using 1\n"},
        EnvCase{"MVSIM_CAMERAS", "10", ""},
        EnvCase{"MVSIM_FRAMES", "-5", "mvsim: bad MVSIM_FRAMES=\"-5\"; using unlimited\n"},
        EnvCase{"MVSIM_FRAMES", "0", ""},
        EnvCase{"MVSIM_FPS", "fast", "mvsim: bad MVSIM_FPS=\"fast\"; using 30\n"},
        EnvCase{"MVSIM_FPS", "nan", "mvsim: bad MVSIM_FPS=\"nan\"; using 30\n"},
        EnvCase{"MVSIM_FPS", "0", ""},
        EnvCase{"MVSIM_LOOP", "yes", "mvsim: bad MVSIM_LOOP=\"yes\"; using 0\n"},
        EnvCase{"MVSIM_MONO", "2", "mvsim: bad MVSIM_MONO=\"2\"; using 0\n"},
        EnvCase{"MVSIM_REFUSE_RESOLUTION", "true",
                "mvsim: bad MVSIM_REFUSE_RESOLUTION=\"true\"; using 0\n"},
        EnvCase{"MVSIM_INIT_STATUS", "-1e3", "mvsim: bad MVSIM_INIT_STATUS=\"-1e3\"; using 0\n"},
        EnvCase{"MVSIM_CAPABILITY_STATUS", "99999999999",
                "mvsim: bad MVSIM_CAPABILITY_STATUS=\"99999999999\"; using 0\n"},
        EnvCase{"MVSIM_FPS", "1e-300", "mvsim: bad MVSIM_FPS=\"1e-300\"; using 30\n"},
        EnvCase{"MVSIM_FPS", "0.00001", "mvsim: bad MVSIM_FPS=\"0.00001\"; using 30\n"},
        EnvCase{"MVSIM_FPS", "-0.5", "mvsim: bad MVSIM_FPS=\"-0.5\"; using 30\n"},
        EnvCase{"MVSIM_FPS", "1e400", "mvsim: bad MVSIM_FPS=\"1e400\"; using 30\n"},
        EnvCase{"MVSIM_FPS", "0.0001", ""}, EnvCase{"MVSIM_FPS", "1e308", ""},
        EnvCase{"MVSIM_FRAMES", "9223372036854775808",
                "mvsim: bad MVSIM_FRAMES=\"9223372036854775808\"; using unlimited\n"},
        EnvCase{"MVSIM_FRAMES", "9223372036854775807", ""},
        EnvCase{"MVSIM_CAMERAS", "18446744073709551617",
                "mvsim: bad MVSIM_CAMERAS=\"18446744073709551617\"; using 1\n"},
        EnvCase{"MVSIM_INIT_STATUS", "-2147483649",
                "mvsim: bad MVSIM_INIT_STATUS=\"-2147483649\"; using 0\n"},
        EnvCase{"MVSIM_INIT_STATUS", "-2147483648", ""}));

// A mistyped MVSIM_SOURCE is kept as given, so the camera refuses to open
// instead of quietly showing the synthetic scene.
TEST_F(VirtualCameraTest, MistypedSourceVariableIsKeptForTheCameraToRefuse) {
    setenv("MVSIM_SOURCE", "/no/such/clip.mp4", 1);
    StreamCapture err(std::cerr);
    const mvsim::Config config = mvsim::config_from_environment();
    // Removed as soon as it has been read, because TearDown does not clear this variable.
    unsetenv("MVSIM_SOURCE");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(config.source, "/no/such/clip.mp4");
}

TEST_F(VirtualCameraTest, ConfigureAndResetOverrideTheEnvironment) {
    setenv("MVSIM_CAMERAS", "0", 1);
    EXPECT_EQ(mvsim::config_from_environment().cameras, 0);
    // The variable is still set to 0 during the calls below, so finding one camera shows that the
    // default was used.
    mvsim::reset();  // defaults, the environment is not read again
    tSdkCameraDevInfo list[10];
    INT count = 10;
    EXPECT_EQ(CameraEnumerateDevice(list, &count), CAMERA_STATUS_SUCCESS);
    EXPECT_EQ(count, 1);
    mvsim::Config config;
    config.cameras = 4;
    mvsim::configure(config);
    // The last call left the count at 1; unless it is raised again, only one of the four cameras
    // could be listed.
    count = 10;
    CameraEnumerateDevice(list, &count);
    EXPECT_EQ(count, 4);
}

}  // namespace
