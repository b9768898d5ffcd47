// armor_tune on a real X server (Xvfb), driven by xdotool: frame keys, a
// parameter moved by key (its trackbar follows), save, reload, and the
// backup of unsaved changes on q.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "ProfileFile.h"
#include "SyntheticScene.h"
#include "e2e/AppRun.h"
#include "e2e/XDisplay.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::xdotool;
using e2e::XvfbDisplay;

// ARMOR_BINARY_DIR has to expand to a quoted string, because it is joined to the program name by
// literal concatenation.
const std::string kTune = ARMOR_BINARY_DIR "/armor_tune";

// One run of the tool under test: keys() types into its window and shows() follows its output in
// order. It holds the display by reference, so the XvfbDisplay must outlive the session.
class TuneSession {
public:
    TuneSession(const XvfbDisplay& x, const std::string& xdo, const e2e::TempDir& dir,
                std::vector<std::string> args)
        : x_(x), xdo_(xdo) {
        args.insert(args.begin(), kTune);
        // The xcb platform makes Qt open its window on the given X display, where xdotool can find
        // it.
        app_ = std::make_unique<e2e::ChildProcess>(
            args,
            e2e::app_environment(dir, {{"DISPLAY", x.display()}, {"QT_QPA_PLATFORM", "xcb"}}));
        bool ok = false;
        // --sync blocks until a window matches, and the anchored pattern rejects longer titles
        // that merely contain these words.
        const std::string windows =
            xdotool(xdo_, x_.display(), {"search", "--sync", "--name", "^Armor Detection$"}, &ok);
        // The search prints one window id per line and the first is kept. After a failed search
        // window_ stays empty, which is what ready() tests.
        if (ok) window_ = e2e::split_lines(windows).front();
    }

    bool ready() const { return !window_.empty(); }

    // Sends keys to the frame window.
    void keys(const std::vector<std::string>& names) {
        bool ok = false;
        // The key command below names no window, so its keys go to whichever has the focus. The
        // focus must therefore have arrived before they are sent.
        xdotool(xdo_, x_.display(), {"windowfocus", "--sync", window_}, &ok);
        std::vector<std::string> args{"key", "--delay", "150"};
        args.insert(args.end(), names.begin(), names.end());
        xdotool(xdo_, x_.display(), args, &ok);
    }

    // Waits until standard output holds `text` after what was seen so far.
    bool shows(const std::string& text) {
        // The search starts at seen_, so a line printed earlier cannot satisfy a later wait. The
        // test expects "frame 1/3 f0: " twice, and the second wait needs a second print.
        const bool found = app_->wait_for(
            [&](const std::string& out, const std::string&) {
                return out.find(text, seen_) != std::string::npos;
            },
            60s);  // a sanitizer build's first frame alone can take ten seconds
        // Moves past the end of the match; after a timeout the position stays put. The offset
        // stays meaningful only while out() keeps everything printed before.
        if (found) seen_ = app_->out().find(text, seen_) + text.size();
        return found;
    }

    std::string out() const { return app_->out(); }
    std::string err() const { return app_->err(); }
    e2e::ProcessResult wait() { return app_->wait(60s); }
    const std::string& display() const { return x_.display(); }

private:
    const XvfbDisplay& x_;
    std::string xdo_;
    std::unique_ptr<e2e::ChildProcess> app_;
    std::string window_;
    std::size_t seen_ = 0;
};

// Builds a label of class 0 with a fixed 60x30 pixel box, all scaled to a 640x480 image. A centre
// of (320, 240) gives "0 0.5 0.5 0.09375 0.0625".
std::string yolo_line(cv::Point2f center) {
    std::ostringstream line;
    line << "0 " << center.x / 640 << ' ' << center.y / 480 << ' ' << 60.0 / 640 << ' '
         << 30.0 / 480 << '\n';
    return line.str();
}

TEST(TuneKeyboard, StepsFramesMovesParametersSavesAndKeepsUnsavedChanges) {
    const std::string xvfb = e2e::find_program("Xvfb");
    const std::string xdo = e2e::find_program("xdotool");
    if (xvfb.empty() || xdo.empty()) GTEST_SKIP() << "needs Xvfb and xdotool";
    XvfbDisplay x(xvfb);
    ASSERT_TRUE(x.ok()) << "Xvfb did not start: " << x.server_log();

    e2e::TempDir dir;
    fs::create_directory(dir.file("clip"));
    for (int i = 0; i < 3; ++i) {
        const std::string name = "f" + std::to_string(i);
        ASSERT_TRUE(
            cv::imwrite(dir.file("clip/" + name + ".png"), mvsim::render_synthetic_frame(i * 10)));
        // The temporary stream closes at the end of the statement, so the label is on disk before
        // the tool starts. Image and label share a stem, f0 to f2.
        std::ofstream(dir.file("clip/" + name + ".txt"))
            << yolo_line(*mvsim::synthetic_truth(i * 10, "red", cv::Size(640, 480)));
    }
    const std::string profile = dir.file("tuned.yaml");
    {
        // The inner scope destroys the first session before the second one starts on the same
        // display.
        TuneSession tune(
            x, xdo, dir,
            {"--source", dir.file("clip"), "--labels", dir.file("clip"), "--save", profile});
        ASSERT_TRUE(tune.ready()) << tune.err();
        // Keys are sent only after the first frame has been reported, when the tool is known to be
        // running its loop.
        ASSERT_TRUE(tune.shows("frame 1/3 f0: ")) << tune.out();
        tune.keys({"n"});
        EXPECT_TRUE(tune.shows("frame 2/3 f1: ")) << tune.out();
        tune.keys({"p"});
        EXPECT_TRUE(tune.shows("frame 1/3 f0: ")) << tune.out();
        // Stepping back from the first frame wraps round to the last, 1/3 to 3/3.
        tune.keys({"p"});
        EXPECT_TRUE(tune.shows("frame 3/3 f2: ")) << tune.out();
        tune.keys({"c"});
        EXPECT_TRUE(tune.shows("all frames: 3/3 on label, 0 false")) << tune.out();
        // The second parameter, the low red range's upper hue, one step up and saved.
        tune.keys({"bracketright"});
        EXPECT_TRUE(tune.shows("mask.red[0].h_max = 25")) << tune.out();
        tune.keys({"plus"});
        EXPECT_TRUE(tune.shows("mask.red[0].h_max = 26 | unsaved")) << tune.out();
        tune.keys({"s"});
        EXPECT_TRUE(tune.shows("saved " + profile)) << tune.out() << tune.err();
        tune.keys({"q"});
        const e2e::ProcessResult r = tune.wait();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.find("unsaved changes"), std::string::npos) << r.out;
    }
    std::string error;
    const auto saved = read_profile_file(profile, error);
    ASSERT_TRUE(saved) << error;
    // Comparing whole Params objects also catches a field other than h_max that changed on its way
    // through the file.
    Params expected;
    expected.mask.red[0].h_max = 26;
    EXPECT_EQ(*saved, expected);

    // The saved profile loads; a change left unsaved goes to a backup on q.
    TuneSession tune(x, xdo, dir, {"--source", dir.file("clip"), "--params", profile});
    ASSERT_TRUE(tune.ready()) << tune.err();
    ASSERT_TRUE(tune.shows("frame 1/3 f0: ")) << tune.out();
    tune.keys({"bracketright"});
    // The newline right after 26 matters: it shows that a freshly loaded value is not marked "|
    // unsaved".
    ASSERT_TRUE(tune.shows("mask.red[0].h_max = 26\n")) << tune.out();
    // OpenCV's window back end keeps one pending key, so each key waits for
    // the effect of the one before.
    tune.keys({"minus"});
    ASSERT_TRUE(tune.shows("mask.red[0].h_max = 25 | unsaved")) << tune.out();
    // A second step down makes the value 24, which differs from both the saved 26 and the default
    // 25, so the backup cannot be confused with either.
    tune.keys({"minus"});
    ASSERT_TRUE(tune.shows("mask.red[0].h_max = 24 | unsaved")) << tune.out();
    tune.keys({"q"});
    const e2e::ProcessResult r = tune.wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string backup = profile + ".unsaved.yaml";
    EXPECT_NE(r.out.find("unsaved changes kept in " + backup), std::string::npos) << r.out;
    const auto kept = read_profile_file(backup, error);
    ASSERT_TRUE(kept) << error;
    EXPECT_EQ(kept->mask.red[0].h_max, 24);
}

}  // namespace
