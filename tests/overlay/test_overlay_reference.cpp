// The overlays as the program draws them against plain OpenCV calls: the
// Visualizer draws text from cached glyph stamps, so every overlay it draws
// must stay bit-identical to the straightforward cv::line / cv::circle /
// cv::putText drawing, on real and synthetic detections and on random ones
// anywhere in and around the frame.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "ImagePreprocessor.h"
#include "ShapeStamper.h"
#include "SyntheticScene.h"
#include "TargetStage.h"
#include "TextStamper.h"
#include "Visualizer.h"
#include "fixtures/BenchFrames.h"
#include "reference/ReferenceOverlays.h"
#include "support/SameImage.h"

namespace {

namespace fs = std::filesystem;

const fs::path kRealDir = fs::path(ARMOR_DATA_DIR) / "real";

// Copying a cv::Mat shares its pixels, so a frame whose buffer will be reused has to be cloned
// before it is stored here.
struct NamedFrame {
    std::string name;
    cv::Mat frame;
};

// Counts are summed over both colour passes, so each input frame is counted twice: the 240 scene
// frames give frames = 480.
struct Tally {
    int frames = 0;
    int with_plate = 0;
    int with_prediction = 0;
};

// Runs the frames in order through one pipeline per colour (so tracking and
// predictions carry over) and compares the overlays frame by frame.
Tally check_sequence(const std::vector<NamedFrame>& frames) {
    Tally tally;
    for (const std::string color : {"red", "blue"}) {
        // Built anew for each colour, so nothing tracked during the red pass reaches the blue one.
        // Within a pass they live across all frames, which makes the order of the frames part of
        // the input.
        ImagePreprocessor preprocessor;
        TargetStage stage;
        cv::Mat mask;
        cv::Mat color_only;
        for (const NamedFrame& f : frames) {
            SCOPED_TRACE(f.name + " " + color);
            preprocessor.process_frame(f.frame, color, mask, color_only);
            stage.compute(mask, color, cv::Point2f(f.frame.cols * 0.5f, f.frame.rows * 0.5f));

            // Drawing changes the image in place. Both sides start from their own copy, and
            // f.frame stays unmarked for the second colour.
            cv::Mat drawn = f.frame.clone();
            cv::Mat expected = f.frame.clone();
            stage.draw_overlays(drawn, color);
            draw_reference_overlays(expected, stage, color);
            // A non-fatal check, so later frames are still compared. gtest's ASSERT macros would
            // not compile here, because the function returns a value.
            EXPECT_TRUE(identical(drawn, expected)) << "overlays differ";

            ++tally.frames;
            tally.with_plate += !stage.armor_plates().empty();
            tally.with_prediction += stage.is_predicted();
        }
    }
    return tally;
}

TEST(OverlayReference, BenchmarkFrames) {
    std::vector<NamedFrame> frames;
    for (const auto& f : bench_frames::synthetic_frames()) frames.push_back({f.name, f.frame});
    // If no plate were found, the overlays could match with little drawn, so at least one is
    // required.
    EXPECT_GT(check_sequence(frames).with_plate, 0);
}

TEST(OverlayReference, SyntheticArenaScene) {
    // Long enough for occlusion gaps, so predicted (yellow) offsets appear too.
    std::vector<NamedFrame> frames;
    // Both sizes go into one list, so the frame size changes halfway through a pass while the
    // stage keeps its state. The odd size puts the centre on half pixels: 333x251 gives (166.5,
    // 125.5).
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(333, 251)}) {
        for (int index = 0; index < 120; ++index) {
            frames.push_back(
                {"scene " + std::to_string(index), mvsim::render_synthetic_frame(index, size)});
        }
    }
    const Tally tally = check_sequence(frames);
    // Out of 480 counted frames, more than 240 must show a plate.
    EXPECT_GT(tally.with_plate, tally.frames / 2);
    EXPECT_GT(tally.with_prediction, 0);
}

TEST(OverlayReference, RealImagesAndVideo) {
    if (!fs::exists(kRealDir)) GTEST_SKIP() << "no real footage at " << kRealDir;
    std::vector<NamedFrame> images;
    for (const auto& entry : fs::recursive_directory_iterator(kRealDir)) {
        if (entry.path().extension() != ".jpg") continue;
        images.push_back({entry.path().lexically_relative(kRealDir).string(),
                          cv::imread(entry.path().string(), cv::IMREAD_COLOR)});
        // cv::imread reports a failed read by returning an empty image, so it is caught here
        // before it enters the pipeline.
        ASSERT_FALSE(images.back().frame.empty()) << images.back().name;
    }
    // Directory iteration has no specified order. Sorting by name gives the tracking the same
    // sequence on every machine.
    std::sort(images.begin(), images.end(),
              [](const NamedFrame& a, const NamedFrame& b) { return a.name < b.name; });
    ASSERT_FALSE(images.empty());
    EXPECT_GT(check_sequence(images).with_plate, 0);

    cv::VideoCapture capture((kRealDir / "pylabel" / "test.mp4").string());
    // The still images have already been compared by now; only the video part is skipped.
    if (!capture.isOpened()) GTEST_SKIP() << "this OpenCV cannot decode test.mp4";
    std::vector<NamedFrame> video;
    cv::Mat frame;
    // The size is tested first, so no frame is read beyond the thirtieth.
    while (video.size() < 30 && capture.read(frame)) {
        // The clone is needed because frame is passed to read() again, which may write into the
        // same buffer and change the frames already stored.
        video.push_back({"test.mp4 frame " + std::to_string(video.size()), frame.clone()});
    }
    EXPECT_GT(check_sequence(video).with_plate, 0);
}

TEST(OverlayReference, RandomRecordsInAndAroundTheFrame) {
    // Marks and labels everywhere, edges and beyond included, so both the
    // stamped text and its putText fallback are compared.
    const cv::Size sizes[] = {{640, 480}, {1280, 1024}, {641, 481}, {97, 61}, {9, 7}};
    // The fixed seed repeats the same cases on each run. Adding or removing a draw from rng shifts
    // every case after it.
    cv::RNG rng(424242);
    Visualizer visualizer;
    ReferenceVisualizer reference;
    for (const cv::Size size : sizes) {
        for (int i = 0; i < 150; ++i) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " case " +
                         std::to_string(i));
            // Reaches 60 pixels past each edge. On the 9x7 frame x runs from -60 to 69, so most
            // points there fall outside.
            auto anywhere = [&] {
                return cv::Point2f(rng.uniform(-60.0f, size.width + 60.0f),
                                   rng.uniform(-60.0f, size.height + 60.0f));
            };
            // The upper bound is exclusive for integers: zero to three bars, so the empty list is
            // covered too.
            std::vector<LightBar> bars(static_cast<size_t>(rng.uniform(0, 4)));
            for (LightBar& bar : bars) {
                const cv::Point2f c = anywhere();
                // Four corners in order around a slightly tilted bar, about 6 pixels wide and 29
                // high.
                bar.box = {c, c + cv::Point2f(6, 1), c + cv::Point2f(5, 30),
                           c + cv::Point2f(-1, 29)};
            }
            ArmorPlate plate{};
            plate.center = anywhere();
            // About one case in five takes a value between -5 and 5, so negative and near-zero
            // numbers turn up often. The rest spread up to 20000.
            plate.confidence =
                rng.uniform(0.0, 1.0) < 0.2 ? rng.uniform(-5.0, 5.0) : rng.uniform(0.0, 20000.0);
            const cv::Point2f display = anywhere();
            const cv::Point2f ballistic = anywhere();
            const bool predicted = rng.uniform(0, 2) == 1;
            const std::string color = i % 3 ? "red" : "blue";
            const int cross_size = rng.uniform(0, 30);

            cv::Mat background(size, CV_8UC3);
            // On a noisy background a missing or misplaced pixel is unlikely to match by chance
            // what it should have been.
            rng.fill(background, cv::RNG::UNIFORM, 0, 256);
            cv::Mat drawn = background.clone();
            cv::Mat expected = background.clone();
            // Both sides draw in the same order, because marks that overlap cover the earlier
            // ones.
            visualizer.draw_light_bars(drawn, bars, color);
            visualizer.draw_armor_plate(drawn, plate);
            visualizer.draw_offset_text(drawn, &display, color, predicted);
            visualizer.draw_ballistic_point(drawn, &ballistic);
            visualizer.draw_crosshair(drawn, display, cv::Scalar(255, 255, 0), cross_size);
            reference.draw_light_bars(expected, bars, color);
            reference.draw_armor_plate(expected, plate);
            reference.draw_offset_text(expected, &display, color, predicted);
            reference.draw_ballistic_point(expected, &ballistic);
            reference.draw_crosshair(expected, display, cv::Scalar(255, 255, 0), cross_size);
            EXPECT_TRUE(identical(drawn, expected)) << "overlays differ";
        }
    }
}

TEST(OverlayReference, PreparedStampsCoverTheMarksAndTextsOfCentresInsideTheFrame) {
    // After prepare() the first frame must not render stamps of its own: the
    // plate, offset and aim overlays of any centre inside a frame of the
    // prepared size hit the caches, and draw what OpenCV draws.
    const cv::Size sizes[] = {{640, 480}, {641, 481}, {1280, 1024}, {2448, 2048}, {97, 61}};
    cv::RNG rng(2718);
    Visualizer visualizer;
    ReferenceVisualizer reference;
    for (const cv::Size size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        // The stampers are shared, so stamps left by other tests or by the previous size would
        // hide gaps in what prepare() renders.
        TextStamper::shared().clear_cache();
        ShapeStamper::shared().clear_cache();
        visualizer.prepare(size);
        // These counts are the baseline: the drawing below may add border glyphs to the text cache
        // and nothing to the shape cache.
        const size_t text_stamps = TextStamper::shared().cached_stamps();
        const size_t shape_stamps = ShapeStamper::shared().cached_stamps();
        EXPECT_GT(text_stamps, 0u);

        // Half a pixel inside the far corner: (639.5, 479.5) for 640x480.
        const cv::Point2f last(size.width - 0.5f, size.height - 0.5f);
        std::vector<cv::Point2f> centers = {{0.0f, 0.0f},
                                            last,
                                            {0.0f, last.y},
                                            {last.x, 0.0f},
                                            {size.width * 0.5f, size.height * 0.5f}};
        // A zero y after a negative x of each length, and zero digits after one.
        const cv::Point2f mid(size.width * 0.5f, size.height * 0.5f);
        for (const float dx : {-3.5f, -30.5f, -300.5f}) {
            for (const float dy : {0.25f, -0.75f, -100.5f, 10.5f}) {
                const cv::Point2f c = mid + cv::Point2f(dx, dy);
                // Small frames lose the larger steps: at 97x61 the middle is (48.5, 30.5), so
                // -300.5 gives x = -252 and is dropped. The right edge needs no test, since each
                // dx is negative.
                if (c.x >= 0.0f && c.y >= 0.0f && c.y <= last.y) centers.push_back(c);
            }
        }
        for (int i = 0; i < 200; ++i) {
            centers.emplace_back(rng.uniform(0.0f, last.x), rng.uniform(0.0f, last.y));
        }
        std::vector<double> confidences = {0.0, 2.0 / 3.0, 12.5, 99.999};
        for (int i = 0; i < 50; ++i) confidences.push_back(rng.uniform(0.0, 999.99));

        cv::Mat drawn(size, CV_8UC3);
        rng.fill(drawn, cv::RNG::UNIFORM, 0, 256);
        cv::Mat expected = drawn.clone();
        // All centres are drawn onto one pair of images, compared once after the loop. The 54
        // confidences are reused in turn, and odd indices draw the offset as predicted.
        for (size_t i = 0; i < centers.size(); ++i) {
            ArmorPlate plate{};
            plate.center = centers[i];
            plate.confidence = confidences[i % confidences.size()];
            visualizer.draw_armor_plate(drawn, plate);
            visualizer.draw_offset_text(drawn, &centers[i], "red", i % 2 == 1);
            visualizer.draw_ballistic_point(drawn, &centers[i]);
            reference.draw_armor_plate(expected, plate);
            reference.draw_offset_text(expected, &centers[i], "red", i % 2 == 1);
            reference.draw_ballistic_point(expected, &centers[i]);
        }
        EXPECT_TRUE(identical(drawn, expected)) << "overlays differ";
        // Labels near a border add glyphs drawn against it, cached on first use.
        EXPECT_EQ(
            TextStamper::shared().cached_stamps() - TextStamper::shared().cached_border_stamps(),
            text_stamps)
            << "glyphs left unprepared";
        // Shapes get no allowance for borders: a single stamp added while drawing fails the check.
        EXPECT_EQ(ShapeStamper::shared().cached_stamps(), shape_stamps) << "shapes left unprepared";
    }
}

}  // namespace
