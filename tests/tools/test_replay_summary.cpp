#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ReplayProgress.h"
#include "ReplaySummary.h"
#include "ReplayTruth.h"

namespace {

TEST(SeriesStats, MeanAndNearestRankPercentile) {
    struct Case {
        std::vector<double> values;
        double mean;
        double p95;
    };
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i) hundred.push_back(i);  // unsorted on purpose
    const Case cases[] = {
        {{}, 0.0, 0.0},
        {{4.0}, 4.0, 4.0},
        {{1.0, 3.0}, 2.0, 3.0},
        {hundred, 50.5, 95.0},
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 100}, 5.95, 1.0},
    };
    for (const auto& c : cases) {
        const SeriesStats stats = series_stats(c.values);
        EXPECT_DOUBLE_EQ(stats.mean, c.mean) << c.values.size();
        EXPECT_DOUBLE_EQ(stats.p95, c.p95) << c.values.size();
    }
}

FrameOutcome detected(cv::Point2f centre) {
    FrameOutcome outcome;
    outcome.plate = true;
    outcome.detected_center = centre;
    outcome.display_center = centre;
    return outcome;
}

FrameOutcome predicted(cv::Point2f centre) {
    FrameOutcome outcome;
    outcome.predicted = true;
    outcome.display_center = centre;
    return outcome;
}

TEST(ReplaySummary, ScoresEachFrameAgainstTruth) {
    const cv::Point2f target(100.0f, 100.0f);
    // Frame by frame: truth, outcome, and what it counts as.
    const std::vector<std::optional<cv::Point2f>> truth = {
        target,        // 0: hit (3 px off)
        target,        // 1: exactly at the tolerance still counts as a hit
        target,        // 2: plate 30 px away: a miss and a false detection
        target,        // 3: nothing shown: a miss
        target,        // 4: prediction 2 px off: a hit, not a detection
        std::nullopt,  // 5: plate where there is no target: false detection
        std::nullopt,  // 6: prediction where there is no target: neither
        std::nullopt,  // 7: nothing, nothing
    };
    const FrameOutcome outcomes[] = {
        detected({103.0f, 100.0f}), detected({100.0f, 110.0f}),
        detected({130.0f, 100.0f}), FrameOutcome{},
        predicted({100.0f, 98.0f}), detected({50.0f, 50.0f}),
        predicted({1.0f, 1.0f}),    FrameOutcome{},
    };
    ReplaySummary summary(truth);
    for (const auto& outcome : outcomes) summary.add(outcome, StageTimes{});
    summary.add(detected(target), StageTimes{});  // 8: beyond the truth file, not scored

    EXPECT_EQ(summary.frames(), 9);
    EXPECT_EQ(summary.plate_frames(), 5);
    EXPECT_EQ(summary.predicted_frames(), 2);
    EXPECT_EQ(summary.lost_frames(), 2);
    EXPECT_EQ(summary.truth_frames(), 5);
    EXPECT_EQ(summary.hits(), 3);
    EXPECT_DOUBLE_EQ(summary.detection_rate().value_or(-1.0), 0.6);
    EXPECT_EQ(summary.false_detections(), 2);
    // Errors of frames 0, 1, 2, 4: 3, 10, 30, 2.
    EXPECT_DOUBLE_EQ(summary.centre_error().mean, 11.25);
    EXPECT_DOUBLE_EQ(summary.centre_error().p95, 30.0);

    const std::string text = summary.text();
    for (const char* part :
         {"frames: 9", "frames with a plate: 5", "predicted frames: 2", "lost frames: 2",
          "detection rate: 60.0% (3 of 5", "false detections: 2", "mean 11.25, p95 30.00",
          "not scored (beyond the truth file): 1", "track+aim", "overlays"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

// The first frame's set-up (tables, buffers) is reported apart, so a slow
// first frame does not lift the steady-state mean above its own p95.
TEST(ReplaySummary, StageTimesAfterTheFirstFrameAndNoAccuracyWithoutTruth) {
    ReplaySummary summary;
    for (double ms : {500.0, 1.0, 2.0, 3.0, 10.0}) {
        StageTimes times;
        times.mask_ms = ms;
        times.detect_ms = 2 * ms;
        summary.add(FrameOutcome{}, times);
    }
    const std::string text = summary.text();
    EXPECT_NE(text.find("mask            4.000   10.000"), std::string::npos) << text;
    EXPECT_NE(text.find("detect          8.000   20.000"), std::string::npos) << text;
    EXPECT_NE(text.find("first frame, set-up included (ms): mask 500.000, detect 1000.000"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("detection rate"), std::string::npos) << text;
}

// Rates over zero frames are "n/a", never a 0 % that reads as a measurement.
TEST(ReplaySummary, RatesOverZeroFramesAreNotAvailable) {
    ReplaySummary summary(GroundTruth{std::nullopt, std::nullopt});
    summary.add(FrameOutcome{}, StageTimes{});
    summary.add(FrameOutcome{}, StageTimes{});
    EXPECT_FALSE(summary.detection_rate());
    const std::string text = summary.text();
    for (const char* part : {"detection rate: n/a", "centre error (px): n/a"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;

    ReplaySummary one_frame;
    one_frame.add(FrameOutcome{}, StageTimes{});
    EXPECT_NE(one_frame.text().find("mask              n/a      n/a"), std::string::npos)
        << one_frame.text();
}

TEST(GroundTruthFormat, RoundTripsAndRejectsBadEntries) {
    const GroundTruth truth = {cv::Point2f(320.0f, 174.922455f), std::nullopt,
                               cv::Point2f(-1.5f, 1e-7f)};
    std::string error;
    const auto parsed = parse_ground_truth(ground_truth_json(truth, "red"), error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(*parsed, truth);

    const char* bad[] = {"[]",
                         "{}",
                         "{\"frames\":3}",
                         "{\"frames\":[[1]]}",
                         "{\"frames\":[[1,2,3]]}",
                         "{\"frames\":[[1,\"2\"]]}",
                         "{\"frames\":[[1e300,2]]}",
                         "{\"frames\":[true]}",
                         "{"};
    for (const char* text : bad) {
        std::string message;
        EXPECT_FALSE(parse_ground_truth(text, message)) << text;
        EXPECT_FALSE(message.empty()) << text;
    }
}

TEST(GroundTruthFormat, SyntheticTruthFollowsTheScene) {
    const GroundTruth truth = synthetic_ground_truth(300, "red");
    ASSERT_EQ(truth.size(), 300u);
    // The scene hides the red plate for a few frames (at 78-80 among others).
    EXPECT_TRUE(truth[77]);
    EXPECT_FALSE(truth[79]);
    std::string error;
    EXPECT_FALSE(read_ground_truth("/nonexistent/truth.json", error));
    EXPECT_EQ(error, "/nonexistent/truth.json: not found");
}

}  // namespace

namespace {

std::string drawn(const std::function<void(ProgressBar&)>& use, std::optional<int> total) {
    std::FILE* out = std::tmpfile();
    {
        ProgressBar bar(true, total, out);
        use(bar);
    }
    std::string text(static_cast<std::size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    return text.substr(text.rfind('\r') + 1);  // what the terminal shows last
}

// However quickly the frames went by, the bar ends on the final count.
TEST(ProgressBar, EndsAtTheFinalCount) {
    struct Case {
        std::optional<int> total;
        int done;
        const char* shown;
    };
    for (const Case c : {Case{300, 300, "[##############################] 300/300 frames"},
                         Case{6, 2, "[##############################] 2/2 frames"},
                         Case{std::nullopt, 57, "57 frames"}}) {
        const std::string last = drawn(
            [&](ProgressBar& bar) {
                for (int i = 1; i <= c.done; ++i) bar.update(i);
                bar.finish(c.done);
            },
            c.total);
        EXPECT_EQ(last.rfind(c.shown, 0), 0u) << last;
        EXPECT_EQ(last.back(), '\n') << last;
    }
}

}  // namespace
