// armor_replay run as a process: command-line errors, every kind of source,
// the written video, ground truth and the JSON records.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "SyntheticScene.h"
#include "support/TempFolder.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string kReplay = ARMOR_BINARY_DIR "/armor_replay";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct ProcessRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args`; standard output and error go through files, so
// a chatty child can never block on a full pipe.
// The current environment without the variables named in `drop`, plus `add` ("NAME=value").
std::vector<std::string> environment(const std::vector<std::string>& drop, const std::vector<std::string>& add) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool dropped = false;
        for (const auto& d : drop) dropped = dropped || name == d;
        if (!dropped) result.push_back(text);
    }
    result.insert(result.end(), add.begin(), add.end());
    return result;
}

ProcessRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = environment({}, {})) {
    TempFolder capture("replay-cli");
    const std::string out_path = capture.file("out"), err_path = capture.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ProcessRun run;
    if (spawned != 0) return run;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
}

ProcessRun replay(const std::vector<std::string>& args, const std::vector<std::string>& env = environment({}, {})) {
    return run_program(kReplay, args, env);
}

void write_png(const std::string& path, const cv::Mat& image) { ASSERT_TRUE(cv::imwrite(path, image)); }

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ReplayCli, BadInputGivesOneClearLineAndFailure) {
    TempFolder dir("replay-cli");
    fs::create_directory(dir.file("empty"));
    fs::create_directory(dir.file("only_text"));
    write_text(dir.file("only_text/notes.txt"), "no images here");
    fs::create_directory(dir.file("only_corrupt"));
    write_text(dir.file("only_corrupt/broken.png"), "\x89PNG but not really");
    write_text(dir.file("broken.jpg"), "not a jpeg");
    write_text(dir.file("bad_truth.json"), "{\"frames\":[[1,2],");
    write_text(dir.file("bad_profile.yaml"), "pairing:\n  distance_ratio_max: 0.5\n");

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string error_part;
    };
    const Case cases[] = {
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"extra"}, 2, "unexpected argument extra"},
        {{"--frames"}, 2, "missing value for --frames"},
        {{"--source"}, 2, "missing value for --source"},
        {{"--frames", "3.5"}, 2, "bad number '3.5'"},
        {{"--frames", "0"}, 2, "bad number '0'"},
        {{"--color", "green"}, 2, "bad colour 'green'"},
        {{"--params"}, 2, "missing value for --params"},
        {{"--params", dir.file("bad_profile.yaml"), "--frames", "1"}, 1,
         "bad_profile.yaml:2: pairing.distance_ratio_min: 0.6 must be below "
         "pairing.distance_ratio_max 0.5"},
        {{"--params", dir.file("missing.yaml"), "--frames", "1"}, 1, "missing.yaml:0: profile: cannot be read"},
        {{"--source", dir.file("empty"), "--write-truth", dir.file("t.json")}, 2, "needs --source synthetic"},
        {{"--source", dir.file("missing.avi")}, 1, "source not found"},
        {{"--source", dir.file("empty")}, 1, "no image files"},
        {{"--source", dir.file("only_text")}, 1, "no image files"},
        {{"--source", dir.file("broken.jpg")}, 1, "no frame could be read"},
        {{"--source", dir.file("only_corrupt")}, 1, "no frame could be read"},
        {{"--truth", dir.file("missing.json"), "--frames", "1"}, 1, "bad truth file"},
        {{"--truth", dir.file("bad_truth.json"), "--frames", "1"}, 1, "bad truth file"},
        {{"--write-truth", dir.file("no/such/dir/t.json"), "--frames", "1"}, 1, "cannot create"},
        {{"--write-images", dir.file("missing_dir"), "--frames", "1"}, 1, "not a folder"},
    };
    for (const auto& c : cases) {
        const ProcessRun run = replay(c.args);
        const std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(run.exit_code, c.exit_code) << what << "\n" << run.err;
        EXPECT_NE(run.err.find(c.error_part), std::string::npos) << what << "\n" << run.err;
        // The error is the last line; a corrupt file adds its own warning line before it.
        const auto lines = lines_of(run.err);
        ASSERT_FALSE(lines.empty()) << what;
        EXPECT_NE(lines.back().find(c.error_part), std::string::npos) << what << "\n" << run.err;
        EXPECT_LE(lines.size(), 2u) << what << "\n" << run.err;
        EXPECT_TRUE(run.out.empty()) << what;
    }
}

// The control messages of a run's JSON records, in order.
std::vector<std::string> control_messages(const std::string& records) {
    static const std::regex message("\"(s [a-z]+ -?\\d+ -?\\d+)\"");
    std::vector<std::string> found;
    for (std::sregex_iterator it(records.begin(), records.end(), message), end; it != end; ++it)
        found.push_back((*it)[1]);
    return found;
}

TEST(ReplayCli, ParamsProfileSetsTheColourUnlessColorIsGiven) {
    const std::string profiles = ARMOR_SOURCE_DIR "/profiles/";
    const ProcessRun plain = replay({"--frames", "40", "--json", "--quiet"});
    const ProcessRun defaults =
        replay({"--params", profiles + "default.yaml", "--frames", "40", "--json", "--quiet"});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(defaults.out, plain.out) << "the default profile changes the records";

    struct Case {
        std::vector<std::string> extra;
        std::string code;  // colour code of every control message
    };
    const Case cases[] = {
        {{"--params", profiles + "blue.yaml"}, "b"},
        {{"--params", profiles + "blue.yaml", "--color", "red"}, "r"},
        {{"--color", "blue", "--params", profiles + "default.yaml"}, "b"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--frames", "40", "--json", "--quiet"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProcessRun run = replay(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const std::vector<std::string> messages = control_messages(run.out);
        ASSERT_FALSE(messages.empty()) << c.extra[1];
        for (const std::string& m : messages) EXPECT_EQ(m.substr(0, 4), "s " + c.code + " ") << m;
    }
}

TEST(ReplayCli, UnwritableVideoIsAnError) {
    TempFolder dir("replay-cli");
    const ProcessRun run = replay({"--frames", "2", "--write-video", dir.file("no/such/dir/out.avi")});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("cannot write video"), std::string::npos) << run.err;
}

TEST(ReplayCli, ShowWithoutDisplayIsAnErrorNotAnAbort) {
    const auto headless = environment({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, {});
    const ProcessRun run = replay({"--frames", "2", "--show"}, headless);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("--show needs a display"), std::string::npos) << run.err;

    // With an off-screen window system the windows are shown and the run completes.
    // Qt's font set-up leaks a few bytes inside fontconfig, which a leak-checking
    // build would report; that library alone is exempt.
    TempFolder dir("replay-cli");
    const std::string suppressions = dir.file("lsan.supp");
    write_text(suppressions, "leak:libfontconfig.so\n");
    const char* lsan = std::getenv("LSAN_OPTIONS");
    const auto offscreen = environment(
        {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LSAN_OPTIONS"},
        {"QT_QPA_PLATFORM=offscreen",
         "LSAN_OPTIONS=" + std::string(lsan ? lsan : "") + ":suppressions=" + suppressions + ":print_suppressions=0"});
    const ProcessRun shown = replay({"--frames", "3", "--show", "--json"}, offscreen);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(lines_of(shown.out).size(), 3u);
}

TEST(ReplayCli, HelpPrintsUsage) {
    const ProcessRun run = replay({"--help"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.rfind("Usage: armor_replay", 0), 0u) << run.out;
    EXPECT_TRUE(run.err.empty());
}

TEST(ReplayCli, FolderSkipsCorruptImageAndGoesOn) {
    TempFolder dir("replay-cli");
    fs::create_directory(dir.file("clip"));
    write_png(dir.file("clip/frame_0.png"), mvsim::render_synthetic_frame(0));
    write_text(dir.file("clip/frame_1.png"), "corrupt");
    write_png(dir.file("clip/frame_2.PNG"), mvsim::render_synthetic_frame(2));
    write_text(dir.file("clip/readme.md"), "ignored");

    const ProcessRun run = replay({"--source", dir.file("clip"), "--json"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("warning: skipping " + dir.file("clip/frame_1.png")), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("frames: 2\n"), std::string::npos) << run.err;
    const auto records = lines_of(run.out);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].rfind("{\"frame\":0,\"width\":640,\"height\":480,", 0), 0u);
    EXPECT_EQ(records[1].rfind("{\"frame\":1,", 0), 0u);
}

TEST(ReplayCli, WrittenVideoReadsBackWithEveryFrame) {
    TempFolder dir("replay-cli");
    const std::string video = dir.file("out.avi");
    const ProcessRun written = replay({"--frames", "12", "--write-video", video, "--quiet"});
    ASSERT_EQ(written.exit_code, 0) << written.err;
    EXPECT_TRUE(written.err.empty()) << written.err;

    cv::VideoCapture capture(video, cv::CAP_FFMPEG);
    ASSERT_TRUE(capture.isOpened());
    int frames = 0;
    for (cv::Mat frame; capture.read(frame); ++frames) EXPECT_EQ(frame.size(), cv::Size(640, 480));
    EXPECT_EQ(frames, 12);

    const ProcessRun replayed = replay({"--source", video, "--json", "--quiet"});
    EXPECT_EQ(replayed.exit_code, 0) << replayed.err;
    EXPECT_EQ(lines_of(replayed.out).size(), 12u);
}

TEST(ReplayCli, SingleImageSourceGivesOneRecord) {
    TempFolder dir("replay-cli");
    write_png(dir.file("still.png"), mvsim::render_synthetic_frame(5));
    const ProcessRun run = replay({"--source", dir.file("still.png"), "--json"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(lines_of(run.out).size(), 1u);
    // Frame 0 passes the control gate, and the still shows the red plate.
    EXPECT_NE(run.out.find("\"control\":\"s r "), std::string::npos) << run.out;
}

double detection_rate_percent(const std::string& summary) {
    std::smatch match;
    const std::regex pattern("detection rate: ([0-9.]+)%");
    if (!std::regex_search(summary, match, pattern)) return -1.0;
    return std::stod(match[1]);
}

TEST(ReplayCli, SyntheticTruthRoundTripScoresHigh) {
    TempFolder dir("replay-cli");
    for (const std::string color : {"red", "blue"}) {
        const std::string truth = dir.file(color + "_truth.json");
        const ProcessRun run = replay({"--color", color, "--frames", "120", "--write-truth", truth, "--truth", truth});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_GE(detection_rate_percent(run.err), 95.0) << color << "\n" << run.err;
        EXPECT_NE(run.err.find("false detections: 0\n"), std::string::npos) << color << "\n" << run.err;
        EXPECT_NE(run.err.find("centre error (px): mean "), std::string::npos) << run.err;
    }
}

TEST(ReplayCli, TruthOfTheOtherColourScoresLow) {
    // Scoring must notice a wrong target: the blue plate's truth against red detections.
    TempFolder dir("replay-cli");
    const std::string truth = dir.file("blue_truth.json");
    ASSERT_EQ(replay({"--color", "blue", "--frames", "60", "--write-truth", truth, "--quiet"}).exit_code, 0);
    const ProcessRun run = replay({"--color", "red", "--frames", "60", "--truth", truth});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_LT(detection_rate_percent(run.err), 20.0) << run.err;
    EXPECT_EQ(run.err.find("false detections: 0\n"), std::string::npos) << run.err;
}

TEST(ReplayCli, SummaryListsCountsAndStageTimes) {
    const ProcessRun run = replay({"--frames", "30"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.empty());
    for (const char* part : {"frames: 30\n", "frames with a plate: ", "predicted frames: ", "lost frames: ",
                             "control messages: 6\n", "  mask ", "  detect ", "  track+aim ", "  overlays "})
        EXPECT_NE(run.err.find(part), std::string::npos) << part << "\n" << run.err;

    const ProcessRun quiet = replay({"--frames", "5", "--quiet"});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_TRUE(quiet.err.empty()) << quiet.err;
}

TEST(ReplayCli, RecordsAreValidJsonAndIdenticalAcrossRuns) {
    const std::string python = "python3";
    const ProcessRun first = replay({"--frames", "300", "--json", "--quiet"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(lines_of(first.out).size(), 300u);
    const ProcessRun second = replay({"--frames", "300", "--json", "--quiet"});
    EXPECT_EQ(second.out, first.out);

    TempFolder dir("replay-cli");
    const std::string records = dir.file("records.jsonl");
    write_text(records, first.out);
    // Parses every line strictly and checks key order, frame numbering and that
    // printed floats come back as the same float32.
    const std::string check = R"PY(
import json, struct, sys
keys = ["frame", "width", "height", "mask_nonzero", "mask_fnv1a64", "light_bars", "plates",
        "current_center", "predicted_center", "display_center", "ballistic_point", "is_predicted",
        "consecutive_predicts", "control", "overlay_fnv1a64"]
def reject(token):
    raise ValueError("non-standard number " + token)
def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]
class Token(str): pass
def floats(value):
    if isinstance(value, Token): yield value
    elif isinstance(value, list):
        for item in value: yield from floats(item)
    elif isinstance(value, dict):
        for item in value.values(): yield from floats(item)
n = 0
for i, line in enumerate(open(sys.argv[1])):
    record = json.loads(line, parse_constant=reject, parse_float=Token)
    assert list(record) == keys, list(record)
    assert record["frame"] == i
    assert len(record["mask_fnv1a64"]) == 16 and len(record["overlay_fnv1a64"]) == 16
    for token in floats(record):
        # Printed as %.9g of a float32: formatting that float again gives the same text.
        assert "%.9g" % f32(float(token)) == token, token
    n += 1
print(n)
)PY";
    const std::string script = dir.file("check.py");
    write_text(script, check);
    const ProcessRun checked = run_program(python, {script, records});
    if (checked.exit_code < 0) GTEST_SKIP() << "python3 not available";
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_EQ(checked.out, "300\n") << checked.err;
}

TEST(ReplayCli, RealFootageFolderAndVideo) {
    const std::string blue = ARMOR_DATA_DIR "/real/purdue/blue";
    const std::string video = ARMOR_DATA_DIR "/real/pylabel/test.mp4";
    if (!fs::is_directory(blue) || !fs::exists(video)) GTEST_SKIP() << "real footage not present";

    const ProcessRun folder = replay({"--source", blue, "--color", "blue", "--json", "--quiet"});
    EXPECT_EQ(folder.exit_code, 0) << folder.err;
    EXPECT_EQ(lines_of(folder.out).size(), 16u);

    const ProcessRun clip = replay({"--source", video, "--frames", "20", "--json", "--quiet"});
    EXPECT_EQ(clip.exit_code, 0) << clip.err;
    const auto records = lines_of(clip.out);
    ASSERT_EQ(records.size(), 20u);
    EXPECT_EQ(records[0].rfind("{\"frame\":0,\"width\":1280,\"height\":1024,", 0), 0u) << records[0].substr(0, 80);
}

// YOLO text for a plate box of w x h pixels around `center` in a 640x480 frame.
std::string yolo_line(int cls, cv::Point2f center, float w, float h) {
    std::ostringstream line;
    line << cls << ' ' << center.x / 640 << ' ' << center.y / 480 << ' ' << w / 640 << ' ' << h / 480 << '\n';
    return line.str();
}

TEST(ReplayCli, LabelsAreMatchedByNameScoredAndRecorded) {
    TempFolder dir("replay-cli");
    fs::create_directory(dir.file("clip"));
    fs::create_directory(dir.file("labels"));
    for (int i : {0, 1, 2}) write_png(dir.file("clip/f" + std::to_string(i) + ".png"), mvsim::render_synthetic_frame(i * 10));
    write_png(dir.file("clip/skip_me.png"), mvsim::render_synthetic_frame(0));
    const auto truth = [](int frame) { return *mvsim::synthetic_truth(frame, "red", cv::Size(640, 480)); };
    // f0: on the red plate, with a malformed line before it; f1: a box far from
    // any plate; f2: no label; a label for a frame that is not there.
    write_text(dir.file("labels/f0.txt"), "0 0.5 0.5\n" + yolo_line(0, truth(0), 60, 30));
    write_text(dir.file("labels/f1.txt"), yolo_line(0, {40, 40}, 20, 20) + yolo_line(1, truth(10), 60, 30));
    write_text(dir.file("labels/gone.txt"), yolo_line(0, {40, 40}, 20, 20));

    const ProcessRun run =
        replay({"--source", dir.file("clip"), "--files", "f*", "--labels", dir.file("labels"), "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("warning: " + dir.file("labels/f0.txt") + ":1: expected 13 numbers"), std::string::npos)
        << run.err;
    for (const char* line : {"frames: 3\n", "labelled frames: 2\n", "best plate on a label: 1 (50.0%)\n",
                             "best plate off every label (false target): 1 (50.0%)\n",
                             "frames without a label: 1, with a plate: 1\n",
                             "labels for frames not in the source: 1 (gone)\n"})
        EXPECT_NE(run.err.find(line), std::string::npos) << line << " in\n" << run.err;
    const auto records = lines_of(run.out);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_NE(records[0].find("\"label\":{\"key\":\"f0\""), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("\"outcome\":\"hit\""), std::string::npos);
    EXPECT_NE(records[1].find("\"outcome\":\"false\""), std::string::npos);
    EXPECT_NE(records[2].find("\"label\":null}"), std::string::npos) << records[2];

    // Labels that name files cannot be matched to a video's frames.
    const ProcessRun synthetic = replay({"--frames", "2", "--labels", dir.file("labels")});
    EXPECT_EQ(synthetic.exit_code, 1);
    EXPECT_NE(synthetic.err.find("needs an image or folder source"), std::string::npos) << synthetic.err;
    const ProcessRun bad_class = replay({"--label-class", "-1"});
    EXPECT_EQ(bad_class.exit_code, 2);
}

TEST(ReplayCli, RealFootageLabelsWithTheDefaultProfile) {
    const std::string easy = ARMOR_DATA_DIR "/real/purdue/easy";
    if (!fs::is_directory(easy)) GTEST_SKIP() << "real footage not present";
    const ProcessRun run = replay({"--source", easy, "--labels", easy});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const char* line : {"labelled frames: 40\n", "best plate on a label: 14 (35.0%)\n",
                             "any plate on a label: 22 (55.0%)\n",
                             "best plate off every label (false target): 12 (30.0%)\n",
                             "labels for frames not in the source: 0\n"})
        EXPECT_NE(run.err.find(line), std::string::npos) << line << " in\n" << run.err;
}

}  // namespace
