// MindVisionCamera against the virtual camera of the stand-in SDK.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "MindVisionCamera.h"
#include "MvSim.h"
#include "support/StreamCapture.h"
#include "support/TempFolder.h"
#include "support/VirtualCameraSetup.h"

namespace {

// The function names of the call log, without arguments and status.
std::vector<std::string> call_names(const std::vector<std::string>& log) {
    std::vector<std::string> names;
    // Cuts at the first opening bracket, so "CameraInit(0, -1, -1) -> 0" becomes "CameraInit". A
    // line without a bracket is kept whole, because find then returns npos.
    for (const std::string& line : log) names.push_back(line.substr(0, line.find('(')));
    return names;
}

// Compares whole names after the cut, so counting "CameraInit" does not pick up "CameraSdkInit" as
// a substring search would.
long count_calls(const std::string& name) {
    const std::vector<std::string> names = call_names(mvsim::call_log());
    return std::count(names.begin(), names.end(), name);
}

bool logged(const std::string& line_prefix) {
    for (const std::string& line : mvsim::call_log()) {
        // rfind with start position 0 can match only at the beginning of the line, which makes
        // this a starts-with test. Callers close the argument list in the prefix where the value
        // matters: "CameraSetExposureTime(1, 4000)" cannot match a call with 40000.
        if (line.rfind(line_prefix, 0) == 0) return true;
    }
    return false;
}

// The simulator is reached through free functions, so its state is shared by the whole process.
// Each test therefore starts from the unpaced configuration and resets the simulator at the end. A
// camera local to a test body is already destroyed when TearDown runs.
class CameraTest : public ::testing::Test {
protected:
    void SetUp() override { configure_unpaced_camera(); }
    void TearDown() override { mvsim::reset(); }

    // Takes any callable that edits an mvsim::Config. Call it before constructing the camera,
    // since the constructor already enumerates devices, opens one and sets its resolution.
    template <typename Tweak>
    void configure(Tweak tweak) {
        configure_unpaced_camera(tweak);
    }
};

TEST_F(CameraTest, ConstructionPrintsProgressAndConfiguresForRed) {
    // The capture has to exist before the camera, because the constructor itself prints the text
    // compared below.
    ConsoleCapture console;
    MindVisionCamera camera(0, "red");
    EXPECT_EQ(console.out(),
              "CameraEnumerateDevice returned: 0\n"
              "Found 1 cameras\n"
              "Initializing camera 0: MVSIM Virtual Camera 0\n"
              "CameraInit returned: 0\n"
              "Default resolution query returned: 0\n"
              "Successfully set camera resolution to: 640x480\n"
              "Initialized camera with resolution: 640x480\n"
              "Confirmed camera resolution: 640x480\n");
    EXPECT_EQ(console.err(), "");
    EXPECT_TRUE(camera.is_opened);
    EXPECT_GE(camera.camera_handle, 0);
    EXPECT_EQ(camera.target_color, "red");
    EXPECT_EQ(camera.width, 640);
    EXPECT_EQ(camera.height, 480);
}

TEST_F(CameraTest, SdkCallsOverARunComeInTheDocumentedOrder) {
    {
        // The inner scope ends before the log is read, so the destructor has run as well. A second
        // CameraUnInit from it would appear after the one from release() and break the comparison.
        ConsoleCapture console;
        MindVisionCamera camera(0, "red");
        cv::Mat frame;
        ASSERT_TRUE(camera.read_frame(frame));
        ASSERT_TRUE(camera.read_frame(frame));
        camera.release();
    }
    // CameraSetAeState and CameraSetImageResolution are expected twice: once while opening and
    // once from set_cam_params. Each frame adds a get, process and release triple, so a buffer
    // goes back before the next one is fetched.
    const std::vector<std::string> expected{
        "CameraSdkInit", "CameraEnumerateDevice", "CameraInit", "CameraGetCapability",
        "CameraSetIspOutFormat", "CameraPlay", "CameraGetImageResolution",
        "CameraSetImageResolution", "CameraSetAeState", "CameraSetFrameSpeed",
        // set_cam_params
        "CameraSetAeState", "CameraSetExposureTime", "CameraSetWbMode", "CameraSetOnceWB",
        "CameraSetTriggerMode", "CameraSetImageResolution",
        // two frames
        "CameraGetImageBuffer", "CameraImageProcess", "CameraReleaseImageBuffer",
        "CameraGetImageBuffer", "CameraImageProcess", "CameraReleaseImageBuffer", "CameraUnInit"};
    const std::vector<std::string> log = mvsim::call_log();
    EXPECT_EQ(call_names(log), expected);
    // The arguments that matter: BGR output, AE on then off, red exposure,
    // manual white balance, free-running trigger, 1000 ms read timeout.
    const std::vector<std::string> expected_args{"CameraSdkInit(1)",
                                                 "CameraEnumerateDevice(10)",
                                                 "CameraInit(0, -1, -1)",
                                                 "CameraGetCapability(1)",
                                                 "CameraSetIspOutFormat(1, 0x02180015)",
                                                 "CameraPlay(1)",
                                                 "CameraGetImageResolution(1)",
                                                 "CameraSetImageResolution(1, 640x480)",
                                                 "CameraSetAeState(1, 1)",
                                                 "CameraSetFrameSpeed(1, 10)",
                                                 "CameraSetAeState(1, 0)",
                                                 "CameraSetExposureTime(1, 10000)",
                                                 "CameraSetWbMode(1, 0)",
                                                 "CameraSetOnceWB(1)",
                                                 "CameraSetTriggerMode(1, 0)",
                                                 "CameraSetImageResolution(1, 640x480)",
                                                 "CameraGetImageBuffer(1, 1000)"};
    // Cutting at " -> " drops the returned status and leaves name and arguments. The 17 entries
    // end with the first CameraGetImageBuffer; the calls after it are checked by name alone.
    for (size_t i = 0; i < expected_args.size(); ++i) {
        EXPECT_EQ(log[i].substr(0, log[i].find(" -> ")), expected_args[i]) << "call " << i;
    }
    EXPECT_EQ(mvsim::open_handle_count(), 0);
    EXPECT_EQ(mvsim::outstanding_buffer_count(), 0);
}

// One way for opening to fail. The camera count and the two statuses go into the simulator's
// Config, where 0 lets the call succeed, and cam_id goes to the constructor. stderr_text is the
// complete expected error output, not a fragment.
struct OpenFailure {
    const char* name;
    int cameras;
    int init_status;
    int capability_status;
    int cam_id;
    const char* stderr_text;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// OpenFailure. Without it a failing row would be printed as raw bytes.
void PrintTo(const OpenFailure& f, std::ostream* os) { *os << f.name; }

class CameraOpenFailureTest : public CameraTest,
                              public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(CameraOpenFailureTest, PrintsItsLineThrowsAndLeavesNoHandleOpen) {
    const OpenFailure& failure = GetParam();
    configure([&](mvsim::Config& c) {
        c.cameras = failure.cameras;
        c.init_status = failure.init_status;
        c.capability_status = failure.capability_status;
    });
    ConsoleCapture console;
    // A hand-written try block lets the message be checked along with the type. ADD_FAILURE covers
    // a constructor that returns normally, and an exception of another type leaves the test body
    // and is reported by GoogleTest as a failure.
    try {
        MindVisionCamera camera(failure.cam_id, "red");
        ADD_FAILURE() << "constructor returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot initialize MindVision camera!");
    }
    EXPECT_EQ(console.err(), failure.stderr_text);
    // The count is printed before any of these failures is raised, even when it is zero: the
    // NoCamera row expects "Found 0 cameras".
    EXPECT_NE(console.out().find("Found " + std::to_string(failure.cameras) + " cameras\n"),
              std::string::npos);
    // A handle opened before the failure is closed by the constructor itself.
    EXPECT_EQ(mvsim::open_handle_count(), 0);
    // The capability query follows a successful CameraInit, so its count tells whether a handle
    // was opened. Both counts are 0 when there is no camera, the id is out of range or init fails,
    // and both are 1 in the CapabilityFails row.
    EXPECT_EQ(count_calls("CameraUnInit"), count_calls("CameraGetCapability"));
}

// Valid ids run from 0 to count - 1, so id 2 with 2 cameras is the first one too high. The lambda
// at the end turns the row name into part of the test name, so names must be unique and made of
// characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Rows, CameraOpenFailureTest,
    ::testing::Values(OpenFailure{"NoCamera", 0, 0, 0, 0, "No MindVision cameras found!\n"},
                      OpenFailure{"IdEqualToCount", 2, 0, 0, 2,
                                  "Camera ID 2 not found! Only 2 cameras detected.\n"},
                      OpenFailure{"NegativeId", 1, 0, 0, -1,
                                  "Camera ID -1 not found! Only 1 cameras detected.\n"},
                      OpenFailure{"FarNegativeId", 3, 0, 0, -100000,
                                  "Camera ID -100000 not found! Only 3 cameras detected.\n"},
                      OpenFailure{"InitFails", 1, -13, 0, 0,
                                  "Failed to initialize camera! Error code: -13\n"},
                      OpenFailure{"CapabilityFails", 1, 0, -7, 0,
                                  "Failed to get camera capability! Error code: -7\n"}),
    [](const ::testing::TestParamInfo<OpenFailure>& info) { return std::string(info.param.name); });

TEST_F(CameraTest, ColourOtherThanExactRedOrBlueThrowsAfterOpeningAndClosesTheHandle) {
    for (const char* colour : {"Red", "BLUE", "green", ""}) {
        // The empty tweak changes no setting, but the call is needed on every pass: the counts
        // below expect exactly one CameraUnInit per colour, which holds only if the log starts
        // afresh here.
        configure([](mvsim::Config&) {});
        ConsoleCapture console;
        try {
            MindVisionCamera camera(0, colour);
            ADD_FAILURE() << "constructor returned for '" << colour << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Only 'red' or 'blue' colors are supported");
        }
        // This line is printed at the end of opening, so finding it shows that the colour is
        // checked only afterwards. The missing exposure call below shows that no colour settings
        // were applied before the throw.
        EXPECT_NE(console.out().find("Initialized camera with resolution: 640x480\n"),
                  std::string::npos);
        EXPECT_EQ(console.err(), "");
        EXPECT_EQ(count_calls("CameraSetExposureTime"), 0) << colour;
        // C++ does not run the destructor of an object whose constructor threw, so this single
        // close has to happen during the failed construction.
        EXPECT_EQ(count_calls("CameraUnInit"), 1) << colour;
        EXPECT_EQ(mvsim::open_handle_count(), 0) << colour;
    }
}

TEST_F(CameraTest, RefusedResolutionKeepsTheCameraSizeForFieldsAndFrames) {
    configure([](mvsim::Config& c) { c.refuse_resolution = true; });
    ConsoleCapture console;
    MindVisionCamera camera(0, "red");
    const std::string out = console.out();
    // One refusal is reported twice, first by the opening code and then by set_cam_params, which
    // tries 640x480 again. Between them the camera's own size is printed, and that is the size the
    // fields and frames must have.
    EXPECT_NE(out.find("Default resolution query returned: 0\n"
                       "Failed to set resolution to 640x480, using default settings\n"
                       "Initialized camera with resolution: 1280x1024\n"
                       "Failed to maintain resolution at 640x480 in set_cam_params\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Successfully"), std::string::npos);
    EXPECT_EQ(camera.width, 1280);
    EXPECT_EQ(camera.height, 1024);
    cv::Mat frame;
    ASSERT_TRUE(camera.read_frame(frame));
    EXPECT_EQ(frame.size(), cv::Size(1280, 1024));
    EXPECT_EQ(frame.type(), CV_8UC3);
    // The refusal re-reads the resolution: two queries in all.
    EXPECT_EQ(count_calls("CameraGetImageResolution"), 2);
}

TEST_F(CameraTest, FolderSourceFramesKeepTheirOddNativeSize) {
    // Declared outside the inner scope so that the folder object outlives the camera reading from
    // it. PNG is lossless, which allows the exact pixel comparison below. cv::Mat takes rows
    // first, so 479, 641 here is cv::Size(641, 479) later.
    const TempFolder dir("mvsim-camera");
    cv::imwrite(dir.file("0001.png"), cv::Mat(479, 641, CV_8UC3, cv::Scalar(1, 2, 3)));
    cv::imwrite(dir.file("0002.png"), cv::Mat(479, 641, CV_8UC3, cv::Scalar(4, 5, 6)));
    configure([&](mvsim::Config& c) { c.source = dir.path(); });
    {
        ConsoleCapture console;
        MindVisionCamera camera(0, "red");
        EXPECT_NE(console.out().find("Failed to set resolution to 640x480, using default settings\n"
                                     "Initialized camera with resolution: 641x479\n"),
                  std::string::npos)
            << console.out();
        cv::Mat frame;
        for (const cv::Vec3b& expected : {cv::Vec3b(1, 2, 3), cv::Vec3b(4, 5, 6)}) {
            ASSERT_TRUE(camera.read_frame(frame));
            EXPECT_EQ(frame.size(), cv::Size(641, 479));
            // Row 478, column 640 is the last pixel of a 641x479 frame, so the check reaches the
            // far corner of the odd-sized image. The two colours differ, which also proves the
            // order of the files.
            EXPECT_EQ(frame.at<cv::Vec3b>(478, 640), expected);
        }
        EXPECT_FALSE(camera.read_frame(frame)) << "the folder is a clip of two frames";
    }
}

TEST_F(CameraTest, MonochromeSensorGivesSingleChannelFrames) {
    configure([](mvsim::Config& c) { c.mono = true; });
    ConsoleCapture console;
    MindVisionCamera camera(0, "blue");
    // The output format is chosen from the sensor: a colour camera gets 0x02180015 in the
    // call-order test, a monochrome one this value. The frame type below has to follow that
    // choice.
    EXPECT_TRUE(logged("CameraSetIspOutFormat(1, 0x01080001)"));
    cv::Mat frame;
    ASSERT_TRUE(camera.read_frame(frame));
    EXPECT_EQ(frame.type(), CV_8UC1);
    EXPECT_EQ(frame.size(), cv::Size(640, 480));
}

TEST_F(CameraTest, FramesArriveExactlyAsDeliveredAndOwnTheirBuffers) {
    const cv::Mat first(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Mat second(480, 640, CV_8UC3, cv::Scalar(200, 100, 50));
    mvsim::queue_frame(first);
    mvsim::queue_frame(second);
    ConsoleCapture console;
    MindVisionCamera camera(0, "red");
    cv::Mat a, b;
    ASSERT_TRUE(camera.read_frame(a));
    ASSERT_TRUE(camera.read_frame(b));
    // NORM_INF is the largest absolute difference over all pixels and channels, so 0 means the
    // images are identical.
    EXPECT_EQ(cv::norm(a, first, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(b, second, cv::NORM_INF), 0.0)
        << "the second read must not change the first frame";
    EXPECT_NE(a.data, b.data);
    // A count of 1 means that this header is the only owner of the pixels. If the camera kept a
    // reference to them, the count would be higher.
    EXPECT_EQ(a.u->refcount, 1) << "the frame shares its buffer";
    EXPECT_EQ(mvsim::outstanding_buffer_count(), 0);
}

// Frames are processed into a spare buffer that read_frame swaps with the
// caller's frame, so a steady loop alternates between two buffers; a frame
// the caller still holds elsewhere is never written to.
TEST_F(CameraTest, SteadyReadsReuseTwoBuffersAndNeverWriteAFrameStillHeld) {
    std::vector<cv::Mat> delivered;
    for (int k = 0; k < 8; ++k) {
        // Every channel depends on k, so no two frames look alike; frame 3, for example, is (30,
        // 23, 252). A stale or skipped frame therefore fails the comparison.
        delivered.emplace_back(480, 640, CV_8UC3, cv::Scalar(10 * k, 20 + k, 255 - k));
        mvsim::queue_frame(delivered.back());
    }
    ConsoleCapture console;
    MindVisionCamera camera(0, "red");
    cv::Mat frame;
    // Raw pointers are stored instead of cv::Mat copies, because a copy would raise the reference
    // count and keep the buffer from being reused.
    std::vector<const uchar*> buffers;
    for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(camera.read_frame(frame));
        EXPECT_EQ(cv::norm(frame, delivered[k], cv::NORM_INF), 0.0) << "read " << k;
        EXPECT_EQ(frame.u->refcount, 1) << "read " << k;
        buffers.push_back(frame.data);
    }
    EXPECT_EQ(buffers[2], buffers[0]) << "the buffer of the frame before last is reused";
    EXPECT_EQ(buffers[3], buffers[1]);

    // This header shares the pixels of frame 3 and raises their reference count to 2. Read 4 swaps
    // that buffer into the camera as its spare, so read 5 is the first that could overwrite it and
    // must use other memory.
    const cv::Mat held = frame;  // the caller keeps frame 3
    for (int k = 4; k < 8; ++k) {
        ASSERT_TRUE(camera.read_frame(frame));
        EXPECT_EQ(cv::norm(frame, delivered[k], cv::NORM_INF), 0.0) << "read " << k;
        EXPECT_NE(frame.data, held.data) << "read " << k;
    }
    EXPECT_EQ(cv::norm(held, delivered[3], cv::NORM_INF), 0.0) << "a held frame was overwritten";
}

TEST_F(CameraTest, ReadingReusesTheCallersFrameAndFailedReadLeavesItUntouched) {
    configure([](mvsim::Config& c) { c.frames = 1; });
    ConsoleCapture console;
    MindVisionCamera camera(0, "red");
    cv::Mat frame;
    ASSERT_TRUE(camera.read_frame(frame));
    // clone() copies the pixels. A plain cv::Mat copy would share them with frame and compare
    // equal even after an overwrite.
    const cv::Mat before = frame.clone();
    const uchar* data = frame.data;
    EXPECT_FALSE(camera.read_frame(frame)) << "the clip has ended";
    EXPECT_EQ(frame.data, data);
    EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0.0);
    EXPECT_EQ(console.out().find("Cannot"), std::string::npos) << "a failed read prints nothing";
}

TEST_F(CameraTest, ReleaseIsIdempotentAndDestructionAfterItDoesNothingMore) {
    {
        ConsoleCapture console;
        MindVisionCamera camera(0, "red");
        camera.release();
        EXPECT_FALSE(camera.is_opened);
        EXPECT_EQ(camera.camera_handle, -1);
        camera.release();
        // The size, type and value differ from anything the camera delivers, so a read that
        // touched the frame after release would show.
        cv::Mat frame(2, 2, CV_8UC1, cv::Scalar(7));
        EXPECT_FALSE(camera.read_frame(frame));
        EXPECT_EQ(frame.at<uchar>(0, 0), 7);
    }
    // Two release() calls and the destructor together may close the handle only once. This is
    // checked after the scope so that the destructor is included.
    EXPECT_EQ(count_calls("CameraUnInit"), 1);
    EXPECT_EQ(count_calls("CameraGetImageBuffer"), 0) << "a closed camera does not reach the SDK";
}

TEST_F(CameraTest, DestructorAloneClosesTheHandle) {
    {
        ConsoleCapture console;
        MindVisionCamera camera(0, "red");
        EXPECT_EQ(mvsim::open_handle_count(), 1);
    }
    EXPECT_EQ(mvsim::open_handle_count(), 0);
    EXPECT_EQ(count_calls("CameraUnInit"), 1);
}

// One switch request. exposure_call has two uses: as the log prefix that must appear, and, when
// null, as the mark of a request that must leave both the SDK and the console alone.
struct ColourSwitch {
    const char* start;
    const char* request;
    bool changed;
    const char* colour_after;
    const char* exposure_call;  // nullptr: no SDK call at all
};

void PrintTo(const ColourSwitch& c, std::ostream* os) {
    *os << c.start << " -> \"" << c.request << "\"";
}

class CameraSwitchColorTest : public CameraTest,
                              public ::testing::WithParamInterface<ColourSwitch> {};

TEST_P(CameraSwitchColorTest, ChangesOnlyToTheOtherSupportedColour) {
    const ColourSwitch& c = GetParam();
    ConsoleCapture console;
    MindVisionCamera camera(0, c.start);
    // Construction has already configured the camera and printed its progress. Clearing the log
    // and remembering the length of the output leave only what switch_color does to be compared.
    mvsim::clear_call_log();
    const size_t printed = console.out().size();
    EXPECT_EQ(camera.switch_color(c.request), c.changed);
    EXPECT_EQ(camera.target_color, c.colour_after);
    const std::string new_output = console.out().substr(printed);
    if (c.exposure_call == nullptr) {
        EXPECT_TRUE(mvsim::call_log().empty());
        EXPECT_EQ(new_output, "");
    } else {
        EXPECT_TRUE(logged(c.exposure_call));
        // A real change repeats the six calls of set_cam_params in the same order as at
        // construction, not just the exposure call.
        EXPECT_EQ(call_names(mvsim::call_log()),
                  (std::vector<std::string>{"CameraSetAeState", "CameraSetExposureTime",
                                            "CameraSetWbMode", "CameraSetOnceWB",
                                            "CameraSetTriggerMode", "CameraSetImageResolution"}));
        EXPECT_EQ(new_output, "Confirmed camera resolution: 640x480\n");
    }
}

// switch_color ignores case, unlike the constructor, which rejects "BLUE". It does not trim, so
// "blue " with a trailing space is refused. An unsupported colour returns false instead of
// throwing, and so does the colour already set.
INSTANTIATE_TEST_SUITE_P(
    Cases, CameraSwitchColorTest,
    ::testing::Values(ColourSwitch{"red", "BLUE", true, "blue", "CameraSetExposureTime(1, 4000)"},
                      ColourSwitch{"blue", "Red", true, "red", "CameraSetExposureTime(1, 10000)"},
                      ColourSwitch{"red", "red", false, "red", nullptr},
                      ColourSwitch{"red", "RED", false, "red", nullptr},
                      ColourSwitch{"red", "green", false, "red", nullptr},
                      ColourSwitch{"red", "", false, "red", nullptr},
                      ColourSwitch{"red", "blue ", false, "red", nullptr}));

// Both fields are std::string so that a stored name can contain NUL bytes, which a C string could
// not carry.
struct NameCase {
    std::string stored;
    std::string printed;
};

// Prints the length only, because the name may contain NUL bytes or be empty.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.stored.size() << "-byte name"; }

class CameraFriendlyNameTest : public CameraTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CameraFriendlyNameTest, PrintsTheNameUpToItsFirstNulWithinTheField) {
    // A second camera follows in the device array, so reading past the field
    // of the first would run into its name.
    configure([&](mvsim::Config& c) {
        c.cameras = 2;
        c.friendly_names = {GetParam().stored, "Second"};
    });
    ConsoleCapture console;
    MindVisionCamera camera(0, "red");
    // The text after the name pins down where it ends. Without it, "Cam" would also match output
    // that ran on into the stale bytes.
    EXPECT_NE(console.out().find("Initializing camera 0: " + GetParam().printed +
                                 "\nCameraInit returned: 0\n"),
              std::string::npos)
        << console.out();
}

// The explicit length 15 covers "Cam", the NUL and the 11 bytes of "Stale bytes"; without it the
// string would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Names, CameraFriendlyNameTest,
    ::testing::Values(NameCase{"Front", "Front"},
                      NameCase{std::string("Cam\0Stale bytes", 15), "Cam"},
                      // Fills all 32 bytes with no NUL: printing stops at the field's end.
                      NameCase{std::string(40, 'A'), std::string(32, 'A')},
                      NameCase{std::string(), std::string()}));

TEST_F(CameraTest, OpensTheRequestedCameraAmongSeveral) {
    configure([](mvsim::Config& c) {
        c.cameras = 3;
        c.friendly_names = {"Left", "Middle", "Right"};
    });
    ConsoleCapture console;
    MindVisionCamera camera(2, "blue");
    EXPECT_NE(console.out().find("Found 3 cameras\nInitializing camera 2: Right\n"),
              std::string::npos);
    // The first argument of CameraInit is the device index, here 2, while later calls take the
    // handle it gave out. That is why the exposure call below starts with 1.
    EXPECT_TRUE(logged("CameraInit(2, -1, -1) -> 0"));
    EXPECT_TRUE(logged("CameraSetExposureTime(1, 4000)"));
}

}  // namespace
