// armor_replay run as a process: command-line errors, every kind of source,
// the written video, ground truth and the JSON records.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "SyntheticScene.h"
#include "support/TempFolder.h"

// Runs armor_replay as a child process and judges it from outside: by exit status, standard
// output, standard error and the files it leaves behind. Most tests call replay(), which goes
// through run_program() to spawn_program() and then wait_for(); tests that must act on a live
// child call the last two themselves. The two halves share a Spawned object, which holds the
// child's pid and the folder its output is captured in, so it has to stay alive until wait_for()
// has read that folder. Inputs are synthetic frames, purposely broken bytes or recorded footage;
// the footage tests skip when the data is absent.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// ARMOR_BINARY_DIR has to be a string literal macro, because it is joined to the file name by
// literal concatenation. The slash in the result makes posix_spawnp() take it as a path instead of
// searching PATH.
const std::string kReplay = ARMOR_BINARY_DIR "/armor_replay";

// Reads in binary mode so that contents can be compared byte for byte. A file that cannot be
// opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits on newlines and drops them, so the size equals the number of records or messages:
// "a\nb\n" gives 2 lines, empty text gives none, and a last line without a newline still counts.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What a finished child left. An exit_code of -1 means it could not be started or was ended by a
// signal; a real status lies in 0 to 255, so the two cannot be confused.
struct ProcessRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args`; standard output and error go through files, so
// a chatty child can never block on a full pipe.
// The current environment without the variables named in `drop`, plus `add` ("NAME=value").
std::vector<std::string> environment(const std::vector<std::string>& drop,
                                     const std::vector<std::string>& add) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Names are compared whole, up to the first '=', so dropping DISPLAY leaves
        // WAYLAND_DISPLAY in place.
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool dropped = false;
        for (const auto& d : drop) dropped = dropped || name == d;
        if (!dropped) result.push_back(text);
    }
    // The additions do not replace inherited entries. A variable that is set here and may also be
    // inherited must be named in `drop` too, or the child gets two entries of the same name.
    result.insert(result.end(), add.begin(), add.end());
    return result;
}

// A started child whose standard output and error go to files.
struct Spawned {
    TempFolder capture{"replay-cli"};
    // Stays -1 until the spawn succeeds; wait_for() and the tests that signal the child rely on
    // that to tell a running child from none.
    pid_t pid = -1;
};

// Starts the child and returns without waiting. The child itself opens the three standard streams
// through the file actions, so this process holds no descriptors that would need closing.
void spawn_program(Spawned& child, const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
    const std::string out_path = child.capture.file("out"), err_path = child.capture.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a child that reads it sees end of file at once instead of
    // waiting on the terminal of the test run.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers borrow the characters of `program`, `args` and `env`, which outlive the spawn
    // call. The casts are there because the interface takes char* without changing the strings.
    // Both arrays must end in a null pointer, and argv[0] is the program itself.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp() returns an error number instead of setting errno, and looks a name without a
    // slash up in PATH, which is how "python3" is found.
    const int spawned =
        posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // On failure the pid stays -1, and wait_for() turns that into an exit_code of -1 with empty
    // output.
    if (spawned == 0) child.pid = pid;
}

// Blocks without a time limit until the child has ended, then reads the capture files, so the
// output is complete. Call it once per child: the pid is kept after the child has been reaped.
ProcessRun wait_for(Spawned& child) {
    ProcessRun run;
    if (child.pid < 0) return run;
    int status = 0;
    // A signal handled by the test process can interrupt waitpid() with EINTR while the child
    // still runs, so the wait is taken up again.
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gives -1, not 128 plus the signal number. A test that expects 128
    // plus the number therefore proves that the program caught the signal and exited by itself.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(child.capture.file("out"));
    run.err = read_file(child.capture.file("err"));
    return run;
}

// The default environment is built anew on each call, so it reflects the variables as they are at
// that moment.
ProcessRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = environment({}, {})) {
    Spawned child;
    spawn_program(child, program, args, env);
    return wait_for(child);
}

ProcessRun replay(const std::vector<std::string>& args,
                  const std::vector<std::string>& env = environment({}, {})) {
    return run_program(kReplay, args, env);
}

// ASSERT_TRUE returns from the function it stands in, so a failed write marks the test as failed
// and ends this helper, but the calling test runs on. It also requires the helper to return void.
void write_png(const std::string& path, const cv::Mat& image) {
    ASSERT_TRUE(cv::imwrite(path, image));
}

// The temporary stream is closed at the end of the statement, so the file is complete on return.
// The string's length is used, which lets video bytes with embedded zeros through unchanged.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Walks a table of bad command lines. Status 2 stands for arguments that are refused as given,
// status 1 for inputs or outputs that turn out unusable once the program works with them, such as
// a crop that does not fit the frame.
TEST(ReplayCli, BadInputGivesOneClearLineAndFailure) {
    TempFolder dir("replay-cli");
    fs::create_directory(dir.file("empty"));
    // A folder whose files have no image name must fail with the same message as an empty one. The
    // folder made next holds a file that is named like an image but cannot be decoded, which is a
    // different error.
    fs::create_directory(dir.file("only_text"));
    write_text(dir.file("only_text/notes.txt"), "no images here");
    fs::create_directory(dir.file("only_corrupt"));
    // The hex escape ends at 'P', which is no hex digit, so the text starts with byte 0x89 and
    // then "PNG", like a real PNG, before it goes wrong.
    write_text(dir.file("only_corrupt/broken.png"), "\x89PNG but not really");
    write_text(dir.file("broken.jpg"), "not a jpeg");
    write_text(dir.file("bad_truth.json"), "{\"frames\":[[1,2],");
    write_text(dir.file("bad_profile.yaml"), "pairing:\n  distance_ratio_max: 0.5\n");

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string error_part;
    };
    // The crop cases sit on the edges: 600 + 41 = 641 is one column past the 640 wide frame, and
    // 2147483647 is the largest 32-bit int, so adding the width of 1 in that type would overflow
    // and must not make the region look as if it fits.
    const Case cases[] = {
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"extra"}, 2, "unexpected argument extra"},
        {{"--frames"}, 2, "missing value for --frames"},
        {{"--source"}, 2, "missing value for --source"},
        {{"--frames", "3.5"}, 2, "bad number '3.5'"},
        {{"--frames", "0"}, 2, "bad number '0'"},
        {{"--color", "green"}, 2, "bad colour 'green'"},
        {{"--params"}, 2, "missing value for --params"},
        {{"--params", dir.file("bad_profile.yaml"), "--frames", "1"},
         1,
         "bad_profile.yaml:2: pairing.distance_ratio_min: 0.6 must be below "
         "pairing.distance_ratio_max 0.5"},
        {{"--params", dir.file("missing.yaml"), "--frames", "1"},
         1,
         "missing.yaml:0: profile: cannot be read"},
        {{"--source", dir.file("empty"), "--write-truth", dir.file("t.json")},
         2,
         "needs --source synthetic"},
        {{"--source", dir.file("missing.avi")}, 1, "source not found"},
        {{"--source", dir.file("empty")}, 1, "no image files"},
        {{"--source", dir.file("only_text")}, 1, "no image files"},
        {{"--source", dir.file("broken.jpg")}, 1, "no frame could be read"},
        {{"--source", dir.file("only_corrupt")}, 1, "no frame could be read"},
        {{"--truth", dir.file("missing.json"), "--frames", "1"}, 1, "bad truth file"},
        {{"--truth", dir.file("bad_truth.json"), "--frames", "1"}, 1, "bad truth file"},
        {{"--truth", dir.file("missing.json"), "--frames", "1"},
         1,
         dir.file("missing.json") + ": not found"},
        {{"--truth", dir.file("empty"), "--frames", "1"}, 1, dir.file("empty") + ": is a folder"},
        {{"--write-truth", dir.file("no/such/dir/t.json"), "--frames", "1"},
         1,
         "cannot create " + dir.file("no/such/dir/t.json") + ": No such file or directory"},
        {{"--write-images", dir.file("missing_dir"), "--frames", "1"}, 1, "not a folder"},
        {{"--image-kind", "edges", "--write-images", dir.path()},
         2,
         "bad kind 'edges' for --image-kind"},
        {{"--image-kind", "mask"},
         2,
         "--image-kind and --crop need --write-images or --write-video"},
        {{"--crop", "0,0,10,10"},
         2,
         "--image-kind and --crop need --write-images or --write-video"},
        {{"--crop", "0,0,10", "--write-images", dir.path()}, 2, "bad region '0,0,10' for --crop"},
        {{"--crop", "0,0,0,10", "--write-images", dir.path()}, 2, "bad region '0,0,0,10'"},
        {{"--crop", "-1,0,10,10", "--write-images", dir.path()}, 2, "bad region '-1,0,10,10'"},
        {{"--crop", "0,0,10,10,", "--write-images", dir.path()}, 2, "bad region '0,0,10,10,'"},
        {{"--crop", "600,0,41,10", "--write-images", dir.file("empty"), "--frames", "1"},
         1,
         "--crop 600,0,41,10 does not fit the 640x480 frame"},
        {{"--crop", "2147483647,0,1,1", "--write-images", dir.file("empty"), "--frames", "1"},
         1,
         "does not fit the 640x480 frame"},
    };
    for (const auto& c : cases) {
        const ProcessRun run = replay(c.args);
        // Labels failures with the first two arguments; a case such as --bogus has one, so the
        // second is looked up only when it is there.
        const std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(run.exit_code, c.exit_code) << what << "\n" << run.err;
        EXPECT_NE(run.err.find(c.error_part), std::string::npos) << what << "\n" << run.err;
        // The error is the last line; a corrupt file adds its own warning line before it.
        const auto lines = lines_of(run.err);
        // Must be fatal: back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty()) << what;
        EXPECT_NE(lines.back().find(c.error_part), std::string::npos) << what << "\n" << run.err;
        EXPECT_LE(lines.size(), 2u) << what << "\n" << run.err;
        // Standard output is kept for records, so a run that fails must leave it empty for
        // whatever reads them.
        EXPECT_TRUE(run.out.empty()) << what;
    }
}

// The control messages of a run's JSON records, in order.
std::vector<std::string> control_messages(const std::string& records) {
    // Matches the quoted message and captures it without the quotes, so "s r -12 5" in a record
    // comes out as s r -12 5. A record whose control field is no such string adds nothing.
    static const std::regex message("\"(s [a-z]+ -?\\d+ -?\\d+)\"");
    std::vector<std::string> found;
    // The default-constructed iterator `end` marks the end of the matches. The iterators point
    // into `records` and the static pattern, so both must outlive the loop.
    for (std::sregex_iterator it(records.begin(), records.end(), message), end; it != end; ++it)
        found.push_back((*it)[1]);
    return found;
}

// The default profile must change nothing against a run without one. After that a profile picks
// the colour, and --color overrides it whether it stands before or after --params.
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
        // Without this check a run that sent no message would pass the loop below without testing
        // anything.
        ASSERT_FALSE(messages.empty()) << c.extra[1];
        // The four characters include both spaces, as in "s b ", so the colour code has to be
        // exactly that one letter.
        for (const std::string& m : messages) EXPECT_EQ(m.substr(0, 4), "s " + c.code + " ") << m;
    }
}

// The parent folders do not exist, so the video cannot be created. The message has to carry both
// the path and the system's reason.
TEST(ReplayCli, UnwritableVideoIsAnError) {
    TempFolder dir("replay-cli");
    const ProcessRun run =
        replay({"--frames", "2", "--write-video", dir.file("no/such/dir/out.avi")});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("cannot create " + dir.file("no/such/dir/out.avi") +
                           ": No such file or directory"),
              std::string::npos)
        << run.err;
}

TEST(ReplayCli, ShowWithoutDisplayIsAnErrorNotAnAbort) {
    // No display named, and one named that nothing serves.
    for (const std::vector<std::string>& settings :
         {std::vector<std::string>{}, std::vector<std::string>{"DISPLAY=:4093"}}) {
        // QT_QPA_PLATFORM is dropped as well, because an inherited "offscreen" would give the
        // child a window system and the error under test would not occur.
        const auto headless =
            environment({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, settings);
        const ProcessRun run = replay({"--frames", "2", "--show"}, headless);
        // An abort ends the child by a signal, which wait_for() reports as -1, so status 1 also
        // proves an ordinary exit.
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_NE(run.err.find("--show needs a display"), std::string::npos) << run.err;
    }

    // With an off-screen window system the windows are shown and the run completes.
    // Qt's font set-up leaks a few bytes inside fontconfig, which a leak-checking
    // build would report; that library alone is exempt.
    TempFolder dir("replay-cli");
    const std::string suppressions = dir.file("lsan.supp");
    write_text(suppressions, "leak:libfontconfig.so\n");
    // The caller's own sanitizer options are kept and ours are appended after a colon. The pointer
    // is null when the variable is unset and must not reach the std::string constructor, hence the
    // fallback to "" below.
    const char* lsan = std::getenv("LSAN_OPTIONS");
    const auto offscreen =
        environment({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LSAN_OPTIONS"},
                    {"QT_QPA_PLATFORM=offscreen", "LSAN_OPTIONS=" + std::string(lsan ? lsan : "") +
                                                      ":suppressions=" + suppressions +
                                                      ":print_suppressions=0"});
    const ProcessRun shown = replay({"--frames", "3", "--show", "--json"}, offscreen);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(lines_of(shown.out).size(), 3u);
}

TEST(ReplayCli, HelpPrintsUsage) {
    const ProcessRun run = replay({"--help"});
    EXPECT_EQ(run.exit_code, 0);
    // rfind() with position 0 can match only at the very start, so comparing the result with 0 is
    // a prefix test. The record checks further down use the same form.
    EXPECT_EQ(run.out.rfind("Usage: armor_replay", 0), 0u) << run.out;
    EXPECT_TRUE(run.err.empty());
}

TEST(ReplayCli, FolderSkipsCorruptImageAndGoesOn) {
    TempFolder dir("replay-cli");
    fs::create_directory(dir.file("clip"));
    write_png(dir.file("clip/frame_0.png"), mvsim::render_synthetic_frame(0));
    write_text(dir.file("clip/frame_1.png"), "corrupt");
    // The upper-case extension must count as an image too: the two records expected below are this
    // file and frame_0.png.
    write_png(dir.file("clip/frame_2.PNG"), mvsim::render_synthetic_frame(2));
    write_text(dir.file("clip/readme.md"), "ignored");

    const ProcessRun run = replay({"--source", dir.file("clip"), "--json"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("warning: skipping " + dir.file("clip/frame_1.png")), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("frames: 2\n"), std::string::npos) << run.err;
    const auto records = lines_of(run.out);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].rfind("{\"frame\":0,\"width\":640,\"height\":480,", 0), 0u);
    // Records number the frames that were delivered, not the files: the second record comes from
    // frame_2.PNG but carries frame 1, because the corrupt file takes no number.
    EXPECT_EQ(records[1].rfind("{\"frame\":1,", 0), 0u);
}

TEST(ReplayCli, WrittenVideoReadsBackWithEveryFrame) {
    TempFolder dir("replay-cli");
    const std::string video = dir.file("out.avi");
    const ProcessRun written = replay({"--frames", "12", "--write-video", video, "--quiet"});
    ASSERT_EQ(written.exit_code, 0) << written.err;
    EXPECT_TRUE(written.err.empty()) << written.err;

    // Reads the video with OpenCV directly first, so a fault in the program's writer cannot be
    // hidden by a matching fault in its reader. The second half then replays it through the
    // program.
    cv::VideoCapture capture(video, cv::CAP_FFMPEG);
    ASSERT_TRUE(capture.isOpened());
    int frames = 0;
    for (cv::Mat frame; capture.read(frame); ++frames) EXPECT_EQ(frame.size(), cv::Size(640, 480));
    EXPECT_EQ(frames, 12);

    const ProcessRun replayed = replay({"--source", video, "--json", "--quiet"});
    EXPECT_EQ(replayed.exit_code, 0) << replayed.err;
    EXPECT_EQ(lines_of(replayed.out).size(), 12u);
}

// The mask count of the first JSON record.
long long mask_nonzero(const std::string& records) {
    std::smatch match;
    // Gives the first record's count because the search stops at the first match. With no such
    // field the result is -1, which no pixel count can equal.
    if (!std::regex_search(records, match, std::regex("\"mask_nonzero\":(\\d+)"))) return -1;
    return std::stoll(match[1]);
}

// Each image kind is written once in full and checked against the frame, the mask or the other
// kinds. The full pictures then serve as the reference for the cropped ones.
TEST(ReplayCli, ImageKindsWriteTheChosenPictureCroppedAsAsked) {
    TempFolder dir("replay-cli");
    const cv::Mat raw = mvsim::render_synthetic_frame(5);
    // PNG is lossless, so the program reads exactly the pixels held in `raw` and the comparisons
    // below can demand a difference of zero.
    write_png(dir.file("still.png"), raw);
    // The order is x, y, width, height: columns 200 to 519 and rows 100 to 299, inside the 640x480
    // frame. The text form below must be kept equal to it, as one goes to the program and the
    // other to the comparison.
    const cv::Rect crop(200, 100, 320, 200);
    const std::string crop_text = "200,100,320,200";

    // Writes one picture of the still; empty when the run fails.
    const auto picture = [&](const std::string& kind, bool cropped,
                             std::string* records = nullptr) {
        // Each kind and crop state gets its own folder, since the program numbers its pictures
        // from frame_000000.png and a second run into the same folder would use that name again.
        const std::string out = dir.file(kind + (cropped ? "-crop" : "-full"));
        fs::create_directory(out);
        std::vector<std::string> args = {
            "--source", dir.file("still.png"), "--json", "--quiet", "--image-kind",
            kind,       "--write-images",      out};
        if (cropped) args.insert(args.end(), {"--crop", crop_text});
        const ProcessRun run = replay(args);
        EXPECT_EQ(run.exit_code, 0) << kind << "\n" << run.err;
        if (records) *records = run.out;
        // IMREAD_UNCHANGED keeps the mask at one channel; the default flag would convert it to
        // three and the type check below would fail.
        return cv::imread(out + "/frame_000000.png", cv::IMREAD_UNCHANGED);
    };

    std::string records;
    const cv::Mat mask = picture("mask", false, &records);
    ASSERT_EQ(mask.type(), CV_8UC1);
    // Ties the picture to the JSON record of the same run: the white pixels in the file must be as
    // many as the record says the mask had.
    EXPECT_EQ(cv::countNonZero(mask), mask_nonzero(records))
        << "the written mask is not the pipeline's";

    const cv::Mat annotated = picture("annotated", false);
    const cv::Mat bars = picture("bars", false);
    const cv::Mat plates = picture("plates", false);
    const cv::Mat color_only = picture("color-only", false);
    const cv::Mat frame = picture("frame", false);
    // NORM_INF is the largest difference of any channel value, so zero means that the two images
    // are identical.
    EXPECT_EQ(cv::norm(frame, raw, cv::NORM_INF), 0) << "the frame kind is not the frame as read";
    for (const cv::Mat* image : {&annotated, &bars, &plates, &color_only}) {
        // Type and size are checked fatally first, because cv::norm() throws on images that do not
        // match in them.
        ASSERT_EQ(image->type(), CV_8UC3);
        ASSERT_EQ(image->size(), raw.size());
    }
    // The still shows a plate: each drawn kind changes the frame, and differently.
    const auto differs = [](const cv::Mat& a, const cv::Mat& b) {
        return cv::norm(a, b, cv::NORM_INF) > 0;
    };
    EXPECT_TRUE(differs(bars, raw));
    EXPECT_TRUE(differs(plates, raw));
    EXPECT_TRUE(differs(bars, plates));
    EXPECT_TRUE(differs(annotated, bars));
    // The colour-only image is black wherever the mask is.
    cv::Mat outside_mask;
    // Copies just the pixels where the mask is zero into a matrix that starts out black, so
    // anything not black afterwards is colour that leaked outside the mask.
    color_only.copyTo(outside_mask, mask == 0);
    // countNonZero() takes one channel only; reshape(1) views the three colour channels as one
    // wider channel without copying.
    EXPECT_EQ(cv::countNonZero(outside_mask.reshape(1)), 0);

    struct Case {
        std::string kind;
        const cv::Mat* full;
    };
    // The raw frame is the reference for "frame", which was found identical to it above. The other
    // references are the full pictures written earlier, held by pointer.
    for (const Case& c : {Case{"mask", &mask}, Case{"annotated", &annotated}, Case{"bars", &bars},
                          Case{"plates", &plates}, Case{"frame", &raw}}) {
        const cv::Mat cropped = picture(c.kind, true);
        ASSERT_EQ(cropped.size(), crop.size()) << c.kind;
        // Compares with the same region of the full picture. That holds only if the drawing is
        // done in full-frame coordinates and cut out afterwards, so overlays must not shift with
        // the crop.
        EXPECT_EQ(cv::norm(cropped, (*c.full)(crop), cv::NORM_INF), 0)
            << c.kind << ": crop is not the region";
    }
}

TEST(ReplayCli, MaskVideoHasEveryFrame) {
    TempFolder dir("replay-cli");
    const std::string video = dir.file("mask.avi");
    const ProcessRun run = replay({"--frames", "5", "--image-kind", "mask", "--crop", "0,0,320,240",
                                   "--write-video", video, "--quiet"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    cv::VideoCapture capture(video, cv::CAP_FFMPEG);
    ASSERT_TRUE(capture.isOpened());
    int frames = 0;
    // The frames have the size of the crop, 320x240, not of the source, so the video must be
    // opened with the cropped size.
    for (cv::Mat frame; capture.read(frame); ++frames) EXPECT_EQ(frame.size(), cv::Size(320, 240));
    EXPECT_EQ(frames, 5);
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
    // Takes the number in front of the percent sign: "detection rate: 97.5%" gives 97.5. A summary
    // without that line gives -1, which fails the minimum asked for in the round trip.
    const std::regex pattern("detection rate: ([0-9.]+)%");
    if (!std::regex_search(summary, match, pattern)) return -1.0;
    return std::stod(match[1]);
}

TEST(ReplayCli, SyntheticTruthRoundTripScoresHigh) {
    TempFolder dir("replay-cli");
    for (const std::string color : {"red", "blue"}) {
        const std::string truth = dir.file(color + "_truth.json");
        // One run both writes the truth file and scores against it, so the program has to finish
        // writing it before it loads it. The file does not exist beforehand.
        const ProcessRun run =
            replay({"--color", color, "--frames", "120", "--write-truth", truth, "--truth", truth});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_GE(detection_rate_percent(run.err), 95.0) << color << "\n" << run.err;
        EXPECT_NE(run.err.find("false detections: 0\n"), std::string::npos) << color << "\n"
                                                                            << run.err;
        EXPECT_NE(run.err.find("centre error (px): mean "), std::string::npos) << run.err;
    }
}

TEST(ReplayCli, TruthOfTheOtherColourScoresLow) {
    // Scoring must notice a wrong target: the blue plate's truth against red detections.
    TempFolder dir("replay-cli");
    // The truth is written by a separate run for the other colour, as one run has a single
    // --color.
    const std::string truth = dir.file("blue_truth.json");
    ASSERT_EQ(
        replay({"--color", "blue", "--frames", "60", "--write-truth", truth, "--quiet"}).exit_code,
        0);
    const ProcessRun run = replay({"--color", "red", "--frames", "60", "--truth", truth});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The limit is above zero because a red detection may now and then lie close enough to the
    // blue plate to count.
    EXPECT_LT(detection_rate_percent(run.err), 20.0) << run.err;
    EXPECT_EQ(run.err.find("false detections: 0\n"), std::string::npos) << run.err;
}

// Scoring against a truth file that does not fit the run says so.
TEST(ReplayCli, TruthThatDoesNotFitTheRunIsWarnedAbout) {
    TempFolder dir("replay-cli");
    const std::string truth = dir.file("truth.json");
    ASSERT_EQ(
        replay({"--color", "blue", "--frames", "20", "--write-truth", truth, "--quiet"}).exit_code,
        0);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> warnings;
    };
    // The length is wrong in both directions, 25 and 10 frames against the 20 in the file, and one
    // case has two mismatches at once, so one warning must not suppress the other. The last case
    // fits and expects none.
    const Case cases[] = {
        {{"--color", "red", "--frames", "20"},
         {"warning: the truth file is for blue but --color is red"}},
        {{"--color", "blue", "--frames", "25"},
         {"warning: the truth file holds 20 frames but 25 were replayed"}},
        {{"--color", "red", "--frames", "10"},
         {"warning: the truth file is for blue but --color is red",
          "warning: the truth file holds 20 frames but 10 were replayed"}},
        {{"--color", "blue", "--frames", "20"}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--truth", truth});
        const ProcessRun run = replay(args);
        // A truth file that does not fit is still scored: the mismatch is a warning and leaves the
        // status at 0.
        EXPECT_EQ(run.exit_code, 0) << run.err;
        for (const auto& warning : c.warnings)
            EXPECT_NE(run.err.find("armor_replay: " + warning + "\n"), std::string::npos)
                << run.err;
        // With no warnings listed the loop above checks nothing, so the fitting case needs its own
        // test that the word does not occur at all.
        if (c.warnings.empty()) {
            EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
        }
    }
}

// File names may hold terminal control sequences; messages print them escaped.
TEST(ReplayCli, ControlCharactersInFileNamesArePrintedEscaped) {
    TempFolder dir("replay-cli");
    fs::create_directory(dir.file("clip"));
    write_png(dir.file("clip/a.png"), mvsim::render_synthetic_frame(0));
    // The name holds an escape character followed by "[2J", which clears the screen on common
    // terminals, and a newline, which would split the message over two lines.
    write_text(dir.file("clip/b\x1b[2J\n.png"), "corrupt");
    const ProcessRun run = replay({"--source", dir.file("clip"), "--quiet"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("skipping " + dir.file("clip/b\\x1b[2J\\n.png") + ": "),
              std::string::npos)
        << run.err;
    // Looks for the raw escape byte anywhere in standard error, so a second message that printed
    // the name unescaped would be found as well.
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
    const ProcessRun missing = replay({"--source", dir.file("gone\r.avi")});
    // The newline above is shown in its short form \n, while a carriage return is shown by its hex
    // code, \x0d.
    EXPECT_NE(missing.err.find("source not found: " + dir.file("gone\\x0d.avi")), std::string::npos)
        << missing.err;
}

TEST(ReplayCli, SummaryListsCountsAndStageTimes) {
    const ProcessRun run = replay({"--frames", "30"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.empty());
    // Six messages in 30 frames fit one message on each fifth frame: 0, 5, 10, 15, 20 and 25. The
    // stage names are matched with their surrounding spaces so that they are found as table
    // entries and not inside other words.
    for (const char* part :
         {"frames: 30\n", "frames with a plate: ", "predicted frames: ", "lost frames: ",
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
    // The two outputs must be equal byte for byte, so a record may not hold anything that varies
    // between runs, such as a time.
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
    // The script has json keep each float as its printed text, so the digits themselves can be
    // checked; a plain float would have lost them. Python's json also accepts NaN and Infinity,
    // which are not JSON, so parse_constant is made to raise on them.
    const std::string script = dir.file("check.py");
    write_text(script, check);
    const ProcessRun checked = run_program(python, {script, records});
    if (checked.exit_code < 0) GTEST_SKIP() << "python3 not available";
    // A failed assert in the script ends Python with a non-zero status and a traceback on standard
    // error, which is then shown as the reason.
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    // The script prints how many lines it checked, which proves that it went through all 300 and
    // did not stop short.
    EXPECT_EQ(checked.out, "300\n") << checked.err;
}

TEST(ReplayCli, RealFootageFolderAndVideo) {
    const std::string blue = ARMOR_DATA_DIR "/real/purdue/blue";
    const std::string video = ARMOR_DATA_DIR "/real/pylabel/test.mp4";
    if (!fs::is_directory(blue) || !fs::exists(video)) GTEST_SKIP() << "real footage not present";

    const ProcessRun folder = replay({"--source", blue, "--color", "blue", "--json", "--quiet"});
    EXPECT_EQ(folder.exit_code, 0) << folder.err;
    EXPECT_EQ(lines_of(folder.out).size(), 16u);

    // --frames cuts the clip off at 20, so the expected number of records does not depend on the
    // length of the video.
    const ProcessRun clip = replay({"--source", video, "--frames", "20", "--json", "--quiet"});
    EXPECT_EQ(clip.exit_code, 0) << clip.err;
    const auto records = lines_of(clip.out);
    ASSERT_EQ(records.size(), 20u);
    EXPECT_EQ(records[0].rfind("{\"frame\":0,\"width\":1280,\"height\":1024,", 0), 0u)
        << records[0].substr(0, 80);
}

// YOLO text for a plate box of w x h pixels around `center` in a 640x480 frame.
std::string yolo_line(int cls, cv::Point2f center, float w, float h) {
    std::ostringstream line;
    // A label line holds the class, then centre and size as fractions of the frame. Class 0 with a
    // 20x20 box around (40, 40) gives "0 0.0625 0.0833333 0.03125 0.0416667": 40/640, 40/480,
    // 20/640 and 20/480.
    line << cls << ' ' << center.x / 640 << ' ' << center.y / 480 << ' ' << w / 640 << ' '
         << h / 480 << '\n';
    return line.str();
}

TEST(ReplayCli, LabelsAreMatchedByNameScoredAndRecorded) {
    TempFolder dir("replay-cli");
    fs::create_directory(dir.file("clip"));
    fs::create_directory(dir.file("labels"));
    for (int i : {0, 1, 2})
        write_png(dir.file("clip/f" + std::to_string(i) + ".png"),
                  mvsim::render_synthetic_frame(i * 10));
    // This file does not match the pattern f*, so the count of 3 frames below also proves that
    // --files filters the folder.
    write_png(dir.file("clip/skip_me.png"), mvsim::render_synthetic_frame(0));
    const auto truth = [](int frame) {
        // The result is dereferenced unchecked, so this may be used only for frames in which the
        // scene shows a red plate, as frames 0 and 10 must.
        return *mvsim::synthetic_truth(frame, "red", cv::Size(640, 480));
    };
    // f0: on the red plate, with a malformed line before it; f1: a box far from
    // any plate; f2: no label; a label for a frame that is not there.
    write_text(dir.file("labels/f0.txt"), "0 0.5 0.5\n" + yolo_line(0, truth(0), 60, 30));
    // The second box lies right on the plate but has class 1. Frame f1 is still expected to be a
    // false target, so a box of that class must not count by default.
    write_text(dir.file("labels/f1.txt"),
               yolo_line(0, {40, 40}, 20, 20) + yolo_line(1, truth(10), 60, 30));
    write_text(dir.file("labels/gone.txt"), yolo_line(0, {40, 40}, 20, 20));

    const ProcessRun run = replay(
        {"--source", dir.file("clip"), "--files", "f*", "--labels", dir.file("labels"), "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("warning: " + dir.file("labels/f0.txt") + ":1: expected 13 numbers"),
              std::string::npos)
        << run.err;
    // The percentages are taken over the 2 labelled frames, not the 3 replayed: one hit and one
    // false target give 50.0% each. Frame f2 is counted on a line of its own.
    for (const char* line :
         {"frames: 3\n", "labelled frames: 2\n", "best plate on a label: 1 (50.0%)\n",
          "best plate off every label (false target): 1 (50.0%)\n",
          "frames without a label: 1, with a plate: 1\n",
          "labels for frames not in the source: 1 (gone)\n"})
        EXPECT_NE(run.err.find(line), std::string::npos) << line << " in\n" << run.err;
    const auto records = lines_of(run.out);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_NE(records[0].find("\"label\":{\"key\":\"f0\""), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("\"outcome\":\"hit\""), std::string::npos);
    EXPECT_NE(records[1].find("\"outcome\":\"false\""), std::string::npos);
    // The closing brace is part of the search text: the label is the last field of a record, and
    // it is null, not left out, when the frame has none.
    EXPECT_NE(records[2].find("\"label\":null}"), std::string::npos) << records[2];

    // Labels that name files cannot be matched to a video's frames.
    const ProcessRun synthetic = replay({"--frames", "2", "--labels", dir.file("labels")});
    EXPECT_EQ(synthetic.exit_code, 1);
    EXPECT_NE(synthetic.err.find("needs an image or folder source"), std::string::npos)
        << synthetic.err;
    // A negative class is refused as an argument, status 2, while labels that do not suit the
    // source fail with status 1.
    const ProcessRun bad_class = replay({"--label-class", "-1"});
    EXPECT_EQ(bad_class.exit_code, 2);
}

TEST(ReplayCli, RealFootageLabelsWithTheDefaultProfile) {
    const std::string easy = ARMOR_DATA_DIR "/real/purdue/easy";
    if (!fs::is_directory(easy)) GTEST_SKIP() << "real footage not present";
    const ProcessRun run = replay({"--source", easy, "--labels", easy});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // These are exact results on fixed pictures: 14, 22 and 12 of 40 frames are 35.0, 55.0 and
    // 30.0%. A change to the detector or the default profile can move them, and then they have to
    // be measured again.
    for (const char* line : {"labelled frames: 40\n", "best plate on a label: 14 (35.0%)\n",
                             "any plate on a label: 22 (55.0%)\n",
                             "best plate off every label (false target): 12 (30.0%)\n",
                             "labels for frames not in the source: 0\n"})
        EXPECT_NE(run.err.find(line), std::string::npos) << line << " in\n" << run.err;
}

}  // namespace

namespace {

// A short MJPG clip of synthetic frames; false when no encoder is available.
bool write_scene_clip(const std::string& path, int frames) {
    // The writer's destructor finishes the file when the function returns, so callers can read the
    // clip or take a copy of its bytes straight away.
    cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                           {640, 480});
    if (!writer.isOpened()) return false;
    for (int i = 0; i < frames; ++i) writer.write(mvsim::render_synthetic_frame(i, {640, 480}));
    return true;
}

int frames_in_video(const std::string& path) {
    // Counts by decoding frame after frame instead of trusting the count in the header. A file
    // that cannot be opened gives 0.
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    cv::Mat frame;
    int frames = 0;
    while (capture.read(frame) && !frame.empty()) ++frames;
    return frames;
}

// Names in `folder` left by an unfinished write.
std::vector<std::string> partial_files(const std::string& folder) {
    std::vector<std::string> names;
    // Looks at the folder itself, not at its subfolders, and throws if it does not exist.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".part-") != std::string::npos) names.push_back(name);
    }
    return names;
}

// Outputs that are an input, through whatever path, are refused before a
// byte is written: the input stays as it was.
TEST(ReplayCliOutputs, OutputThatIsAnInputIsRefusedBeforeWriting) {
    TempFolder dir("replay-cli");
    ASSERT_TRUE(write_scene_clip(dir.file("clip.avi"), 3));
    fs::create_symlink(dir.file("clip.avi"), dir.file("link.avi"));
    // A hard link is an equal name for the same file, so resolving paths cannot reveal it; the
    // files themselves have to be compared.
    fs::create_hard_link(dir.file("clip.avi"), dir.file("hard.avi"));
    fs::create_directory(dir.file("frames"));
    write_png(dir.file("frames/frame_000000.png"), mvsim::render_synthetic_frame(0, {640, 480}));
    write_text(dir.file("truth.json"), "{\"frames\":[null]}");
    // Copies of the inputs are taken before the first run and compared after the last, so damage
    // by any one of the cases shows up.
    const std::string clip = read_file(dir.file("clip.avi"));
    const std::string frame = read_file(dir.file("frames/frame_000000.png"));
    const std::string truth = read_file(dir.file("truth.json"));
    struct Case {
        std::vector<std::string> args;
        std::string error_part;
    };
    // The same clip is reached by its own name, a symbolic link, a hard link and a detour through
    // the parent folder. A picture or video that would land among the source's images is refused
    // too, since a later replay of the folder would read it as a frame.
    const Case cases[] = {
        {{"--source", dir.file("clip.avi"), "--write-video", dir.file("clip.avi")},
         "is the source"},
        {{"--source", dir.file("clip.avi"), "--write-video", dir.file("./link.avi")},
         "is the source"},
        {{"--source", dir.file("clip.avi"), "--write-video", dir.file("hard.avi")},
         "is the source"},
        {{"--source", dir.file("link.avi"), "--write-video",
          dir.file("../" + fs::path(dir.path()).filename().string() + "/clip.avi")},
         "is the source"},
        {{"--truth", dir.file("truth.json"), "--write-video", dir.file("truth.json"), "--frames",
          "1"},
         "is the --truth file"},
        {{"--source", dir.file("frames"), "--write-images", dir.file("frames")},
         "holds the source's frames"},
        {{"--source", dir.file("frames/frame_000000.png"), "--write-images", dir.file("frames/.")},
         "holds the source's frames"},
        {{"--source", dir.file("frames"), "--write-video", dir.file("frames/out.png")},
         "would join the images"},
        {{"--write-video", "/dev/full", "--frames", "1"}, "exists and is not a regular file"},
        {{"--write-truth", "/dev/null", "--frames", "1"}, "exists and is not a regular file"},
        {{"--write-truth", dir.file("t.json"), "--write-video", dir.file("t.json")},
         "are the same file"},
    };
    for (const auto& c : cases) {
        const ProcessRun run = replay(c.args);
        EXPECT_EQ(run.exit_code, 2) << c.args[1] << "\n" << run.err;
        EXPECT_NE(run.err.find(c.error_part), std::string::npos) << c.args[1] << "\n" << run.err;
        EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
    }
    EXPECT_EQ(read_file(dir.file("clip.avi")), clip);
    EXPECT_EQ(read_file(dir.file("frames/frame_000000.png")), frame);
    EXPECT_EQ(read_file(dir.file("truth.json")), truth);
    // A program that writes a temporary file and renames it over the target would have replaced
    // the device with a regular file.
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    // Two outputs share this name, and the clash must be found before either is created.
    EXPECT_FALSE(fs::exists(dir.file("t.json")));
}

// A write that fails (here: the file size limit, as a full disk would) is
// reported with the file's name and reason, exit 1, and leaves no file behind
// under the real name nor a temporary one.
TEST(ReplayCliOutputs, WriteFailuresNameTheFileAndLeaveNothingPartial) {
    TempFolder dir("replay-cli");
    fs::create_directory(dir.file("images"));
    struct Case {
        std::vector<std::string> args;
        std::string output;
        std::string error_part;
    };
    // A video, a picture and a truth file, each written by its own route. The 3000 frames are
    // there to make the truth file outgrow the limit.
    const Case cases[] = {
        {{"--frames", "30", "--write-video", dir.file("out.avi")},
         dir.file("out.avi"),
         "cannot write video " + dir.file("out.avi") + ": "},
        {{"--frames", "30", "--write-images", dir.file("images")},
         dir.file("images/frame_000000.png"),
         "cannot write " + dir.file("images/frame_000000.png") + ": File too large"},
        {{"--frames", "3000", "--write-truth", dir.file("truth.json")},
         dir.file("truth.json"),
         "cannot write " + dir.file("truth.json") + ": File too large"},
    };
    for (const auto& c : cases) {
        // 16 blocks of 512 bytes: smaller than any of the outputs.
        std::vector<std::string> args = {"-c", "ulimit -f 16; trap '' XFSZ; exec \"$0\" \"$@\"",
                                         kReplay};
        // The first word after the shell script becomes $0, here the program, and the rest becomes
        // "$@". Because of exec the status is the program's own. The ignored XFSZ signal is
        // inherited through exec, so a write past 16 * 512 = 8192 bytes fails with an error
        // instead of killing the process.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessRun run = run_program("/bin/sh", args);
        EXPECT_EQ(run.exit_code, 1) << c.output << "\n" << run.err;
        EXPECT_NE(run.err.find(c.error_part), std::string::npos) << run.err;
        // The two checks belong together: nothing under the final name, and no temporary file
        // beside it either.
        EXPECT_FALSE(fs::exists(c.output)) << c.output;
        EXPECT_EQ(partial_files(fs::path(c.output).parent_path().string()),
                  std::vector<std::string>{});
    }
    // Records that cannot reach standard output are an error too.
    const ProcessRun full =
        run_program("/bin/sh", {"-c", "exec \"$0\" --frames 50 --json >/dev/full", kReplay});
    // /dev/full opens normally and fails on writing. The redirection applies to standard output
    // alone, so the message still reaches the captured standard error.
    EXPECT_EQ(full.exit_code, 1) << full.err;
    EXPECT_NE(full.err.find("cannot write the records to standard output"), std::string::npos)
        << full.err;
}

// The output folder removed in the middle of a run: the next write fails
// with the file's name and reason, and the run stops with exit 1.
TEST(ReplayCliOutputs, RemovedOutputFolderMidRunIsAWriteFailure) {
    TempFolder dir("replay-cli");
    struct Case {
        std::vector<std::string> args;
        std::string error_part;
        std::string reason;
    };
    const std::string out = dir.file("out");
    // Which picture fails depends on timing, so that case matches the name only up to "frame_".
    // The video has one known name and is matched in full.
    const Case cases[] = {
        {{"--write-images", out}, " " + out + "/frame_", "No such file or directory"},
        {{"--write-video", out + "/clip.avi"},
         "cannot write video " + out + "/clip.avi: temporary file ",
         " not found"},
    };
    for (const Case& c : cases) {
        fs::create_directory(out);
        // Far more frames than can be replayed in the time, so the run is still going when the
        // folder disappears.
        std::vector<std::string> args = {"--frames", "1000000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Spawned child;
        spawn_program(child, kReplay, args, environment({}, {}));
        ASSERT_GT(child.pid, 0);
        // Long enough for a sanitizer build's start-up; the loop ends once a
        // file has bytes in it, so the video writer is open (its temporary
        // file is there, empty, a moment before).
        auto has_written_file = [&out] {
            // The error code form is used because the program creates and renames files during the
            // listing: a file that vanishes between being listed and being measured ends this look
            // with false, and the caller tries again, instead of throwing.
            std::error_code error;
            for (fs::directory_iterator it(out, error), end; !error && it != end;
                 it.increment(error)) {
                const std::uintmax_t size = it->file_size(error);
                if (!error && size > 0) return true;
            }
            return false;
        };
        // Gives up after 1200 * 50 ms = 60 s.
        for (int i = 0; i < 1200 && !has_written_file(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Moved away at once (the writer keeps adding files), removed after the run.
        fs::rename(out, out + ".gone");
        // The video only finds out when it is closed: stop the run.
        if (c.args[0] == "--write-video") kill(child.pid, SIGINT);
        const ProcessRun run = wait_for(child);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_NE(run.err.find(c.error_part), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        // The program must not create the folder again to save its output.
        EXPECT_FALSE(fs::exists(out));
        // Both cases use the same names, and the next rename would fail on a folder that still has
        // files in it.
        fs::remove_all(out + ".gone");
    }
}

// SIGINT or SIGTERM mid-run: the video is finished and playable, the summary
// printed, and the status says the run was interrupted.
TEST(ReplayCliOutputs, InterruptFinishesTheOutputs) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        TempFolder dir("replay-cli");
        const std::string video = dir.file("out.avi");
        Spawned child;
        spawn_program(child, kReplay, {"--frames", "1000000", "--write-video", video},
                      environment({}, {}));
        ASSERT_GT(child.pid, 0);
        // Stop once some frames are written.
        for (int i = 0; i < 200 && partial_files(dir.path()).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The temporary file appears before it holds frames, so some extra time is given for
        // frames to be encoded.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(child.pid, signal_number);
        const ProcessRun run = wait_for(child);
        // SIGINT is 2 and SIGTERM is 15, so the statuses are 130 and 143. The program has to
        // return them itself, since death by the signal would be reported as -1.
        EXPECT_EQ(run.exit_code, 128 + signal_number) << run.err;
        std::smatch frames;
        ASSERT_TRUE(std::regex_search(
            run.err, frames, std::regex("armor_replay: interrupted after ([0-9]+) frames")))
            << run.err;
        EXPECT_NE(run.err.find("stage time (ms)"), std::string::npos) << "the summary is printed";
        // The number of frames the program says it replayed must be what can be decoded, so frames
        // still buffered at the signal have to be flushed before the file is closed.
        EXPECT_EQ(frames_in_video(video), std::stoi(frames[1])) << run.err;
        EXPECT_EQ(partial_files(dir.path()), std::vector<std::string>{});
    }
}

// Offset of the `index`-th frame's data ("00dc" chunk) of an AVI.
std::size_t avi_frame_offset(const std::string& bytes, int index) {
    // Searches for tags and does not parse the file. Starting at "movi" skips the header; each
    // step moves 4 bytes on, past the tag just found, and the final 8 bytes are the chunk's tag
    // and length. The index must be below the number of frames, because the table at the end of an
    // AVI repeats the same tags. A tag that is not found gives npos.
    std::size_t at = bytes.find("movi");
    for (int i = 0; i <= index && at != std::string::npos; ++i) at = bytes.find("00dc", at + 4);
    return at == std::string::npos ? at : at + 8;
}

TEST(ReplayCliOutputs, DamagedVideoFramesAreSkippedOrStopTheRun) {
    TempFolder dir("replay-cli");
    ASSERT_TRUE(write_scene_clip(dir.file("clip.avi"), 10));
    const std::string clip = read_file(dir.file("clip.avi"));
    // One frame's JPEG data overwritten: that frame alone is lost.
    std::string damaged = clip;
    const std::size_t frame4 = avi_frame_offset(clip, 4);
    ASSERT_NE(frame4, std::string::npos);
    // Overwrites the first 600 bytes of the JPEG data, including its start marker, and leaves the
    // chunk's length alone, so the frames after it can still be located. The frame must be at
    // least that long, or the next chunk would be hit.
    std::fill(damaged.begin() + static_cast<long>(frame4),
              damaged.begin() + static_cast<long>(frame4) + 600, '\x00');
    write_text(dir.file("damaged.avi"), damaged);
    // Cut in the middle of frame 6: nothing can be read past it.
    write_text(dir.file("cut.avi"), clip.substr(0, avi_frame_offset(clip, 6) + 100));

    const ProcessRun skipped = replay({"--source", dir.file("damaged.avi")});
    EXPECT_EQ(skipped.exit_code, 0) << skipped.err;
    EXPECT_NE(
        skipped.err.find("armor_replay: warning: skipping frame 4 of the video: cannot be decoded"),
        std::string::npos)
        << skipped.err;
    // Ten frames less the damaged one. The warning numbers frames from 0, as avi_frame_offset()
    // does.
    EXPECT_NE(skipped.err.find("frames: 9\n"), std::string::npos) << skipped.err;

    const ProcessRun stopped = replay({"--source", dir.file("cut.avi")});
    // Unlike a single damaged frame, a video that ends early is an error: the frames after the cut
    // are lost and the result would be incomplete.
    EXPECT_EQ(stopped.exit_code, 1) << stopped.err;
    // Frames 0 to 5 are whole and 6 is cut. The total of 10 is still known although the file now
    // holds fewer frames.
    EXPECT_NE(stopped.err.find("stopped at frame 6 of 10"), std::string::npos) << stopped.err;
    EXPECT_EQ(lines_of(stopped.err).back().rfind("armor_replay: stopped at frame 6 of 10", 0), 0u)
        << stopped.err;
}

}  // namespace

// A video's frames written as images replay to the video's own records: the
// same frames give the same records whatever they were read from.
TEST(ReplayCliOutputs, DecodedFramesReplayToTheVideosRecords) {
    TempFolder dir("replay-cli");
    ASSERT_TRUE(write_scene_clip(dir.file("clip.avi"), 8));
    const std::string frames = dir.file("frames");
    fs::create_directory(frames);
    // One run produces both the records and the pictures, so the two belong to the same decoded
    // frames. The "frame" kind is needed here, as other kinds would write drawings or masks.
    const ProcessRun from_video = replay({"--source", dir.file("clip.avi"), "--json", "--quiet",
                                          "--image-kind", "frame", "--write-images", frames});
    ASSERT_EQ(from_video.exit_code, 0) << from_video.err;
    ASSERT_EQ(lines_of(from_video.out).size(), 8u);

    cv::VideoCapture capture(dir.file("clip.avi"), cv::CAP_FFMPEG);
    cv::Mat decoded;
    ASSERT_TRUE(capture.read(decoded));
    const cv::Mat written = cv::imread(frames + "/frame_000000.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(written.size(), decoded.size());
    // Checks the first picture against OpenCV's own decoding, so that a fault in both replays
    // alike would not go unnoticed.
    EXPECT_EQ(cv::norm(written, decoded, cv::NORM_INF), 0) << "the written frame is not the decoded one";

    const ProcessRun from_images = replay({"--source", frames, "--json", "--quiet"});
    ASSERT_EQ(from_images.exit_code, 0) << from_images.err;
    // Whole outputs are compared, so frame numbers and image hashes must agree too. That needs the
    // pictures to be read in video order, which their zero-padded names give when sorted.
    EXPECT_EQ(from_images.out, from_video.out);
}
