// Label readers, the hit rule and the per-frame judgement.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "FrameLabels.h"
#include "LabelScore.h"
#include "ReplayJson.h"
#include "support/TempFolder.h"

namespace {

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a reader on the next line sees the whole text. Binary mode keeps each "\n" as written.
// A failed open goes unreported, so the folder has to exist before the call.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The text may sit anywhere inside a warning. Where the position matters, as with a leading file
// and line, the caller has to compare the start itself.
bool any_warning_has(const std::vector<std::string>& warnings, const std::string& text) {
    for (const auto& w : warnings)
        if (w.find(text) != std::string::npos) return true;
    return false;
}

TEST(CornerCsv, ReadsRowsAndSkipsBadOnesNamingTheLine) {
    const std::string csv =
        "file,width,height,x0,y0,x1,y1,x2,y2,x3,y3,source_row\n"
        "a.jpg,200,100,10,20,10,40,50,20,50,40,7\n"
        "b.jpg,200,100,10,20,10,40\n"                   // line 3: too few fields
        "c.jpg,200,100,10,2x,10,40,50,20,50,40,1\n"     // line 4: not a number
        "d.jpg,0,100,10,20,10,40,50,20,50,40,1\n"       // line 5: no size
        ",200,100,10,20,10,40,50,20,50,40,1\n"          // line 6: no name
        "f.jpg,200,100,-3e38,20,3e38,40,50,20,50,40\n"  // line 7: beyond any frame
        "\n"
        "e.png,400,200,1,2,3,4,5,6,7,8\n";  // no source_row: fine
    std::vector<std::string> warnings;
    const auto labels = parse_corner_csv(csv, "corners.csv", warnings);
    // Of the seven data rows two survive, keyed by file name without extension. The ASSERT stops
    // the test before at("a") could throw.
    ASSERT_EQ(labels.size(), 2u);
    const FrameLabel& a = labels.at("a");
    ASSERT_EQ(a.plates.size(), 1u);
    EXPECT_EQ(a.labelled_size, cv::Size2f(200, 100));
    // The corners span x 10 to 50 and y 20 to 40, which gives a box at (10, 20) of 40 x 20. Their
    // order in the row is not the order around the outline, so the box has to come from the
    // extremes.
    EXPECT_EQ(a.plates[0].box, cv::Rect2f(10, 20, 40, 20));
    // The mean of the corners is (10+10+50+50)/4 = 30 and (20+40+20+40)/4 = 30.
    EXPECT_EQ(a.plates[0].center, cv::Point2f(30, 30));
    EXPECT_TRUE(labels.count("e"));
    ASSERT_EQ(warnings.size(), 5u);
    for (const char* where :
         {"corners.csv:3:", "corners.csv:4:", "corners.csv:5:", "corners.csv:6:", "corners.csv:7:"})
        EXPECT_TRUE(any_warning_has(warnings, where)) << where;
    EXPECT_TRUE(any_warning_has(warnings, "'2x'"));
}

TEST(PlateText, ReadsBothLineFormatsAndSkipsBadLines) {
    struct Case {
        const char* name;
        std::string text;
        int yolo_class;
        std::vector<cv::Rect2f> boxes;  // normalised
        // The expected start of each warning, in order; an empty list means that the text must be
        // read without complaint.
        std::vector<std::string> warnings;
    };
    // Class, box centre and size, then four corner points. The corners span x 0.4 to 0.6 and y
    // 0.45 to 0.55, so the box is (0.4, 0.45, 0.2, 0.1). The second case swaps the one-digit class
    // for 15 through substr(1), leaving the coordinates alone.
    const std::string corners13 = "6 0.5 0.5 0.2 0.1 0.4 0.45 0.4 0.55 0.6 0.55 0.6 0.45\n";
    // A five-number line gives the centre and size, while the expected boxes hold the top left
    // corner: 0.5 - 0.2/2 = 0.4 and 0.5 - 0.1/2 = 0.45.
    const Case cases[] = {
        {"thirteen numbers: box of the corner points",
         corners13,
         0,
         {{0.4f, 0.45f, 0.2f, 0.1f}},
         {}},
        {"13-number lines are plates whatever the class",
         "15" + corners13.substr(1),
         3,
         {{0.4f, 0.45f, 0.2f, 0.1f}},
         {}},
        {"yolo box of the plate class", "0 0.5 0.5 0.2 0.1\n", 0, {{0.4f, 0.45f, 0.2f, 0.1f}}, {}},
        {"yolo boxes of other classes are not plates",
         "1 0.5 0.5 0.2 0.1\n0 0.25 0.25 0.1 0.1\n",
         0,
         {{0.2f, 0.2f, 0.1f, 0.1f}},
         {}},
        {"the class option picks another class",
         "1 0.5 0.5 0.2 0.1\n0 0.25 0.25 0.1 0.1\n",
         1,
         {{0.4f, 0.45f, 0.2f, 0.1f}},
         {}},
        {"wrong count",
         "0 0.5 0.5 0.2\n0 0.5 0.5 0.2 0.1\n",
         0,
         {{0.4f, 0.45f, 0.2f, 0.1f}},
         {"f.txt:1:"}},
        {"not a number", "0 0.5 nan? 0.2 0.1\n", 0, {}, {"f.txt:1:"}},
        {"nan is not a coordinate", "0 0.5 nan 0.2 0.1\n", 0, {}, {"f.txt:1:"}},
        {"outside [0,1]", "\n0 1.5 0.5 0.2 0.1\n", 0, {}, {"f.txt:2:"}},
        {"empty box", "0 0.5 0.5 0 0.1\n", 0, {}, {"f.txt:1:"}},
        {"fractional class", "0.5 0.5 0.5 0.2 0.1\n", 0, {}, {"f.txt:1:"}},
        {"empty file: a frame labelled as holding no plate", "", 0, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> warnings;
        LabelOptions options;
        options.yolo_class = c.yolo_class;
        const FrameLabel label = parse_plate_text(c.text, "f.txt", options, warnings);
        // This holds for the empty text and for texts with bad lines too: the units come from the
        // format, not from a plate having been read.
        EXPECT_EQ(label.units, FrameLabel::Units::Normalised) << c.name;
        // Must stop here on a mismatch, because the loop below indexes the plates by the expected
        // count.
        ASSERT_EQ(label.plates.size(), c.boxes.size()) << c.name;
        for (std::size_t i = 0; i < c.boxes.size(); ++i) {
            // The corner is computed from decimal fractions that floats cannot hold exactly, so
            // equality would be too strict.
            EXPECT_NEAR(label.plates[i].box.x, c.boxes[i].x, 1e-6) << c.name;
            EXPECT_NEAR(label.plates[i].box.y, c.boxes[i].y, 1e-6) << c.name;
            EXPECT_NEAR(label.plates[i].box.width, c.boxes[i].width, 1e-6) << c.name;
            EXPECT_NEAR(label.plates[i].box.height, c.boxes[i].height, 1e-6) << c.name;
        }
        ASSERT_EQ(warnings.size(), c.warnings.size()) << c.name;
        // rfind with position 0 tests for a prefix. In the "outside [0,1]" case the text begins
        // with a blank line, which raises no warning but is counted, hence "f.txt:2:".
        for (std::size_t i = 0; i < c.warnings.size(); ++i)
            EXPECT_EQ(warnings[i].rfind(c.warnings[i], 0), 0u) << c.name << ": " << warnings[i];
    }
}

TEST(FrameLabel, ScalesToTheFramesPixels) {
    FrameLabel normalised;
    normalised.units = FrameLabel::Units::Normalised;
    // For a 400 x 200 frame x and width are multiplied by 400, y and height by 200: 0.25 * 400 =
    // 100, 0.5 * 200 = 100, 0.5 * 400 = 200, 0.25 * 200 = 50. These fractions are exact in binary,
    // so the boxes can be compared with ==.
    normalised.plates.push_back({cv::Rect2f(0.25f, 0.5f, 0.5f, 0.25f), cv::Point2f(0.5f, 0.625f)});
    EXPECT_EQ(plates_in_frame(normalised, cv::Size(400, 200))[0].box,
              cv::Rect2f(100, 100, 200, 50));

    // The units are left at their default, under which the boxes are pixels of labelled_size.
    FrameLabel pixels;
    pixels.labelled_size = cv::Size2f(1280, 1024);
    pixels.plates.push_back({cv::Rect2f(640, 512, 64, 32), cv::Point2f(672, 528)});
    EXPECT_EQ(plates_in_frame(pixels, cv::Size(1280, 1024))[0].box, cv::Rect2f(640, 512, 64, 32));
    // The frame is half the labelled size on each axis, so the box and the centre are both halved:
    // 640 to 320, 512 to 256, and the centre 672 to 336.
    const auto half = plates_in_frame(pixels, cv::Size(640, 512))[0];
    EXPECT_EQ(half.box, cv::Rect2f(320, 256, 32, 16));
    EXPECT_EQ(half.center, cv::Point2f(336, 264));
}

TEST(HitRule, BoxGrownByAQuarterEachSideEdgesIncluded) {
    const LabelPlate plate{cv::Rect2f(100, 200, 40, 20),
                           cv::Point2f(120, 210)};  // grown: x 90..150, y 195..225
    struct Case {
        cv::Point2f point;
        bool on;
    };
    // The grown box is tried at its centre, on its four edges and on two opposite corners, then
    // 0.01 pixel beyond each edge, so a strict comparison or a wrong margin on one side shows up.
    const Case cases[] = {
        {{120, 210}, true},      {{90, 210}, true},       {{150, 210}, true},
        {{120, 195}, true},      {{120, 225}, true},      {{90, 195}, true},
        {{150, 225}, true},      {{89.99f, 210}, false},  {{150.01f, 210}, false},
        {{120, 194.99f}, false}, {{120, 225.01f}, false}, {{0, 0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_on_plate(plate, c.point), c.on) << c.point;
}

TEST(JudgeFrame, BestPlateDecidesHitOrFalseTarget) {
    const std::vector<LabelPlate> labels = {{cv::Rect2f(100, 100, 40, 20), cv::Point2f(120, 110)},
                                            {cv::Rect2f(300, 100, 40, 20), cv::Point2f(320, 110)}};
    // on_first lies 3 right of and 4 below the first label's centre, so its error is the distance
    // 5. on_second is exactly on a centre and gives 0.
    const cv::Point2f on_first(123, 114), on_second(320, 110), off(600, 400);
    struct Case {
        const char* name;
        // Best plate first: the first point decides between hit and false target, the later ones
        // count just for any_on.
        std::vector<cv::Point2f> centers;
        bool best_on, any_on, best_off;
        // Index of the label that the best plate hit, or -1 when it hit none, even if a lower
        // plate is on a label.
        int label;
        double error;
    };
    const Case cases[] = {
        {"no plate", {}, false, false, false, -1, 0},
        {"best on a label", {on_first, off}, true, true, false, 0, 5},
        {"best on the second label", {on_second}, true, true, false, 1, 0},
        {"only a lower plate on a label", {off, on_first}, false, true, true, -1, 0},
        {"off every label", {off}, false, false, true, -1, 0},
    };
    for (const Case& c : cases) {
        const LabelVerdict v = judge_frame(labels, c.centers);
        EXPECT_EQ(v.best_on, c.best_on) << c.name;
        EXPECT_EQ(v.any_on, c.any_on) << c.name;
        EXPECT_EQ(v.best_off(), c.best_off) << c.name;
        EXPECT_EQ(v.label, c.label) << c.name;
        // The error exists exactly when the best plate is a hit, so the 0 in the other rows is a
        // filler that is not compared.
        EXPECT_EQ(v.error.has_value(), c.best_on) << c.name;
        if (v.error) {
            EXPECT_NEAR(*v.error, c.error, 1e-9) << c.name;
        }
    }
    // A plate where the frame is labelled as holding none is a false target.
    EXPECT_TRUE(judge_frame({}, {on_first}).best_off());
}

TEST(LabelSet, LoadsEachFileAndFolderForm) {
    TempFolder dir("labels");
    namespace fs = std::filesystem;
    fs::create_directories(dir.file("csv"));
    // No header line here: the first row is data and must be read without a warning.
    write_file(dir.file("csv/corners.csv"), "a.jpg,20,10,1,1,1,5,9,1,9,5\n");
    fs::create_directories(dir.file("beside"));
    write_file(dir.file("beside/f1.txt"), "0 0.5 0.5 0.2 0.1\n");
    // The bad line costs a warning, yet f2 stays among the keys as a frame labelled with no plate.
    write_file(dir.file("beside/f2.txt"), "bad\n");
    // An image beside the label files must not add a key or a warning.
    write_file(dir.file("beside/f1.jpg"), "");
    fs::create_directories(dir.file("set/labels"));
    write_file(dir.file("set/labels/00.txt"), "0 0.5 0.5 0.2 0.1\n");
    // One point and one null: frame 0 has a target, frame 1 is labelled as having none. The file
    // holds no names, so frames are matched by index and the keys are "#0" and "#1".
    write_file(dir.file("truth.json"), "{\"frames\":[[10,20],null]}");
    write_file(dir.file("other.xml"), "");

    struct Case {
        std::string path;
        std::vector<std::string> keys;
        bool by_index;
        std::size_t warnings;
    };
    const Case cases[] = {
        {dir.file("csv"), {"a"}, false, 0},
        {dir.file("csv/corners.csv"), {"a"}, false, 0},
        {dir.file("beside"), {"f1", "f2"}, false, 1},
        {dir.file("beside/f1.txt"), {"f1"}, false, 0},
        {dir.file("set"), {"00"}, false, 0},
        {dir.file("truth.json"), {"#0", "#1"}, true, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> warnings;
        std::string error;
        const auto set = LabelSet::load(c.path, LabelOptions{}, warnings, error);
        ASSERT_TRUE(set) << c.path << ": " << error;
        EXPECT_EQ(set->keys(), c.keys) << c.path;
        EXPECT_EQ(set->matches_by_index(), c.by_index) << c.path;
        EXPECT_EQ(warnings.size(), c.warnings) << c.path;
    }
    // A missing path and an unsupported extension both give no set, and the error must contain the
    // path so that the user can tell which one failed.
    for (const std::string& bad : {dir.file("missing"), dir.file("other.xml")}) {
        std::vector<std::string> warnings;
        std::string error;
        EXPECT_FALSE(LabelSet::load(bad, LabelOptions{}, warnings, error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
    fs::create_directories(dir.file("empty"));
    std::vector<std::string> warnings;
    std::string error;
    // A folder without labels is a failure, not an empty set.
    EXPECT_FALSE(LabelSet::load(dir.file("empty"), LabelOptions{}, warnings, error));

    // A truth point becomes a plate whose grown box reaches the truth tolerance
    // (up to float rounding of the side).
    const auto truth = LabelSet::load(dir.file("truth.json"), LabelOptions{}, warnings, error);
    // The name is empty because this set is looked up by index alone.
    const LabelPlate point = truth->find("", 0)->plates.at(0);
    // The offset is applied to both axes at once, so the point sits near a corner of the grown
    // square, farther from the truth than the tolerance in a straight line. A round hit area would
    // fail this.
    const float inside = ReplaySummary::kTolerancePx - 0.001f;
    EXPECT_TRUE(is_on_plate(point, {10 + inside, 20 - inside}));
    EXPECT_FALSE(is_on_plate(point, {10 + ReplaySummary::kTolerancePx + 0.01f, 20}));
    // Index 1 is labelled with no plate, whereas index 2 has no label at all. Callers must tell an
    // empty list from a null pointer.
    EXPECT_TRUE(truth->find("", 1)->plates.empty());
    EXPECT_EQ(truth->find("", 2), nullptr);
}

TEST(LabelScorer, MatchesByFileNameAndCountsWhatItCannotMatch) {
    std::map<std::string, FrameLabel> labels;
    FrameLabel plate;
    plate.plates.push_back({cv::Rect2f(10, 10, 20, 10), cv::Point2f(20, 15)});
    labels["a"] = plate;
    labels["b"] = plate;
    labels["gone"] = plate;
    labels["empty"] = FrameLabel{};
    LabelScorer scorer(LabelSet::by_name(labels));
    // The frame size passed with each frame, needed to bring labels to that frame's pixels.
    const cv::Size size(100, 100);
    const std::vector<cv::Point2f> on = {{20, 15}}, off = {{80, 80}};
    // Frames in an order unlike the label file: matching is by name, never by position.
    EXPECT_TRUE(scorer.add("dir/b.jpg", 0, size, off));
    EXPECT_TRUE(scorer.add("dir/a.png", 1, size, on));
    EXPECT_FALSE(scorer.add("dir/unlabelled.jpg", 2, size, on));
    EXPECT_FALSE(scorer.add("dir/unlabelled2.jpg", 3, size, {}));
    EXPECT_TRUE(scorer.add("dir/empty.jpg", 4, size, on));
    const LabelScore& score = scorer.score();
    // Frames a and b. The frame labelled as empty is counted apart, and "gone" does not count
    // because no such frame was added.
    EXPECT_EQ(score.labelled_frames(), 2);
    EXPECT_EQ(score.empty_labelled_frames(), 1);
    EXPECT_EQ(score.best_on(), 1);
    EXPECT_EQ(score.any_on(), 1);
    // The miss on b, plus the plate found on the frame labelled as empty.
    EXPECT_EQ(score.best_off(), 2);
    EXPECT_EQ(score.unlabelled_frames(), 2);
    // Both unlabelled frames are counted above, but just the first of them had a plate.
    EXPECT_EQ(score.unlabelled_with_plate(), 1);
    EXPECT_EQ(scorer.missing(), std::vector<std::string>{"gone"});
    const std::string text = score.text(scorer.missing());
    EXPECT_NE(text.find("labels for frames not in the source: 1 (gone)"), std::string::npos)
        << text;
}

TEST(LabelMember, IsValidJsonWithTheOutcome) {
    // The verdict starts out empty and is filled on the next line from the judgement's own plates.
    // The point (21, 15) is 1 pixel from the centre (20, 15), which is the error expected below.
    FrameJudgement judgement{"a", {{cv::Rect2f(10, 10, 20, 10), cv::Point2f(20, 15)}}, {}};
    judgement.verdict = judge_frame(judgement.plates, {{21, 15}});
    // An empty outcome marks the frame without a judgement, whose member must be null.
    for (const auto& [member, outcome] :
         {std::pair{label_member_json(judgement), std::string("hit")},
          std::pair{label_member_json(std::nullopt), std::string()}}) {
        std::string error;
        // The function returns a bare member, so it needs braces around it to be a document.
        const auto doc = parse_json("{" + member + "}", error);
        ASSERT_TRUE(doc) << error << " in " << member;
        const JsonValue* label = doc->find("label");
        ASSERT_NE(label, nullptr);
        if (outcome.empty()) {
            EXPECT_TRUE(label->is_null());
            continue;
        }
        EXPECT_EQ(label->find("outcome")->string, outcome);
        // The third number of the box is the right edge, 10 + 20 = 30, not the width of 20.
        EXPECT_EQ(label->find("plates")->array.at(0).find("box")->array.at(2).number, 30.0);
        EXPECT_DOUBLE_EQ(label->find("error")->number, 1.0);
    }
}

}  // namespace
